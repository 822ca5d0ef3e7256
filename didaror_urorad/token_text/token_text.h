// Whether a text may hold an OAuth token, and what a log line shows of such a
// text: never the token, and never a line end of the text's own. The REST
// client passes the platform's answers and the lines of its verbose trace
// through it, and the export files the names and paths they read from the
// platform's answers, before any of them is logged or traced.
//
// Thread-safety: stateless; any thread may call it.
#pragma once

#include <string>
#include <string_view>

// Whether `text` names a token: "access_token" or "id_token" anywhere, in any
// ASCII case, as the text stands or with its escapes read once ("%5F", and
// "\u005f" after one or more backslashes, give "_"), so that a token in
// escaped JSON, a URL's query, HTML or a form is found wherever it sits.
bool MayHoldToken(std::string_view text);

// What a log line shows instead of `text`: its length alone, as "(N bytes,
// not shown: it may hold a token)".
std::string NotShownText(std::string_view text);

// `text` as a log line may show it: NotShownText(text) when MayHoldToken says
// so, else on one line (qv_utils_common::one_line: a line feed, a carriage
// return or another control character is written as an escape, a backslash
// as two), so that a text from outside never begins a log line of its own.
// A text without control characters and backslashes comes out unchanged.
std::string LoggableText(std::string_view text);
