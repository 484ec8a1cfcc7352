// Endpoint resolution and the release JSON reader.
#include "desktop_shell/update/release.h"

#include "common/json/json.h"

namespace orvanti::desktop::update {
namespace {

// Keeps only the RFC 3986 unreserved characters and writes every other byte as "%" and two
// upper-case hex digits. For example, '+' (0x2B) gives c >> 4 = 2 and c & 0xf = 0xB, so "1.0.0+b"
// becomes "1.0.0%2Bb".
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool unreserved = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes just past the inserted text. A replacement that itself contains `from` is
  // therefore not replaced again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Gives a pointer into `object`, valid while that JSON value lives. It is null both when the key
// is absent and when its value is not a string.
const std::string* string_at(const json::Value& object, std::string_view key) {
  const json::Value* value = json::find(object, key);
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

std::string resolve_endpoint(std::string_view endpoint, const SemVer& current, const UpdateTarget& platform) {
  std::string url(endpoint);
  // Only current_version is percent-encoded here. The target, arch and bundle type go in exactly
  // as the caller gave them.
  const std::pair<std::string_view, std::string> values[] = {
      {"current_version", percent_encode(to_string(current))},
      {"target", platform.target},
      {"arch", platform.arch},
      {"bundle_type", platform.bundle_type},
  };
  for (const auto& [name, value] : values) {
    // Each placeholder is replaced both as written and as "%7B%7Bname%7D%7D". An endpoint whose
    // braces were already URL-encoded still resolves.
    replace_all(url, "{{" + std::string(name) + "}}", value);
    replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", value);
  }
  return url;
}

Expected<std::optional<UpdateRecord>> read_release(std::string_view text, const SemVer& current,
                                                   const UpdateTarget& platform) {
  auto parsed = json::parse(text);
  if (!parsed) return Unexpected{"the release record is not JSON: " + parsed.error()};
  if (!parsed->is_object()) return Unexpected{"the release record is not a JSON object"};
  const std::string* version_text = string_at(*parsed, "version");
  if (version_text == nullptr) return Unexpected{"the release record has no \"version\" text"};
  auto version = parse_semver(*version_text);
  if (!version) return Unexpected{"the release record's " + version.error()};
  // Not newer means no update, and this is decided before "platforms" is read. A release equal to
  // or older than `current` needs no entry for this platform. For example, published 0.2.43
  // against current 0.2.43 compares equal and yields an empty optional.
  if (compare_precedence(*version, current) <= 0) return std::optional<UpdateRecord>();

  // For example, target "linux" and arch "x86_64" look up the entry "linux-x86_64".
  const std::string key = platform.target + "-" + platform.arch;
  const json::Value* platforms = json::find(*parsed, "platforms");
  const json::Value* entry = platforms != nullptr ? json::find(*platforms, key) : nullptr;
  if (entry == nullptr || !entry->is_object()) return Unexpected{"the release has no package for " + key};
  const std::string* url = string_at(*entry, "url");
  const std::string* signature = string_at(*entry, "signature");
  if (url == nullptr || signature == nullptr) {
    return Unexpected{"the release's package for " + key + " lacks its \"url\" or \"signature\" text"};
  }
  if (!url->starts_with("https://")) return Unexpected{"the release's package address is not https"};
  // The record keeps the version text as published, not the parsed form rebuilt by to_string.
  return std::optional<UpdateRecord>(UpdateRecord{*version_text, *url, *signature});
}

}  // namespace orvanti::desktop::update
