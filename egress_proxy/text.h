// Small text helpers of the proxy: the quoted form used inside messages, trimming, letter case and
// UTF-8 repair. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/text/ascii.h"

namespace orvanti::egress {

// The quoted form of a text inside messages: double quotes around it; a backslash before each quote
// and backslash; \0 \t \r \n; other non-printable characters as \u{hex}. Ill-formed UTF-8 bytes are
// shown as \x{hex}.
std::string quoted(std::string_view text);

// Removes Unicode white space from both ends.
std::string_view trim_unicode(std::string_view text);

using ::orvanti::text::ascii_lower;
using ::orvanti::text::equals_ignoring_ascii_case;
using ::orvanti::text::to_ascii_lower;

// True for a non-empty HTTP token (the characters allowed in methods and header names).
bool is_http_token(std::string_view text);

// The lines of a text split at each CRLF; the part after the last CRLF is the last line
// (empty when the text ends with CRLF). The views point into `text`.
std::vector<std::string_view> split_crlf(std::string_view text);


}  // namespace orvanti::egress
