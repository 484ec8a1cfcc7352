// ASCII letter case, for protocol texts (schemes, hosts, header names, key names) whose case rules
// cover the ASCII letters only: every other byte, UTF-8 included, stays as it is. Pure, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvanti::text {

constexpr char to_ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_ascii_lower(c);
  return out;
}

inline bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_ascii_lower(a[i]) != to_ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace orvanti::text
