/*
 * Checks the host identifier, the text encryption keyed by it, and the database settings that may
 * hold a password encrypted that way. The identifier is recomputed here with OpenSSL's HMAC and
 * the ciphertext with a separate reference block cipher, so the expected values do not come from
 * the code under test. The three build on each other: the settings file supplies the identifier
 * key, the identifier supplies the cipher key, and the cipher opens the stored password. A fault
 * in the identifier settings therefore shows up in all of them.
 */
#include "common/utils/host_identity.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "tests/unit/common/kuznyechik_reference_helpers.h"
#include "tests/unit/common/scratch_root_helpers.h"

namespace {

namespace fs = std::filesystem;
using namespace qv_utils_common::server;

// The alphabet must not be empty, because its size is the divisor of the remainder.
std::string random_text(std::size_t n, const std::string& alphabet) {
  std::random_device rd;
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[rd() % alphabet.size()]);
  return s;
}

// An installation root with fresh identifier settings, as the install step
// writes them.
class HostIdentity : public qv_test::ScratchRootTest {
 protected:
  // The main configuration file: identifier settings and `extra` lines.
  void write_config(const std::string& extra) const {
    // The settings end with a line feed so that the extra text starts on a line of its own.
    root_.write_main_config("identifier_key " + key_ + "\nidentifier_iv " + iv_ + "\n" + extra);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // The inherited root_ is complete before these initialisers run. The key and vector are copies,
  // so a changed copy has no effect until write_config puts it in the file.
  fs::path dir_{root_.path()};
  std::string key_{root_.identifier_key()};
  std::string iv_{root_.identifier_iv()};
};

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Unsigned bytes keep the shift result within 0 to 15; a negative char would index before the
  // table.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

TEST_F(HostIdentity, HardwareIdIsTheKeyedDigestOfTheHost) {
  std::ofstream(path("machine-id")) << "0123456789abcdef0123456789abcdef\nsecond line\n";
  const std::string id = hardware_id(path("machine-id"));
  ASSERT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(hardware_id(path("machine-id")), id);

  // Node name, first line of the machine id and system name, in that order.
  utsname un{};
  ASSERT_EQ(uname(&un), 0);
  const std::string message =
      std::string(un.nodename) + "0123456789abcdef0123456789abcdef" + un.sysname;
  unsigned char digest[32];
  unsigned int len = 0;
  // The key is the identifier_key setting exactly as written in the file, taken as text and not
  // decoded.
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &len);
  EXPECT_EQ(id, hex(std::string(reinterpret_cast<char*>(digest), len)));
}

TEST_F(HostIdentity, HardwareIdFollowsMachineIdAndKey) {
  std::ofstream(path("machine-a")) << "aaaa\n";
  std::ofstream(path("machine-b")) << "bbbb\n";
  const std::string a = hardware_id(path("machine-a"));
  EXPECT_NE(hardware_id(path("machine-b")), a);
  // A missing machine id file is not an error: an identifier still comes back, but a different
  // one.
  EXPECT_NE(hardware_id(path("missing")), a);

  // Choosing between two digits makes sure that the key really changes while its length stays the
  // same.
  key_[0] = key_[0] == '1' ? '2' : '1';
  write_config("");
  EXPECT_NE(hardware_id(path("machine-a")), a);
}

TEST_F(HostIdentity, MissingSettingsAreAnErrorNamingFileAndKey) {
  // This replaces the whole configuration file, so the vector is there and the key is not.
  std::ofstream(dir_ / "etc" / "config.file") << "identifier_iv " << iv_ << "\n";
  try {
    hardware_id();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("identifier_key"), std::string::npos) << what;
    EXPECT_NE(what.find(path("etc/config.file")), std::string::npos) << what;
  }
  std::string text = "x";
  // Both directions need the identifier for their key, so they fail with it before the text
  // matters.
  EXPECT_THROW(encrypt_string(text), std::runtime_error);
  EXPECT_THROW(decrypt_string(text), std::runtime_error);
}

// The plaintext is filled with NULs to the next multiple of 16, with a whole extra block when it
// already is one, and each byte becomes two digits. So 15 bytes give 16 and 32 digits, 16 bytes
// give 32 and 64 digits, and 100 bytes give 112 and 224 digits.
TEST_F(HostIdentity, EncryptionLengthsAndRoundTrips) {
  const struct {
    std::size_t length;
    std::size_t hex_length;
  } cases[] = {{0, 32}, {1, 32}, {15, 32}, {16, 64}, {17, 64}, {31, 64}, {32, 96}, {100, 224}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // The alphabet has quotes, a backslash and a byte above 0x7f but no NUL, since decryption ends
    // the text at the first NUL.
    const std::string plain = random_text(c.length, "abcXYZ019 '\\\"!\x7f\xff");
    std::string text = plain;
    encrypt_string(text);
    EXPECT_EQ(text.size(), c.hex_length);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
    decrypt_string(text);
    EXPECT_EQ(text, plain);
  }
}

TEST_F(HostIdentity, CiphertextUsesTheHostKeyAndTheVectorsFirstTwoBytes) {
  const std::string plain = "password:1234567";  // one whole block, then a block of NULs
  std::string text = plain;
  encrypt_string(text);
  const std::string cipher = qv_test::from_hex(text);
  ASSERT_EQ(cipher.size(), 32u);

  // Key: the first 32 characters of the identifier as ASCII bytes.
  const std::string key = hardware_id().substr(0, 32);
  // The counter block is the first two vector bytes, then zeros, with the block number at the end:
  // 0 for the first block and 1 for the second.
  std::string counter(16, '\0');
  counter[0] = iv_[0];
  counter[1] = iv_[1];
  const std::string k0 = qv_test::kuznyechik_encrypt_block(key, counter);
  counter[15] = 1;
  const std::string k1 = qv_test::kuznyechik_encrypt_block(key, counter);
  std::string expected = plain + std::string(16, '\0');
  // The second plaintext block is all NULs, so its ciphertext is the bare keystream block k1.
  for (std::size_t i = 0; i < 16; ++i) {
    expected[i] = static_cast<char>(expected[i] ^ k0[i]);
    expected[16 + i] = static_cast<char>(expected[16 + i] ^ k1[i]);
  }
  EXPECT_EQ(cipher, expected);

  // The vector's later bytes do not matter; its first two do.
  iv_ = iv_.substr(0, 2) + std::string(13, '#');
  // The new vector is still 15 characters long (2 + 13), the length the settings must have.
  write_config("");
  std::string again = plain;
  encrypt_string(again);
  EXPECT_EQ(hex(cipher), again);
  iv_[1] = iv_[1] == 'x' ? 'y' : 'x';
  write_config("");
  again = plain;
  encrypt_string(again);
  EXPECT_NE(hex(cipher), again);
}

// Decryption gives up no error for odd input: it stops at a NUL, drops half a byte, and returns
// other bytes under another key.
TEST_F(HostIdentity, DecryptionOfIrregularCiphertexts) {
  std::string with_nul = std::string("before", 6) + '\0' + "after";
  std::string text = with_nul;
  encrypt_string(text);
  std::string cut = text;
  decrypt_string(cut);
  EXPECT_EQ(cut, "before");

  std::string plain16 = "0123456789abcdef";
  text = plain16;
  encrypt_string(text);
  // The 16 characters encrypt to 64 digits. With one digit less, 31 whole bytes remain: the 16 of
  // the text and 15 NULs, so the text is still complete.
  for (const std::string& odd : {text + "f", text.substr(0, text.size() - 1)}) {
    SCOPED_TRACE(odd.size());
    std::string t = odd;
    decrypt_string(t);
    EXPECT_EQ(t, plain16);  // the odd last character is ignored
  }

  // Made under another identifier: no error, just other bytes.
  text = plain16;
  encrypt_string(text);
  key_[0] = key_[0] == '1' ? '2' : '1';
  write_config("");
  // Counter mode adds no check value to the ciphertext, so a wrong key cannot be noticed here.
  EXPECT_NO_THROW(decrypt_string(text));
  EXPECT_NE(text, plain16);
}


TEST_F(HostIdentity, DbConnectionFromConfiguration) {
  // The quote and the backslash need escaping in the connection string, while the password field
  // must hold them as they are.
  std::string secret = "it's a \\ secret";
  encrypt_string(secret);
  write_config("dbname backup\nuser qv\npassword crypted " + secret +
               "\nhost db.local\nport 5432\nwho-is-primary-server a\nwho-is-secondary-server\tb\n");
  // The old content shows that the string is replaced and not appended to.
  std::string connection = "old";
  const auto auth = load_db_connection(connection);
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(connection,
            "dbname = 'backup' user = 'qv' password = 'it\\'s a \\\\ secret' host = 'db.local' "
            "port = '5432'");
  EXPECT_EQ(auth->password, "it's a \\ secret");
  EXPECT_EQ(auth->user, "qv");
  EXPECT_EQ(auth->db_user, "qv");
  EXPECT_EQ(auth->host, "db.local");
  EXPECT_EQ(auth->port, "5432");
  EXPECT_EQ(auth->dbname, "backup");
  EXPECT_EQ(auth->primary_server, "a");
  EXPECT_EQ(auth->secondary_server, "b");
  EXPECT_FALSE(auth->flag);

  // Only "crypted " with its blank marks a ciphertext.
  write_config("dbname d\nuser u\npassword crypted\nhost h\nport 1\n");
  EXPECT_EQ(load_db_connection(connection)->password, "crypted");
  EXPECT_EQ(connection, "dbname = 'd' user = 'u' password = 'crypted' host = 'h' port = '1'");
}

TEST_F(HostIdentity, DbConnectionEndsTheProcessOnIncompleteSettings) {
  // Encrypted empty text is still 32 digits long, so this password line is not blank, yet it
  // decrypts to nothing and must count as missing.
  std::string empty_secret;
  encrypt_string(empty_secret);
  const struct {
    std::string lines;
    const char* message;
  } cases[] = {
      {"dbname d\nuser u\npassword p\nhost h\n", "No port  in config file"},
      {"user u\npassword p\nhost h\n", "No dbname  in config file"},
      {"dbname d\nuser u\npassword\nhost h\nport 1\n", "No password  in config file"},
      {"dbname d\nuser u\npassword crypted " + empty_secret + "\nhost h\nport 1\n",
       "No password  in config file"},
      {"dbname d\nuser\t \t\npassword p\nhost h\nport 1\n", "No user  in config file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    write_config(c.lines);
    std::string connection;
    // The call ends its process, so it runs in a child. The anchors demand that the message is all
    // that the child writes to standard error.
    EXPECT_EXIT(load_db_connection(connection), testing::ExitedWithCode(1),
                std::string("^") + c.message + "\n$");
  }
  fs::remove(dir_ / "etc" / "config.file");
  std::string connection;
  EXPECT_EXIT(load_db_connection(connection), testing::ExitedWithCode(1),
              "^Can't open config file: " + path("etc/config.file") + "\n$");

  // An encrypted password cannot be read without the identifier settings.
  const std::string db = "dbname d\nuser u\npassword crypted " + empty_secret + "\nhost h\nport 1\n";
  const struct {
    std::string identifier_lines;
    std::string message;
  } identifier_cases[] = {
      {"identifier_iv " + iv_ + "\n",
       "The main configuration file " + path("etc/config.file") + " has no identifier_key setting"},
      {"identifier_key " + key_ + "\nidentifier_iv short\n",
       "The setting identifier_iv in " + path("etc/config.file") + " must be 15 characters"},
  };
  // The same faults make hardware_id throw; load_db_connection must turn them into a message and
  // exit code 1.
  for (const auto& c : identifier_cases) {
    SCOPED_TRACE(c.identifier_lines);
    // write_config would put valid identifier lines first, so the file is written directly.
    std::ofstream(dir_ / "etc" / "config.file") << c.identifier_lines << db;
    EXPECT_EXIT(load_db_connection(connection), testing::ExitedWithCode(1), "^" + c.message + "\n$");
  }
}

}  // namespace
