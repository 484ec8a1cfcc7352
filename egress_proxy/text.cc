// Text helpers of the proxy. Pure.
#include "egress_proxy/text.h"

#include <cstdio>
#include <optional>

#include "common/text/utf8.h"

namespace orvanti::egress {
namespace {

// Shown escaped besides the named escapes: controls, and invisible format characters that would
// otherwise hide inside a message.
bool is_non_printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
  if (cp == 0xad || cp == 0x061c || cp == 0x180e || cp == 0xfeff) return true;
  if (cp >= 0x200b && cp <= 0x200f) return true;
  if (cp >= 0x2028 && cp <= 0x202e) return true;
  if (cp >= 0x2060 && cp <= 0x206f) return true;
  if (cp >= 0xfff9 && cp <= 0xfffb) return true;
  if ((cp >= 0xe000 && cp <= 0xf8ff) || cp >= 0xf0000) return true;  // private use
  return false;
}

void append_hex(std::string& out, const char* prefix, unsigned value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%s%x}", prefix, value);
  out += buffer;
}

// The Unicode White_Space code points, including NEL, no-break space and the ideographic space.
bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::optional<char32_t> cp = utf8::decode_next(text, pos);
    if (!cp) {
      // An undecodable byte is shown alone and skipped by one, so decoding resumes at the very
      // next byte; a lone "\xc3" quotes as \x{c3}.
      append_hex(out, "\\x{", static_cast<unsigned char>(text[pos]));
      ++pos;
      continue;
    }
    switch (*cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (is_non_printable(*cp)) {
          append_hex(out, "\\u{", static_cast<unsigned>(*cp));
        } else {
          utf8::append(out, *cp);
        }
    }
  }
  out += '"';
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  while (!text.empty()) {
    std::size_t pos = 0;
    std::optional<char32_t> cp = utf8::decode_next(text, pos);
    // Stops at the first non-space or undecodable byte, so ill-formed bytes are kept as content.
    if (!cp || !is_unicode_space(*cp)) break;
    text.remove_prefix(pos);
  }
  while (!text.empty()) {
    // Step back to where the last scalar starts (at most four bytes back).
    std::size_t start = text.size() - 1;
    // Walks back over at most three continuation bytes (10xxxxxx) to find a candidate lead byte.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) {
      --start;
    }
    std::size_t pos = start;
    std::optional<char32_t> cp = utf8::decode_next(text, pos);
    // The decode must end exactly at the text's end: for "x\xa0" the walk lands on 'x', decoding
    // stops at 1 rather than 2, so the stray byte stays.
    if (!cp || pos != text.size() || !is_unicode_space(*cp)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

bool is_http_token(std::string_view text) {
  // Accepts only the RFC 9110 tchar set, meaning letters, digits and the listed symbols.
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) {
      switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
          ok = true;
          break;
        default:
          break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string_view> split_crlf(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    std::size_t end = text.find("\r\n");
    // With no CRLF left the rest is the last line, so the result always has at least one element:
    // "a\r\n" gives {"a", ""} and "" gives {""}.
    if (end == std::string_view::npos) {
      lines.push_back(text);
      return lines;
    }
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 2);
  }
}

}  // namespace orvanti::egress
