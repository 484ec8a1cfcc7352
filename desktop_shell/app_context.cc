// Semantic versions of the built-in context. Pure.
#include "desktop_shell/app_context.h"

#include <algorithm>
#include <charconv>

namespace orvanti::desktop {
namespace {

// Only ASCII digits, letters and the hyphen count, so an identifier such as "rc-1" passes while
// "rc_1" or "rc+1" does not.
bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Turns one dot-separated part into a number, with `what` naming the part in the error text. Only
// a lone "0" may start with zero: "0" gives 0, "07" is refused. A trailing character, as in "1x",
// fails the end check below. A value beyond 64 bits makes from_chars report an error, which is
// refused the same way.
Expected<std::uint64_t> read_number(std::string_view text, std::string_view what) {
  if (text.empty()) return Unexpected{"empty " + std::string(what) + " version number"};
  if (text.size() > 1 && text.front() == '0') {
    return Unexpected{"invalid leading zero in " + std::string(what) + " version number"};
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return Unexpected{"invalid " + std::string(what) + " version number: " + std::string(text)};
  }
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    // Each part runs from `start` to the next dot, or to the end. So "a..b" yields an empty middle
    // part and "a." an empty last part, and both are refused.
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

// Empty sections are left out. For example {1, 2, 3, "rc.1", ""} gives "1.2.3-rc.1".
std::string SemanticVersion::to_string() const {
  std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) text += "-" + pre_release;
  if (!build.empty()) text += "+" + build;
  return text;
}

Expected<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // Build metadata is split off at the first '+' before any pre-release is looked for. So
  // "1.0.0+build-5" keeps "build-5" whole as build, and a second '+' inside it fails the
  // identifier check.
  const size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(version.build)) return Unexpected{"invalid build metadata in version " + std::string(text)};
    text = text.substr(0, plus);
  }
  // The pre-release starts at the first '-' that remains, so "1.0.0-rc-1" gives the pre-release
  // "rc-1".
  const size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(version.pre_release)) {
      return Unexpected{"invalid pre-release in version " + std::string(text)};
    }
    text = text.substr(0, dash);
  }
  const size_t first = text.find('.');
  const size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos) {
    return Unexpected{"a version needs three numbers: " + std::string(text)};
  }
  // All three parts are read before any is checked. The first failure in major, minor, patch order
  // is the one reported.
  auto major = read_number(text.substr(0, first), "major");
  auto minor = read_number(text.substr(first + 1, second - first - 1), "minor");
  auto patch = read_number(text.substr(second + 1), "patch");
  if (!major) return Unexpected{major.error()};
  if (!minor) return Unexpected{minor.error()};
  if (!patch) return Unexpected{patch.error()};
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

}  // namespace orvanti::desktop
