/*
 * Gives paths as UTF-8 text for display, compares two paths by their components without touching
 * the disk, and tests for an existing regular file, treating any error as false.
 */
#include "desktop_shell/python_runner/path_text.h"

#include <string_view>
#include <system_error>
#include <vector>

#include "common/text/utf8.h"

namespace orvanti::desktop::python_runner {
namespace {

// The path's components the way they compare: the root, then every named component.
std::vector<std::string_view> components(const std::string& text) {
  std::vector<std::string_view> out;
  const std::string_view view(text);
  std::size_t pos = 0;
  // "/a//./b/" gives "/", "a", "b", and "./a" gives ".", "a".
  if (!view.empty() && view.front() == '/') {
    out.emplace_back("/");
    while (pos < view.size() && view[pos] == '/') ++pos;
  } else if (view.substr(0, 2) == "./" || view == ".") {
    out.emplace_back(".");  // only a leading "." counts as a component
    pos = 1;
  }
  while (pos < view.size()) {
    std::size_t end = view.find('/', pos);
    if (end == std::string_view::npos) end = view.size();
    const std::string_view part = view.substr(pos, end - pos);
    // Empty parts from repeated or trailing separators and inner "." are dropped. ".." is kept, so
    // "a/../b" differs from "b".
    if (!part.empty() && part != ".") out.push_back(part);
    pos = end + 1;
  }
  return out;
}

}  // namespace

std::string path_text(const std::filesystem::path& path) { return utf8::to_valid(path.native()); }

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a.native()) == components(b.native());
}

bool is_existing_file(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code overload turns a missing or unreadable path into false instead of throwing.
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace orvanti::desktop::python_runner
