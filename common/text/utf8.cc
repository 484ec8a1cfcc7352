/*
 * Decodes, checks, encodes and repairs UTF-8. decode_next is the one validator: is_valid, to_valid
 * and truncate_with_ellipsis all step through text with it. When a step fails, to_valid falls back
 * to ill_formed_length to size each replacement. append and count_scalars rely on their callers
 * passing a scalar value or valid text.
 */
#include "common/text/utf8.h"

namespace orvanti::utf8 {

std::optional<char32_t> decode_next(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (pos >= text.size()) return std::nullopt;
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length;
  char32_t cp;
  char32_t min;
  // The lead byte fixes the sequence length and the smallest code point that length may hold. A
  // continuation byte, or 0xF8 and above, is refused as a lead.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // Checked before any continuation is read, so a sequence cut off at the end never reads past
  // text.
  if (text.size() - pos < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (next & 0x3F);
  }
  // A value below min is an overlong form, such as a two-byte sequence for a value under 0x80. pos
  // moves only after every check passes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += length;
  return cp;
}

bool is_valid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ASCII runs dominate real traffic; skip them without decoding.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!decode_next(text, pos)) return false;
  }
  return true;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// How many bytes from text[pos] one U+FFFD stands for: the lead byte and the continuation bytes
// that could still have completed a well-formed sequence. REQUIRES: decode_next failed at pos.
std::size_t ill_formed_length(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  std::size_t needed = 0;
  // Leads 0xC0, 0xC1, 0xF5 and above, and bare continuation bytes, leave needed at 0, so each
  // counts as one byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  }
  std::size_t length = 1;
  // Only the first continuation uses the narrowed range; after it, any byte from 0x80 to 0xBF
  // continues. For example, an 0xE0 lead followed by 0x80 stops at once with length 1, and the
  // 0x80 then gets its own replacement.
  for (std::size_t k = 0; k < needed && pos + length < text.size(); ++k) {
    const unsigned char next = byte(pos + length);
    if (next < low || next > high) break;
    low = 0x80;
    high = 0xBF;
    ++length;
  }
  return length;
}

}  // namespace

std::string to_valid(std::string_view text) {
  // Valid input is returned as a plain copy, with no byte-by-byte rebuild.
  if (is_valid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (decode_next(text, pos)) {
      out.append(text.substr(start, pos - start));
      continue;
    }
    out += "\xEF\xBF\xBD";
    // Resuming at start plus the counted length gives one U+FFFD per maximal ill-formed prefix.
    // The length is at least 1, so the loop always advances.
    pos = start + ill_formed_length(text, start);
  }
  return out;
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t max_scalars) {
  std::string valid = to_valid(text);
  std::size_t pos = 0;
  // to_valid made the text valid, so each decode_next advances one whole scalar and pos never
  // lands inside one.
  for (std::size_t kept = 0; kept < max_scalars && pos < valid.size(); ++kept) (void)decode_next(valid, pos);
  // Nothing was cut, so no mark is added. With max_scalars 0 and non-empty text, pos stays 0 and
  // only the mark is returned.
  if (pos == valid.size()) return valid;
  valid.resize(pos);
  return valid + "\u2026";
}

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    // Every scalar has exactly one byte that is not a continuation byte.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace orvanti::utf8
