// Semantic version parsing and precedence.
#include "desktop_shell/update/semver.h"

#include <algorithm>

namespace orvanti::desktop::update {
namespace {

// Empty text is not a number.
bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An identifier is one or more of [0-9A-Za-z-]. Empty parts such as the one between two adjacent
// dots are refused here.
bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

Expected<std::uint64_t> parse_number(std::string_view text, std::string_view what) {
  if (!is_digits(text)) return Unexpected{std::string(what) + " is not a number"};
  // Only "0" itself may start with zero: "01" is refused.
  if (text.size() > 1 && text[0] == '0') return Unexpected{std::string(what) + " has a leading zero"};
  std::uint64_t value = 0;
  for (char c : text) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // value * 10 + digit fits in 64 bits exactly when value <= (UINT64_MAX - digit) / 10. For
    // "18446744073709551616", the last step has value 1844674407370955161 and digit 6. The bound
    // is 1844674407370955160, so it is too large. With a final digit 5 the bound is
    // 1844674407370955161, so 2^64-1 itself is accepted.
    if (value > (UINT64_MAX - digit) / 10) return Unexpected{std::string(what) + " is too large"};
    value = value * 10 + digit;
  }
  return value;
}

// Always returns at least one part. Empty text gives {""}, and "1..2" gives {"1", "", "2"}. A
// leading or trailing separator yields an empty part that the callers then reject.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

Expected<std::vector<std::string>> parse_identifiers(std::string_view text, std::string_view what,
                                                     bool numbers_canonical) {
  std::vector<std::string> out;
  for (std::string_view part : split(text, '.')) {
    if (!is_identifier(part)) return Unexpected{"invalid " + std::string(what) + " identifier"};
    if (numbers_canonical && is_digits(part) && part.size() > 1 && part[0] == '0') {
      return Unexpected{std::string(what) + " number has a leading zero"};
    }
    out.emplace_back(part);
  }
  return out;
}

// Only pre-release identifiers come here, and their numbers have no leading zeros. Comparing
// length first orders numbers of any size without converting them: "10" against "9" is longer, so
// greater.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_number = is_digits(a);
  const bool b_number = is_digits(b);
  if (a_number && b_number) {
    // Canonical numbers: the longer one is larger, equal lengths compare as text.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // Numeric identifiers rank below alphanumeric ones: "1" < "alpha".
  if (a_number != b_number) return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

Expected<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  std::string_view core = text;
  // Build metadata is split off first, so a '-' inside it is not taken as the start of a
  // pre-release. "1.0.0+build-5" has build ["build-5"] and no pre-release.
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(core.substr(plus + 1), "build", false);
    if (!build) return Unexpected{"invalid version \"" + std::string(text) + "\": " + build.error()};
    version.build = std::move(*build);
    core = core.substr(0, plus);
  }
  // The first '-' left in the core starts the pre-release, and identifiers may contain further
  // dashes. "1.0.0-rc-1" gives pre-release ["rc-1"], and "1.0.0-" gives one empty identifier and
  // is refused.
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    auto pre = parse_identifiers(core.substr(dash + 1), "pre-release", true);
    if (!pre) return Unexpected{"invalid version \"" + std::string(text) + "\": " + pre.error()};
    version.pre_release = std::move(*pre);
    core = core.substr(0, dash);
  }
  const auto numbers = split(core, '.');
  if (numbers.size() != 3) {
    return Unexpected{"invalid version \"" + std::string(text) + "\": expected MAJOR.MINOR.PATCH"};
  }
  // These two arrays are parallel; names[i] labels the error for fields[i].
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  const char* names[] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    auto number = parse_number(numbers[i], names[i]);
    if (!number) return Unexpected{"invalid version \"" + std::string(text) + "\": " + number.error()};
    *fields[i] = *number;
  }
  return version;
}

// Rebuilds the standard text. For example, {1, 2, 3, pre ["rc", "1"], build ["b7"]} gives
// "1.2.3-rc.1+b7".
std::string to_string(const SemVer& version) {
  std::string out = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                    std::to_string(version.patch);
  for (std::size_t i = 0; i < version.pre_release.size(); ++i) out += (i == 0 ? "-" : ".") + version.pre_release[i];
  for (std::size_t i = 0; i < version.build.size(); ++i) out += (i == 0 ? "+" : ".") + version.build[i];
  return out;
}

// Build metadata never takes part, so "1.0.0+a" and "1.0.0+b" compare equal. Ordering example:
// 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta < 1.0.0.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  // With equal numbers, the side without a pre-release is the greater.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto order = compare_identifier(a.pre_release[i], b.pre_release[i]); order != 0) return order;
  }
  // Every shared identifier is equal here, so the longer list is greater: "alpha.1" > "alpha".
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace orvanti::desktop::update
