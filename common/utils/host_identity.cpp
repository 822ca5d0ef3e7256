/*
 * Derives a host identifier, uses its leading characters as the key of a string cipher, and builds
 * the database connection text from the main configuration file. Encryption and decryption both
 * run through host_cipher, which recomputes the identifier and reads the identifier settings on
 * each call, so a changed node name, machine-id or setting makes earlier ciphertexts unreadable.
 * load_db_connection reads the file, decrypts a marked password, checks the required values and
 * only then fills the record and the connection text.
 */
#include "common/utils/host_identity.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "common/utils/digest_text.h"
#include "common/utils/hmac_sha256.h"
#include "common/utils/host_queries.h"
#include "common/utils/install_root.h"
#include "common/utils/kuznyechik_ctr.h"
#include "common/utils/main_config.h"

namespace qv_utils_common::server {

namespace {

constexpr std::size_t kBlock = 16;
constexpr std::size_t kCipherKeyLength = 32;
constexpr const char* kCryptedPrefix = "crypted ";

// Turns the false-and-message result of load_identifier_settings into an exception, so that
// callers can use the settings directly inside an expression.
IdentifierSettings identifier_settings() {
  IdentifierSettings settings;
  std::string error;
  if (!load_identifier_settings(settings, error)) throw std::runtime_error(error);
  return settings;
}

std::string first_line_of(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

std::string system_name() {
  struct utsname un {};
  if (uname(&un) != 0) return std::string();
  return un.sysname;
}

// The host-bound cipher: key from the host identifier, counter from the
// installation's initialisation vector.
std::string host_cipher(const std::string& data) {
  // The key is 32 of the 64 hexadecimal characters taken as text, not decoded to bytes;
  // kuznyechik_ctr accepts exactly this length.
  const std::string key = hardware_id().substr(0, kCipherKeyLength);
  return kuznyechik_ctr(key, identifier_settings().iv, data);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One byte from a pair of characters as a hexadecimal number read from its
// start: "4g" gives 4, a pair starting with a non-digit gives 0.
unsigned char byte_of_pair(char high, char low) {
  const int h = hex_value(high);
  if (h < 0) return 0;
  const int l = hex_value(low);
  // With two digits, "4f" gives 4 * 16 + 15 = 79.
  return static_cast<unsigned char>(l < 0 ? h : h * 16 + l);
}

// Escaping keeps a quote inside a value from ending it early: it's becomes 'it\'s'. An empty value
// becomes ''.
std::string quoted_value(const std::string& value) {
  std::string out = "'";
  for (const char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace

qv_auth::qv_auth(std::string host_, std::string port_, std::string dbname_, std::string user_)
    : host(std::move(host_)), port(std::move(port_)), dbname(std::move(dbname_)), db_user(std::move(user_)) {}

std::string hardware_id(const std::string& machine_id_path) {
  // The parts are joined in this order without separators. Another order or content gives another
  // identifier, and with it another cipher key.
  const std::string message = get_nodename() + first_line_of(machine_id_path) + system_name();
  const auto digest = hmac_sha256(identifier_settings().key, message);
  return digest_as_string(digest.data(), static_cast<unsigned int>(digest.size()));
}

void encrypt_string(std::string& text) {
  std::string padded = text;
  // Always adds at least one NUL: 5 bytes grow to (0 + 1) * 16 = 16, and 16 bytes to (1 + 1) * 16
  // = 32. decrypt_string cuts at the first NUL, so the text must hold none of its own.
  padded.resize((text.size() / kBlock + 1) * kBlock, '\0');
  const std::string cipher = host_cipher(padded);
  text = digest_as_string(reinterpret_cast<const unsigned char*>(cipher.data()),
                          static_cast<unsigned int>(cipher.size()));
}

void decrypt_string(std::string& text) {
  std::string bytes;
  bytes.reserve(text.size() / 2);
  // Comparing i + 1 with the size, instead of i with size() - 1, avoids unsigned wrap-around on an
  // empty text.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(static_cast<char>(byte_of_pair(text[i], text[i + 1])));
  const std::string plain = host_cipher(bytes);
  // When no NUL is found, find returns npos and substr keeps the whole string.
  text = plain.substr(0, plain.find('\0'));
}

std::shared_ptr<qv_auth> load_db_connection(std::string& connection) {
  const std::string path = qv_install_root::main_config_file();
  std::ifstream file(path);
  if (!file) {
    std::cerr << "Can't open config file: " << path << std::endl;
    std::exit(1);
  }
  std::stringstream contents;
  contents << file.rdbuf();
  const std::string text = contents.str();
  // Each lookup gets its own stream over the text, so none depends on how far an earlier one read.
  // A missing key becomes an empty string, which the check of required values below treats like an
  // empty one.
  const auto value_of = [&text](const char* key) {
    std::istringstream in(text);
    return find_config_value(in, key).value_or(std::string());
  };

  const std::string primary = value_of("who-is-primary-server");
  const std::string secondary = value_of("who-is-secondary-server");
  const std::string dbname = value_of("dbname");
  const std::string user = value_of("user");
  std::string password = value_of("password");
  const std::string host = value_of("host");
  const std::string port = value_of("port");

  // Searching backwards from position 0 can match only at the very start, so the prefix elsewhere
  // in a password has no effect.
  if (password.rfind(kCryptedPrefix, 0) == 0) {
    // The decryption needs the installation's identifier settings; without
    // them the settings are as incomplete as without a required key.
    IdentifierSettings settings;
    std::string error;
    // Loaded here only as a check, to end with a message where decrypt_string would throw;
    // decrypt_string reads the settings again itself.
    if (!load_identifier_settings(settings, error)) {
      std::cerr << error << std::endl;
      std::exit(1);
    }
    password.erase(0, std::string(kCryptedPrefix).size());
    decrypt_string(password);
  }

  // The table is checked after decryption, so a password that decrypts to nothing counts as
  // missing. The order decides which of several missing keys is reported.
  const std::pair<const char*, const std::string*> required[] = {
      {"dbname ", &dbname}, {"user ", &user}, {"password ", &password}, {"host ", &host}, {"port ", &port}};
  for (const auto& [key, value] : required) {
    if (value->empty()) {
      std::cerr << "No " << key << " in config file" << std::endl;
      std::exit(1);
    }
  }

  auto auth = std::make_shared<qv_auth>(host, port, dbname, user);
  auth->primary_server = primary;
  auth->secondary_server = secondary;
  // The constructor stores its last argument in db_user, so user has to be set separately.
  auth->user = user;
  auth->password = password;

  connection = "dbname = " + quoted_value(dbname) + " user = " + quoted_value(user) +
               " password = " + quoted_value(password) + " host = " + quoted_value(host) +
               " port = " + quoted_value(port);
  return auth;
}

}  // namespace qv_utils_common::server
