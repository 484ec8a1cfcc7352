// Fuzzes the update's release reading: semantic versions and the release JSON. Properties:
// - a version is accepted exactly when a reference written from the grammar accepts it, and its
//   standard text is the input itself;
// - precedence equals a reference comparison, is antisymmetric and ignores build metadata;
// - a release is found only in a JSON object whose "version" is newer than the running version,
//   with the platform's https address and signature as given; a version that is not newer is
//   never an update, whatever the rest of the record holds.
#include <compare>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "desktop_shell/update/release.h"
#include "desktop_shell/update/semver.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace orvanti::desktop::update;
using orvanti::fuzz::fail;

bool digit(char c) { return c >= '0' && c <= '9'; }
bool ident_char(char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t end = text.find(sep, at);
    parts.push_back(text.substr(at, end - at));
    if (end == std::string_view::npos) return parts;
    at = end + 1;
  }
}

bool numeric(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!digit(c)) return false;
  }
  return true;
}

bool fits_u64(std::string_view n) {
  static constexpr std::string_view kMax = "18446744073709551615";
  return n.size() < kMax.size() || (n.size() == kMax.size() && n <= kMax);
}

struct RefVersion {
  std::vector<std::string_view> core, pre;
};

// The grammar of semantic versions 2.0.0, numbers limited to 64 bits.
bool reference_parse(std::string_view text, RefVersion& out) {
  const std::size_t plus = text.find('+');
  const std::string_view main = text.substr(0, plus);
  if (plus != std::string_view::npos) {
    for (std::string_view id : split(text.substr(plus + 1), '.')) {
      if (id.empty()) return false;
      for (char c : id) {
        if (!ident_char(c)) return false;
      }
    }
  }
  const std::size_t dash = main.find('-');
  out.core = split(main.substr(0, dash), '.');
  if (out.core.size() != 3) return false;
  for (std::string_view n : out.core) {
    if (!numeric(n) || (n.size() > 1 && n[0] == '0') || !fits_u64(n)) return false;
  }
  out.pre.clear();
  if (dash != std::string_view::npos) {
    out.pre = split(main.substr(dash + 1), '.');
    for (std::string_view id : out.pre) {
      if (id.empty()) return false;
      for (char c : id) {
        if (!ident_char(c)) return false;
      }
      if (numeric(id) && id.size() > 1 && id[0] == '0') return false;
    }
  }
  return true;
}

int compare_numbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

int reference_compare(const RefVersion& a, const RefVersion& b) {
  for (int i = 0; i < 3; ++i) {
    if (int c = compare_numbers(a.core[i], b.core[i])) return c;
  }
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const bool an = numeric(a.pre[i]), bn = numeric(b.pre[i]);
    int c;
    if (an && bn) c = compare_numbers(a.pre[i], b.pre[i]);
    else if (an != bn) c = an ? -1 : 1;
    else c = a.pre[i] < b.pre[i] ? -1 : a.pre[i] > b.pre[i] ? 1 : 0;
    if (c) return c;
  }
  return a.pre.size() == b.pre.size() ? 0 : a.pre.size() < b.pre.size() ? -1 : 1;
}

int sign(std::strong_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

void check_versions(std::string_view a_text, std::string_view b_text) {
  RefVersion ra, rb;
  const auto a = parse_semver(a_text);
  if (a.has_value() != reference_parse(a_text, ra)) fail("version accept decision differs", a_text);
  if (!a) return;
  if (to_string(*a) != a_text) fail("standard text differs from the input", a_text, to_string(*a));
  if (sign(compare_precedence(*a, *a)) != 0) fail("version not equal to itself", a_text);
  const auto b = parse_semver(b_text);
  if (!b || !reference_parse(b_text, rb)) return;
  const int c = sign(compare_precedence(*a, *b));
  if (c != reference_compare(ra, rb)) fail("precedence differs from the reference", a_text, b_text);
  if (sign(compare_precedence(*b, *a)) != -c) fail("precedence is not antisymmetric", a_text, b_text);
  SemVer stripped = *a;
  stripped.build = {"other", "build"};
  if (sign(compare_precedence(stripped, *b)) != c) fail("build metadata changes precedence", a_text, b_text);
}

void check_release(std::string_view text) {
  static const SemVer current = *parse_semver("0.2.43");
  // The reader takes any platform; this one is the key the corpus's releases carry.
  static const UpdateTarget platform{"windows", "x86_64", "nsis"};
  const auto release = read_release(text, current, platform);
  if (!release) {
    if (release.error().empty() || release.error().find('\n') != std::string::npos) {
      // JSON errors are one line too; the message reaches a status line.
      fail("refusal is empty or spans lines", text, release.error());
    }
    return;
  }
  const auto value = orvanti::json::parse(text);
  if (!value || !value->is_object()) fail("release read from something that is not a JSON object", text);
  const auto* version = orvanti::json::find(*value, "version");
  if (version == nullptr || !version->is_string()) fail("release read without a version text", text);
  const auto published = parse_semver(version->get<std::string>());
  if (!published) fail("release read with a malformed version", text);
  const bool newer = compare_precedence(*published, current) > 0;
  if (newer != release->has_value()) fail("update found for a version that is not newer, or missed", text);
  if (!newer) return;
  const auto& record = **release;
  const auto* entry = orvanti::json::find(*orvanti::json::find(*value, "platforms"), "windows-x86_64");
  if (record.version != version->get<std::string>() || !record.url.starts_with("https://") ||
      orvanti::json::find(*entry, "url")->get<std::string>() != record.url ||
      orvanti::json::find(*entry, "signature")->get<std::string>() != record.signature) {
    fail("release record differs from the JSON", text, record.url);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = text.find('\n');
  if (newline != std::string_view::npos) {
    check_versions(text.substr(0, newline), text.substr(newline + 1));
    check_versions(text.substr(newline + 1), text.substr(0, newline));
  } else {
    check_versions(text, "0.2.43");
  }
  check_release(text);
  return 0;
}
