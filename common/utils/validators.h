// Tests of user and configuration texts: unsigned numbers, times of day, host
// names, e-mail addresses, https URLs, IP addresses, UUIDs, and the password
// complexity rule.
//
// Every test takes the whole text (nothing may follow unless stated), never
// throws and answers false on any parse error.
//
// Thread-safety: stateless; any thread.
#pragma once

#include <string>

namespace qv_utils_common {

// Canonical unsigned decimal of at most 18446744073709551615: digits only,
// no sign, no blank, no leading zero (except "0").
bool is_uint(const std::string& text);
// is_uint and a value of at most 4294967295: stores it and returns true.
// Otherwise returns false and leaves `value` unchanged.
bool string_to_uint(const std::string& text, unsigned int& value);
// "HH:MM:SS" (two digits each, hour 00-23, minute 00-59, second 00-60);
// leading white space is skipped and whatever follows the seconds is ignored.
bool is_time(const std::string& text);
// Dot-separated labels of 1 to 63 letters, digits and hyphens, none starting
// or ending with a hyphen; no trailing dot.
bool is_hostname(const std::string& text);
bool is_email(const std::string& text);
// A loose URL test: optional "https://", a host-like part and a top-level
// domain of 2-6 lower-case letters, then an optional path. Other schemes
// can pass as well.
bool is_https_url_strict(const std::string& text);
// "https://" followed by a dotted IPv4 address (no leading zeros) or a full
// eight-group IPv6 address (no "::", no brackets); no port, no path.
bool is_https_ip_strict(const std::string& text);
// An IPv4 or IPv6 address as Boost.Asio parses it.
bool is_ip_address(const std::string& text);
// A UUID (32 hex digits, dashed or not, optionally braced) whose version is
// 1 to 5.
bool is_valid_uuid(const std::string& text);

// True when `password` has at least 12 bytes, an upper-case letter, a
// punctuation character and a digit, and `refuse` is false; `rule` is not
// touched then. Otherwise stores the rule text in `rule` and returns false.
bool check_password_complexity(const std::string& password, std::string& rule, bool refuse);

}  // namespace qv_utils_common
