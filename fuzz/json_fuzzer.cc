// Fuzzes the JSON reader and writers. Properties:
// - the reader's accept decision equals that of an independent, deliberately simple validator of
//   the JSON grammar under our rules (valid UTF-8 in strings, no lone surrogate escapes, numbers
//   within double range, at most 127 levels of nesting);
// - an accepted text written compactly or spaced reads back to an equal value, and writing that
//   value again gives the same text (the writers are stable and keep every number's kind);
// - a refusal's text ends with " at line L column C" pointing inside the text or just past it.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "fuzz/fuzz_support.h"

namespace {

using orvanti::fuzz::fail;
using orvanti::fuzz::refusal_names_a_place;

// A validator written from the grammar, sharing no code with the reader.
class ReferenceValidator {
 public:
  explicit ReferenceValidator(std::string_view text) : s_(text) {}

  bool valid() {
    skip_ws();
    if (!value(0)) return false;
    skip_ws();
    return i_ == s_.size();
  }

 private:
  int at(std::size_t k) const { return k < s_.size() ? static_cast<unsigned char>(s_[k]) : -1; }
  void skip_ws() {
    while (at(i_) == ' ' || at(i_) == '\t' || at(i_) == '\n' || at(i_) == '\r') ++i_;
  }

  bool value(int depth) {
    switch (at(i_)) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  bool array(int depth) {
    if (depth > 127) return false;
    ++i_;
    skip_ws();
    if (at(i_) == ']') return ++i_, true;
    for (;;) {
      skip_ws();
      if (!value(depth)) return false;
      skip_ws();
      if (at(i_) == ',') { ++i_; continue; }
      if (at(i_) == ']') return ++i_, true;
      return false;
    }
  }

  bool object(int depth) {
    if (depth > 127) return false;
    ++i_;
    skip_ws();
    if (at(i_) == '}') return ++i_, true;
    for (;;) {
      skip_ws();
      if (at(i_) != '"' || !string()) return false;
      skip_ws();
      if (at(i_) != ':') return false;
      ++i_;
      skip_ws();
      if (!value(depth)) return false;
      skip_ws();
      if (at(i_) == ',') { ++i_; continue; }
      if (at(i_) == '}') return ++i_, true;
      return false;
    }
  }

  bool hex4(unsigned& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const int c = at(i_++);
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else return false;
      out = out * 16 + d;
    }
    return true;
  }

  // Well-formed UTF-8 byte sequences after the Unicode standard's table 3-7.
  bool utf8_sequence() {
    const int b0 = at(i_);
    int n;
    int lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) n = 1;
    else if (b0 == 0xE0) n = 2, lo = 0xA0;
    else if (b0 >= 0xE1 && b0 <= 0xEC) n = 2;
    else if (b0 == 0xED) n = 2, hi = 0x9F;
    else if (b0 >= 0xEE && b0 <= 0xEF) n = 2;
    else if (b0 == 0xF0) n = 3, lo = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3) n = 3;
    else if (b0 == 0xF4) n = 3, hi = 0x8F;
    else return false;
    ++i_;
    for (int k = 0; k < n; ++k) {
      const int b = at(i_++);
      if (b < lo || b > hi) return false;
      lo = 0x80;
      hi = 0xBF;
    }
    return true;
  }

  bool string() {
    ++i_;
    for (;;) {
      const int c = at(i_);
      if (c < 0) return false;
      if (c == '"') return ++i_, true;
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!utf8_sequence()) return false;
        continue;
      }
      ++i_;
      if (c != '\\') continue;
      const int e = at(i_++);
      if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') continue;
      if (e != 'u') return false;
      unsigned u;
      if (!hex4(u)) return false;
      if (u >= 0xDC00 && u <= 0xDFFF) return false;
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (at(i_) != '\\' || at(i_ + 1) != 'u') return false;
        i_ += 2;
        unsigned low;
        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      }
    }
  }

  bool digits() {
    const std::size_t start = i_;
    while (at(i_) >= '0' && at(i_) <= '9') ++i_;
    return i_ > start;
  }

  bool number() {
    const std::size_t start = i_;
    if (at(i_) == '-') ++i_;
    if (at(i_) == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (at(i_) == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (at(i_) == 'e' || at(i_) == 'E') {
      ++i_;
      if (at(i_) == '+' || at(i_) == '-') ++i_;
      if (!digits()) return false;
    }
    // Every number must be representable: a literal whose double would be infinite is refused.
    const std::string literal(s_.substr(start, i_ - start));
    return std::isfinite(std::strtod(literal.c_str(), nullptr));
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

void check_error_position(std::string_view input, const std::string& error) {
  if (!refusal_names_a_place(error, input)) fail("error position missing or outside the text", input, error);
}

void check_round_trip(std::string_view input, const orvanti::json::Value& value) {
  using orvanti::json::parse;
  const std::string compact = orvanti::json::write_compact(value);
  const std::string spaced = orvanti::json::write_spaced(value);
  for (const std::string* text : {&compact, &spaced}) {
    auto again = parse(*text);
    if (!again) fail("written text does not read back", input, *text + " -> " + again.error());
    if (*again != value) fail("written text reads back to another value", input, *text);
    if (orvanti::json::write_compact(*again) != compact) fail("second write differs", input, *text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = orvanti::json::parse(input);
  const bool reference = ReferenceValidator(input).valid();
  if (parsed.has_value() != reference) {
    fail(reference ? "reader refuses valid JSON" : "reader accepts invalid JSON", input,
         parsed ? std::string_view("accepted") : std::string_view(parsed.error()));
  }
  if (parsed) {
    check_round_trip(input, *parsed);
  } else {
    check_error_position(input, parsed.error());
  }
  return 0;
}
