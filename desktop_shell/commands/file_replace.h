// Writing a whole file so that a failure leaves the earlier file as it was. Any thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "common/expected.h"

namespace orvanti::desktop {

// "{the system's message} (os error {number})".
std::string os_error_text(int error_number);

// The system calls of the replacement that a test replaces to make them fail where it cannot make
// the system refuse them (an unprivileged test cannot own a file of another user).
struct FileReplaceCalls {
  int (*fchown)(int fd, uid_t owner, gid_t group) = ::fchown;
};

// Makes `path` hold exactly `content`: the bytes go to a new file beside it, which takes the place
// of `path` only once every byte is written and flushed, so a full disk or any other failure leaves
// an existing file unchanged and no stray file behind. An existing file keeps its permission bits,
// its owner and group, and a symbolic link keeps pointing where it did (its target is replaced).
// The errors are those of writing the file in place: a folder of that name, a read-only file, a
// missing folder. The file is overwritten in place, keeping its identity, where a new file could
// not stand in for it: where no new file can be made beside it (a folder we may not write to) but
// the file itself is writable, where the new file cannot take the file's owner or group, and where
// the file has more than one name (hard links). No folder is created.
Expected<std::monostate> replace_file_contents(const std::filesystem::path& path, std::string_view content,
                                               const FileReplaceCalls& calls = {});

}  // namespace orvanti::desktop
