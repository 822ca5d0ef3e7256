// Secrets bound to the host: a stable host identifier, a string encryption
// whose key derives from it (a value encrypted on one host decrypts on that
// host only), and the backup system's database connection settings from its
// main configuration file, whose password may be stored in that encrypted
// form.
//
// The HMAC key of the identifier and the initialisation vector of the cipher
// are the installation's identifier settings (identifier_key, identifier_iv)
// in the main configuration file; see main_config.h.
//
// Thread-safety: stateless apart from reading files; load_db_connection ends
// the process on incomplete settings and belongs to the main thread.
#pragma once

#include <memory>
#include <string>

namespace qv_utils_common::server {

// The database and server settings of the backup system.
struct qv_auth {
  // Copies the four arguments into host, port, dbname and db_user; the other
  // strings stay empty and flag is false.
  qv_auth(std::string host, std::string port, std::string dbname, std::string user);

  std::string primary_server;    // "who-is-primary-server", may be empty
  std::string secondary_server;  // "who-is-secondary-server", may be empty
  std::string user;
  std::string password;  // decrypted when stored as "crypted <ciphertext>"
  bool flag = false;     // not used by this unit
  std::string host;
  std::string port;
  std::string dbname;
  std::string db_user;
};

inline constexpr const char* kMachineIdPath = "/etc/machine-id";

// 64 lower-case hexadecimal characters: HMAC-SHA-256, under the
// installation's identifier key, of the node name, the first line of the
// machine-id file (empty when it cannot be opened) and the operating
// system's name, joined. Recomputed on every call.
// Throws std::runtime_error, naming the file and the setting, when the
// identifier settings cannot be read.
std::string hardware_id(const std::string& machine_id_path = kMachineIdPath);

// Replaces `text` by its ciphertext in lower-case hexadecimal: the text
// lengthened with NUL bytes to the next multiple of 16 (at least one NUL),
// Kuznyechik in counter mode under the first 32 characters of hardware_id()
// and the first two bytes of the installation's initialisation vector.
// An empty text gives 32 characters, a 16-byte text 64.
// Throws std::runtime_error when the settings or the cipher are missing.
void encrypt_string(std::string& text);

// The inverse of encrypt_string on the same host: hex pairs to bytes (a pair
// that does not begin with a hex digit gives 0, a last odd character is
// ignored), deciphered, cut at the first NUL byte. A ciphertext from another
// host gives meaningless bytes without an error.
// Throws std::runtime_error when the settings or the cipher are missing.
void decrypt_string(std::string& text);

// Reads the database settings from the main configuration file: the
// required "dbname", "user", "password", "host" and "port" and the optional
// server keys; a password written as "crypted <ciphertext>" is decrypted.
// Replaces `connection` by
//   dbname = '...' user = '...' password = '...' host = '...' port = '...'
// (each ' and \ inside a value preceded by a backslash) and returns the
// record. Ends the process with exit status 1 after a line on standard
// error when the file cannot be opened ("Can't open config file: <path>"),
// a password is encrypted but the identifier settings are missing or
// malformed (the sentence of load_identifier_settings, naming the file and
// the key), or a required key is missing or empty ("No <key>  in config file").
std::shared_ptr<qv_auth> load_db_connection(std::string& connection);

}  // namespace qv_utils_common::server
