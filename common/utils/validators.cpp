/*
 * Checks text against fixed formats by a number round trip, a regular expression or a library
 * parser, and answers yes or no. Malformed text that makes a number or UUID parser throw gives
 * false instead of an exception. The regular expressions are built anew on each call through one
 * helper, and regex_match makes them cover the whole text. The password check also hands back the
 * rule it applied when it refuses.
 */
#include "common/utils/validators.h"

#include <boost/asio/ip/address.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <cctype>
#include <ctime>
#include <iomanip>
#include <limits>
#include <regex>
#include <sstream>

namespace qv_utils_common {

namespace {

constexpr std::size_t kPasswordMinLength = 12;
// The check looks for one matching byte of each kind, so raising this or the next two counts would
// change the message but not what is accepted.
constexpr int kPasswordMinUpper = 1;
constexpr int kPasswordMinSpecial = 1;
constexpr int kPasswordMinDigit = 1;

// libstdc++'s default matcher recurses once per character of the text and
// overflows the stack on texts of some ten thousand characters. Its
// polynomial matcher (a libstdc++ extension) reads the same ECMAScript
// grammar and gives the same answers for expressions without
// back-references, in bounded stack depth.
std::regex make_regex(const char* pattern) {
#if defined(__GLIBCXX__)
  return std::regex(pattern, std::regex::ECMAScript | std::regex_constants::__polynomial);
#else
  return std::regex(pattern);
#endif
}

template <typename Pred>
bool has_byte(const std::string& text, Pred pred) {
  for (const char c : text) {
    // The cast matters because the character tests are undefined for negative values, which a
    // plain char can hold.
    if (pred(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

}  // namespace

bool is_uint(const std::string& text) {
  if (text.empty()) return false;
  try {
    // Converting back exposes what stoul tolerates: "+5", " 5", "007" and "5x" print differently
    // from the input, and "-1" wraps to a large number. A value too large for unsigned long throws
    // and is caught below.
    return std::to_string(std::stoul(text, nullptr, 10)) == text;
  } catch (const std::exception&) {
    return false;
  }
}

bool string_to_uint(const std::string& text, unsigned int& value) {
  if (!is_uint(text)) return false;
  const unsigned long parsed = std::stoul(text, nullptr, 10);
  // Where unsigned long has 64 bits, 4294967296 passes is_uint but does not fit a 32-bit unsigned
  // int. On failure value is left unchanged.
  if (parsed > std::numeric_limits<unsigned int>::max()) return false;
  value = static_cast<unsigned int>(parsed);
  return true;
}

bool is_time(const std::string& text) {
  // The library's time parser takes one-digit fields and stops quietly at the
  // end of the text ("12:30"), so the two-digit shape is checked first.
  const std::regex shape = make_regex(R"(\s*[0-9]{2}:[0-9]{2}:[0-9]{2})");
  if (!std::regex_search(text, shape, std::regex_constants::match_continuous)) return false;
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%H:%M:%S");
  // The shape alone would let 25:00:00 through; the parser's range check on the hour makes the
  // stream fail.
  return !in.fail();
}

bool is_hostname(const std::string& text) {
  // A label is one letter or digit, or two such characters with up to 61 letters, digits or
  // hyphens between them, hence 63 at most. So "a-b.example" passes, while "-a.example" and a name
  // with a trailing dot do not.
  const std::regex re = make_regex(
      R"(^([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]{0,61}[a-zA-Z0-9])(\.([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]{0,61}[a-zA-Z0-9]))*$)");
  return std::regex_match(text, re);
}

bool is_email(const std::string& text) {
  const std::regex re = make_regex(R"(^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,6}$)");
  return std::regex_match(text, re);
}

bool is_https_url_strict(const std::string& text) {
  const std::regex re = make_regex(
      R"((https://)?[a-zA-Z0-9@:%._\-\+~#?&//=]{2,256}\.[a-z]{2,6}\b([-a-zA-Z0-9@%._\-\//=]*))");
  return std::regex_match(text, re);
}

bool is_https_ip_strict(const std::string& text) {
  // The alternatives for one number cover 0 to 255 without leading zeros, so 256 and 01 both fail.
  // Nothing may follow the address, neither a port nor a path.
  const std::regex ipv4 = make_regex(
      R"(https://(([0-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5])\.){3}([0-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5]))");
  if (std::regex_match(text, ipv4)) return true;
  // Seven groups with a colon and one without: the form shortened with "::" does not match.
  const std::regex ipv6 = make_regex(R"(https://((([0-9a-fA-F]){1,4})\:){7}([0-9a-fA-F]){1,4})");
  return std::regex_match(text, ipv6);
}

bool is_ip_address(const std::string& text) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(text, ec);
  return !ec;
}

bool is_valid_uuid(const std::string& text) {
  try {
    const boost::uuids::uuid id = boost::uuids::string_generator()(text);
    const int version = static_cast<int>(id.version());
    // The nil UUID parses but has no version in this range, so it is refused.
    return version >= 1 && version <= 5;
  } catch (const std::exception&) {
    return false;
  }
}

bool check_password_complexity(const std::string& password, std::string& rule, bool refuse) {
  const std::string text = "Password minimum length must be no shorter than " +
                           std::to_string(kPasswordMinLength) + " symbols and must contain at least " +
                           std::to_string(kPasswordMinUpper) + " upper case letter, " +
                           std::to_string(kPasswordMinSpecial) + " special character, " +
                           std::to_string(kPasswordMinDigit) + " digit";
  // With refuse set, even a good password fails, which lets a caller obtain the rule text. The
  // length is counted in bytes, so a character of several bytes counts more than once.
  if (refuse || password.size() < kPasswordMinLength ||
      !has_byte(password, [](unsigned char c) { return std::isupper(c) != 0; }) ||
      !has_byte(password, [](unsigned char c) { return std::ispunct(c) != 0; }) ||
      !has_byte(password, [](unsigned char c) { return std::isdigit(c) != 0; })) {
    rule = text;
    return false;
  }
  return true;
}

}  // namespace qv_utils_common
