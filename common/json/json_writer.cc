/*
 * Serializes a Value back to JSON text in one of two layouts, compact or with a space after each
 * separator, through a recursive walk that appends to a single output string. Numbers keep their
 * kind: signed and unsigned integers go out through to_chars, and doubles through append_double,
 * which takes the shortest round-tripping digits and chooses positional or scientific layout.
 * Strings and object keys both pass through append_string_literal, which escapes only what JSON
 * requires.
 */
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "common/json/json.h"

namespace orvanti::json {
namespace {

template <class Int>
void append_integer(std::string& out, Int value) {
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;  // 24 bytes hold every 64-bit integer.
  out.append(buffer, end);
}

// kSpaced is a compile-time flag, so both layouts share one walk. Nested values recurse with the
// same flag, and object members are written in the order the Object iterates them.
template <bool kSpaced>
void write_value(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::binary:  // never produced by our reader; JSON has no form for it
      out += "null";
      return;
    case Value::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return;
    case Value::value_t::number_float:
      append_double(out, value.get<double>());
      return;
    case Value::value_t::string:
      append_string_literal(out, value.get_ref<const std::string&>());
      return;
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& element : value.get_ref<const Array&>()) {
        if (!first) out += kSpaced ? ", " : ",";
        first = false;
        write_value<kSpaced>(out, element);
      }
      out.push_back(']');
      return;
    }
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Object&>()) {
        if (!first) out += kSpaced ? ", " : ",";
        first = false;
        append_string_literal(out, key);
        out += kSpaced ? ": " : ":";
        write_value<kSpaced>(out, member);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

namespace {

// Bytes written escaped: the quotation mark, the backslash and the control characters.
constexpr std::array<bool, 256> kEscaped = [] {
  // Indexed by unsigned byte value. Bytes 0x7f and above stay false, so DEL and UTF-8 sequences
  // pass through unchanged.
  std::array<bool, 256> escaped{};
  for (int c = 0; c < 0x20; ++c) escaped[static_cast<std::size_t>(c)] = true;
  escaped['"'] = true;
  escaped['\\'] = true;
  return escaped;
}();

}  // namespace

void append_string_literal(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Unescaped bytes are copied in runs. run_start marks the first byte not yet copied, and each
  // escape flushes the run before it.
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kEscaped[c]) continue;
    out.append(text.substr(run_start, i - run_start));
    run_start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  // Copies the tail after the last escaped byte, or the whole text when nothing was escaped.
  out.append(text.substr(run_start));
  out.push_back('"');
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest digits that read back to the same double, laid out in positional
  // notation for moderate exponents and scientific notation otherwise.
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;  // 32 bytes hold every double in scientific form.
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  // The sign is written separately so that digit positions below count from the first digit; -0.0
  // keeps its sign this way.
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  digits.reserve(e);
  // Drops the point so that digits holds only the significand; 1.5e+00 gives 15.
  for (const char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  // from_chars rejects a leading plus, and to_chars writes exponents such as +03 or -05, so the
  // plus is removed first.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  // value = digits x 10^k, and 10^(kk-1) <= value < 10^kk.
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;
  const int k = kk - length;
  // Integral values with at most 16 digits: 1e3 gives digits 1, kk 4 and k 3, written as 1000.0.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    append_integer(out, kk - 1);
  }
}

// Both entry points start from an empty string, and the walk only appends to it.
std::string write_compact(const Value& value) {
  std::string out;
  write_value<false>(out, value);
  return out;
}

std::string write_spaced(const Value& value) {
  std::string out;
  write_value<true>(out, value);
  return out;
}

}  // namespace orvanti::json
