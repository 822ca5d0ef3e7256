/*
 * Pins down what the text validators accept, mostly as tables of a text and its expected answer
 * run through one shared loop. Many cases sit close to a limit, with an accepted value beside a
 * refused one, so they also record where a validator is looser or stricter than its name suggests.
 * Two of the functions also write to an argument; their tests preset it to a marker to show when
 * it is left alone.
 */
#include "common/utils/validators.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace qv_utils_common;

struct Case {
  std::string text;
  bool expected;
};

void check_all(bool (*test)(const std::string&), const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE("text: [" + c.text + "]");
    EXPECT_EQ(test(c.text), c.expected);
  }
}

TEST(Validators, IsUintAcceptsOnlyTheCanonicalForm) {
  // 18446744073709551615 is 2^64 - 1, the largest 64-bit value; the next number is refused, and so
  // is a leading zero, even in "00".
  check_all(is_uint, {{"0", true},
                      {"42", true},
                      {"18446744073709551615", true},
                      {"", false},
                      {"00", false},
                      {"01", false},
                      {"+1", false},
                      {"-1", false},
                      {" 1", false},
                      {"1 ", false},
                      {"1a", false},
                      {"a", false},
                      {"18446744073709551616", false}});
}

TEST(Validators, StringToUintStoresOnlyWhatFits) {
  const struct {
    const char* text;
    bool ok;
    unsigned int value;  // expected value afterwards; 7 means untouched
  } cases[] = {
      {"42", true, 42},
      {"0", true, 0},
      {"4294967295", true, 4294967295u},
      {"042", false, 7},
      {"-1", false, 7},
      {"4294967296", false, 7},  // canonical, but does not fit 32 bits
      {"18446744073709551615", false, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Set anew for each case, so a refused text must leave the 7 in place. "4294967296" is 2^32,
    // one more than 32 bits hold, and must not wrap to 0.
    unsigned int value = 7;
    EXPECT_EQ(string_to_uint(c.text, value), c.ok);
    EXPECT_EQ(value, c.value);
  }
}

TEST(Validators, IsTime) {
  // The time may follow a blank and have text after it, but its fields need two digits each.
  // Second 60 is accepted, as for a leap second, and 61 is not.
  check_all(is_time, {{"00:00:00", true},
                      {"23:59:59", true},
                      {"23:59:60", true},
                      {"12:30:00 and more", true},
                      {" 12:30:00", true},
                      {"24:00:00", false},
                      {"12:60:00", false},
                      {"1:02:03", false},
                      {"12:30", false},
                      {"12:30:61", false},
                      {"12:3:00", false},
                      {"", false}});
}

TEST(Validators, IsHostname) {
  // A label of 63 characters is accepted and one of 64, `l63 + "a"`, is refused. The limit is per
  // label, not for the whole name.
  const std::string l63(63, 'a');
  check_all(is_hostname, {{"a", true},
                          {"back-up.example", true},
                          {l63, true},
                          {l63 + ".com", true},
                          {"-a.com", false},
                          {"a-.com", false},
                          {"a..com", false},
                          {"a.com.", false},
                          {l63 + "a", false},
                          {"", false},
                          {"a_b", false}});
}

TEST(Validators, IsEmail) {
  // The part after the last dot is limited at both ends: one letter and seven letters are refused,
  // two and three pass.
  check_all(is_email, {{"first.last+tag@mail.example.com", true},
                       {"a@b.io", true},
                       {"a@b.c", false},
                       {"a@b.abcdefg", false},
                       {"@b.com", false},
                       {"a b@c.com", false},
                       {"a@b", false}});
}

TEST(Validators, IsHttpsUrlStrictIsLoose) {
  check_all(is_https_url_strict, {{"https://cloud.example.com", true},
                                  {"https://cloud.example.com/api/v1", true},
                                  {"cloud.example.com", true},
                                  {"http://cloud.example.com", true},  // the class admits ':' and '/'
                                  {"https://localhost", false},
                                  {"https://a.COM", false},
                                  {"x", false}});
}

TEST(Validators, IsHttpsIpStrict) {
  // The text must be the scheme and an address, nothing more: a port, a final slash and brackets
  // are refused. IPv6 needs its eight groups written out, so the "::" form fails here although
  // is_ip_address accepts it.
  check_all(is_https_ip_strict, {{"https://192.168.0.1", true},
                                 {"https://0.0.0.0", true},
                                 {"https://255.255.255.255", true},
                                 {"https://192.168.0.01", false},
                                 {"https://256.1.1.1", false},
                                 {"https://192.168.0.1:8443", false},
                                 {"https://192.168.0.1/", false},
                                 {"http://192.168.0.1", false},
                                 {"192.168.0.1", false},
                                 {"https://fe80:0:0:0:202:b3ff:fe1e:8329", true},
                                 {"https://fe80::202:b3ff:fe1e:8329", false},
                                 {"https://[fe80:0:0:0:202:b3ff:fe1e:8329]", false}});
}

TEST(Validators, IsIpAddress) {
  check_all(is_ip_address, {{"10.0.0.1", true},
                            {"::", true},
                            {"::1", true},
                            {"fe80::202:b3ff:fe1e:8329", true},
                            {"256.0.0.1", false},
                            {"10.0.0", false},
                            {"host.example", false},
                            {"", false}});
}

TEST(Validators, IsValidUuidChecksFormAndVersion) {
  // Hyphens come all or not at all: leaving out one is refused. The version is the first digit of
  // the third group: 1, 4 and 5 pass here, while 0, 6 and f are refused. The two texts before the
  // empty one have 33 and 31 hex digits instead of 32.
  check_all(is_valid_uuid, {{"{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
                            {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
                            {"0f8fad5bd9cb469fa16570867728950e", true},
                            {"0f8fad5b-d9cb-169f-a165-70867728950e", true},
                            {"0f8fad5b-d9cb-569f-a165-70867728950e", true},
                            {"0f8fad5b-d9cb-069f-a165-70867728950e", false},
                            {"0f8fad5b-d9cb-669f-a165-70867728950e", false},
                            {"0f8fad5b-d9cb-f69f-a165-70867728950e", false},
                            {"0f8fad5b-d9cb469f-a165-70867728950e", false},
                            {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},
                            {"0f8fad5b-d9cb-469f-a165-70867728950", false},
                            {"", false}});
}

TEST(Validators, LongTextsAreAnsweredWithoutExhaustingTheStack) {
  std::string labels;
  // Gives 100001 labels in 200001 characters: a matcher that recursed for each label or character
  // could run out of stack.
  for (int i = 0; i < 100000; ++i) labels += "a.";
  labels += "a";
  const std::string run(200000, 'a');
  // Each pair has an accepted text and a refused one, so that a long failing match is run as well
  // as a long successful one.
  check_all(is_hostname, {{labels, true}, {labels + ".", false}});
  check_all(is_email, {{run + "@b.com", true}, {run + "@b", false}});
  check_all(is_https_url_strict, {{"https://a.com/" + run, true}, {"https://" + run, false}});
  check_all(is_time, {{"12:00:00" + run, true}, {run, false}});
}

TEST(Validators, PasswordComplexity) {
  const std::string rule_text =
      "Password minimum length must be no shorter than 12 symbols and must contain at least 1 "
      "upper case letter, 1 special character, 1 digit";
  const struct {
    const char* password;
    bool refuse;
    bool ok;
  } cases[] = {
      {"Abcdefghij1!", false, true},
      {"Abcdefghij1x", false, false},  // no punctuation
      {"abcdefghij1!", false, false},  // no upper case
      {"Abcdefghijk!", false, false},  // no digit
      {"Abcdefghi1!", false, false},   // 11 bytes
      {"Abc def ghi1", false, false},  // a blank is not punctuation
      {"Abcdefghij1\xe9", false, false},  // bytes above 127 are in no class
      {"Abcdefghij1!", true, false},   // refusal flag
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    // The marker shows that success leaves `rule` alone, while a refusal replaces it by the full
    // rule text whichever part failed.
    std::string rule = "untouched";
    EXPECT_EQ(check_password_complexity(c.password, rule, c.refuse), c.ok);
    EXPECT_EQ(rule, c.ok ? "untouched" : rule_text);
  }
}

}  // namespace
