// Paths as the web UI and the files written for the host see them. Pure; any thread.
#pragma once

#include <filesystem>
#include <string>

namespace orvanti::desktop::python_runner {

// The path as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// True when the two paths name the same components: repeated separators, a trailing separator and
// "." components other than a leading one make no difference. Nothing is looked up on disk.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// True when `path` names an existing regular file (symbolic links followed). Touches the disk.
bool is_existing_file(const std::filesystem::path& path);

}  // namespace orvanti::desktop::python_runner
