// Whole-file replacement through a new file beside the old one and an atomic rename.
#include "desktop_shell/commands/file_replace.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>

namespace orvanti::desktop {
namespace {

namespace fs = std::filesystem;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void adopt(int fd) {
    reset();
    fd_ = fd;
  }
  // Closes now and reports close's error: some file systems report a failed write only here.
  int close_checked() {
    const int fd = fd_;
    fd_ = -1;
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

Unexpected failure(int error_number) { return Unexpected{os_error_text(error_number)}; }

// Writes every byte, from `offset` on where one is given, else where the file's position is; 0 or
// the errno of the failed write.
int write_all(int fd, std::string_view content, off_t offset = -1) {
  while (!content.empty()) {
    const ssize_t written = offset < 0 ? ::write(fd, content.data(), content.size())
                                       : ::pwrite(fd, content.data(), content.size(), offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
    if (offset >= 0) offset += written;
  }
  return 0;
}

// The file was opened not to block on a FIFO without a reader; its writes wait as any write would
// (some file systems, FUSE, hand the flag on to them). 0 or the errno.
int make_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ? errno : 0;
}

// A device, a FIFO: written through the descriptor that was examined, whatever takes its name since.
Expected<std::monostate> write_plainly(Fd& fd, std::string_view content) {
  if (const int error = make_blocking(fd.get())) return failure(error);
  if (const int error = write_all(fd.get(), content)) return failure(error);
  if (const int error = fd.close_checked()) return failure(error);
  return std::monostate{};
}

// Overwrites the file open as `fd` where it is, so that it keeps its other names, owner and group.
// Nothing that can run out of room comes after the first old byte changes: the whole new length is
// reserved, and the bytes beyond the old end are written and flushed, before it. Until then a failure
// cuts the file back to its old length, which leaves it as it was.
Expected<std::monostate> overwrite_in_place(int fd, std::string_view content, const FileReplaceCalls& calls) {
  struct stat before {};
  if (::fstat(fd, &before) != 0) return failure(errno);
  const off_t old_size = before.st_size;
  const off_t new_size = static_cast<off_t>(content.size());
  // Only the reservation or the write beyond the old end can have lengthened the file (a failed
  // fallocate may keep part of its growth), and neither past the new length: a file that ends
  // further on has had bytes appended by another writer meanwhile, which are not ours to cut.
  auto restore = [&](int error) {
    struct stat now {};
    if (::fstat(fd, &now) == 0 && now.st_size > old_size && now.st_size <= new_size) {
      (void)!::ftruncate(fd, old_size);
    }
    return failure(error);
  };
  if (const int error = make_blocking(fd)) return failure(error);
  if (new_size > 0) {
    int reserved = 0;
    while ((reserved = calls.fallocate(fd, 0, 0, new_size)) != 0 && errno == EINTR) {
    }
    // Without fallocate, the bytes beyond the old end, written below before any old byte changes,
    // take their blocks instead (and a hole inside the old length stays unreserved).
    if (reserved != 0 && errno != EOPNOTSUPP && errno != ENOSYS) return restore(errno);
  }
  if (new_size > old_size) {
    if (const int error = write_all(fd, content.substr(static_cast<std::size_t>(old_size)), old_size)) {
      return restore(error);
    }
    // A network file system may report a full disk only when the bytes reach it.
    if (::fdatasync(fd) != 0) return restore(errno);
  }
  if (const int error = write_all(fd, content.substr(0, static_cast<std::size_t>(std::min(old_size, new_size))), 0)) {
    return failure(error);
  }
  // Also where the file grew meanwhile (another writer appending): it holds exactly the content.
  struct stat written {};
  if (::fstat(fd, &written) != 0) return failure(errno);
  if (written.st_size != new_size && ::ftruncate(fd, new_size) != 0) return failure(errno);
  if (::fsync(fd) != 0) return failure(errno);
  return std::monostate{};
}

// A name for the new file in the same folder: hidden, recognisable, and short enough for any name.
fs::path temporary_beside(const fs::path& path) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::string base = path.filename().string().substr(0, 180);
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
  return path.parent_path() / ("." + base + "." + suffix + ".tmp");
}

}  // namespace

std::string os_error_text(int error_number) {
  return std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

Expected<std::monostate> replace_file_contents(const fs::path& requested, std::string_view content,
                                               const FileReplaceCalls& calls) {
  // A link is followed, as writing through it would: its target is what gets replaced.
  fs::path path = requested;
  std::error_code ignored;
  if (fs::is_symlink(requested, ignored)) {
    fs::path resolved = fs::weakly_canonical(requested, ignored);
    if (!ignored) path = resolved;
  }

  // The checks that opening the file for writing makes: a folder of that name, a read-only file,
  // a missing folder. O_NONBLOCK keeps a FIFO without a reader from blocking here. The file stays
  // open: where it is overwritten in place, it is the file examined here, whatever takes its name.
  struct stat existing {};
  Fd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  const bool exists = static_cast<bool>(file);
  if (exists) {
    if (::fstat(file.get(), &existing) != 0) return failure(errno);
  } else if (errno != ENOENT) {
    return failure(errno);
  }
  // Devices, FIFOs and the like are written where they are; only a file can be replaced.
  if (exists && !S_ISREG(existing.st_mode)) return write_plainly(file, content);
  // A write past the file-size limit would end the process with SIGXFSZ, whose default is to
  // terminate: such content is refused before any byte is written.
  rlimit size_limit{};
  if (::getrlimit(RLIMIT_FSIZE, &size_limit) == 0 && size_limit.rlim_cur != RLIM_INFINITY &&
      content.size() > size_limit.rlim_cur) {
    return failure(EFBIG);
  }
  auto in_place = [&]() -> Expected<std::monostate> {
    if (auto written = overwrite_in_place(file.get(), content, calls); !written) return written;
    if (const int error = file.close_checked()) return failure(error);
    return std::monostate{};
  };
  // A file with several names stays one file: a new file would take only this name and split the
  // others off.
  if (exists && existing.st_nlink > 1) return in_place();

  fs::path temporary;
  Fd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temporary = temporary_beside(path);
    fd.adopt(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) {
    const int error = errno;
    if (exists && (error == EACCES || error == EPERM || error == EROFS)) return in_place();
    return failure(error);
  }
  auto discard = [&](int error) {
    fd.reset();
    ::unlink(temporary.c_str());
    return failure(error);
  };
  if (exists) {
    // The owner first: fchown clears the set-user-ID and set-group-ID bits that fchmod then restores.
    // A new file that already has the file's owner and group is left alone: some mounts refuse every
    // chown, even to the owner a file has, and the user's own file must still be replaced safely there.
    // A file whose owner or group the new file cannot take (another user's file that we may write,
    // a group we are not in) would change hands by the rename: it is written in place instead.
    struct stat created {};
    if (::fstat(fd.get(), &created) != 0) return discard(errno);
    const bool same_owner = created.st_uid == existing.st_uid && created.st_gid == existing.st_gid;
    if (!same_owner && calls.fchown(fd.get(), existing.st_uid, existing.st_gid) != 0) {
      fd.reset();
      ::unlink(temporary.c_str());
      return in_place();
    }
    if (::fchmod(fd.get(), existing.st_mode & 07777) != 0) return discard(errno);
  }
  if (const int error = write_all(fd.get(), content)) return discard(error);
  if (::fsync(fd.get()) != 0) return discard(errno);
  if (const int error = fd.close_checked()) return discard(error);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return discard(errno);
  return std::monostate{};
}

}  // namespace orvanti::desktop
