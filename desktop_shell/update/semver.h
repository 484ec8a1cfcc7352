// Semantic versions: strict parsing of "MAJOR.MINOR.PATCH[-PRE][+BUILD]", the standard text, and
// precedence. Pure, any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace orvanti::desktop::update {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::vector<std::string> build;        // kept for the text; never compared
};

// Refuses leading zeros in numbers, empty identifiers, characters outside [0-9A-Za-z-], blanks and
// numbers above 2^64-1.
Expected<SemVer> parse_semver(std::string_view text);

std::string to_string(const SemVer& version);

// Precedence: numbers first, then a version with a pre-release below the same one without;
// pre-release identifiers compare numerically when both are numbers, numbers below words, words
// by ASCII order, and a shorter list below a longer one it begins. Build metadata is ignored.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace orvanti::desktop::update
