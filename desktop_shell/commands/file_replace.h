// Writing a whole file so that a failure leaves the earlier file as it was. Any thread.
#pragma once

#include <fcntl.h>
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
// the system refuse them (an unprivileged test cannot own a file of another user, nor find a file
// system without fallocate).
struct FileReplaceCalls {
  int (*fchown)(int fd, uid_t owner, gid_t group) = ::fchown;
  int (*fallocate)(int fd, int mode, off_t offset, off_t length) = ::fallocate;
};

// Makes `path` hold exactly `content`. As a rule the bytes go to a new file beside it, which takes
// the place of `path` only once every byte is written and flushed, so a full disk or any other
// failure leaves an existing file unchanged and no stray file behind. An existing file keeps its
// permission bits, its owner and group, and a symbolic link keeps pointing where it did (its target
// is replaced). The errors are those of writing the file in place: a folder of that name, a
// read-only file, a missing folder. Content longer than the process's file-size limit is refused
// with "File too large" before anything is written, rather than ending the process with SIGXFSZ.
// No folder is created. Devices, FIFOs and the like are written plainly, where they are.
//
// The file is overwritten in place, keeping its identity, where a new file could not stand in for
// it: where no new file can be made beside it (a folder we may not write to) but the file itself is
// writable, where the new file cannot take the file's owner or group, and where the file has more
// than one name (hard links). There no old byte changes until the new ones have their room: the
// whole new length is reserved (fallocate with mode 0, which never changes existing bytes; not
// posix_fallocate, whose emulation writes into the file), the bytes beyond the old end are written
// and flushed, and only then are the old bytes overwritten from the start, the file cut to the new
// length and flushed. On a file system without fallocate the bytes beyond the old end, written
// first, take their blocks instead. A failure before the old bytes are overwritten (a full disk, a
// quota) is reported and leaves the file, under all its names, with the bytes and length it had.
// A crash before the old bytes are overwritten leaves them, followed by zeros or by part of the
// new bytes where the file was growing. What cannot be guaranteed: a failure or a crash while the
// old bytes are overwritten or the file is cut leaves new bytes at the start and old ones after
// them. That takes an I/O error, or a full
// disk where overwriting needs blocks no reservation holds: on a copy-on-write file system, for a
// file sharing blocks with a snapshot or a copy, or for a hole inside the file where fallocate is
// missing. Other readers see the file change while it is written, and nothing locks out other
// writers: bytes another program writes meanwhile may be overwritten (a save that succeeds leaves
// exactly `content`; a failed one cuts back only what it could have added, up to the new length).
Expected<std::monostate> replace_file_contents(const std::filesystem::path& path, std::string_view content,
                                               const FileReplaceCalls& calls = {});

}  // namespace orvanti::desktop
