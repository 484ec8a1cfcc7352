// The HTTPS updater on the fetcher, minisign verification and the job layer's processes.
#include "desktop_shell/update/updater.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "desktop_shell/host/job_child.h"
#include "desktop_shell/update/minisign.h"

namespace orvanti::desktop::update {
namespace {

class HttpsUpdater final : public Updater {
 public:
  HttpsUpdater(UpdaterConfig config, std::shared_ptr<HttpFetcher> fetcher)
      : config_(std::move(config)), fetcher_(std::move(fetcher)) {}

  // Endpoints are tried in order; the first one that fetches decides the result, even when
  // read_release then fails or finds no release. Only when every fetch fails are all their errors
  // returned, joined by "; ".
  Expected<std::optional<UpdateRecord>> check() override {
    std::string failures;
    for (const std::string& endpoint : config_.endpoints) {
      const std::string url = resolve_endpoint(endpoint, config_.current_version, config_.platform);
      std::string body;
      auto fetched = fetcher_->get(url, config_.max_release_bytes, config_.release_deadline,
                                   [&body](std::string_view chunk, std::optional<std::uint64_t>) {
                                     body.append(chunk);
                                     return std::optional<std::string>();
                                   });
      if (!fetched) {
        failures += (failures.empty() ? "" : "; ") + fetched.error();
        continue;
      }
      return read_release(body, config_.current_version, config_.platform);
    }
    return Unexpected{failures};
  }

  // The whole package is held in memory, capped by max_package_bytes, and each chunk's size and
  // the announced total go to `progress`. Bytes are returned only after the key, the Base64
  // signature file and the signature all parse and verify over the full package.
  Expected<Bytes> download(const UpdateRecord& update, const DownloadProgress& progress) override {
    Bytes package;
    auto fetched = fetcher_->get(update.url, config_.max_package_bytes, config_.package_deadline,
                                 [&](std::string_view chunk, std::optional<std::uint64_t> total) {
                                   package.insert(package.end(), chunk.begin(), chunk.end());
                                   if (progress) progress(chunk.size(), total);
                                   return std::optional<std::string>();
                                 });
    if (!fetched) return Unexpected{fetched.error()};
    auto key = parse_public_key_base64(config_.pubkey);
    if (!key) return Unexpected{"the built-in public key cannot be read: " + key.error()};
    auto signature_file = decode_base64(update.signature);
    if (!signature_file) return Unexpected{"the release's signature is not Base64: " + signature_file.error()};
    auto signature = parse_signature_file(*signature_file);
    if (!signature) return Unexpected{"the release's signature cannot be read: " + signature.error()};
    const std::string_view message(reinterpret_cast<const char*>(package.data()), package.size());
    if (auto verified = verify_minisign(*key, *signature, message); !verified) {
      return Unexpected{"signature verification failed: " + verified.error()};
    }
    return package;
  }

  // The record is not used; the verified bytes alone are run.
  VoidResult install(const UpdateRecord&, const Bytes& package) override {
    return run_installer(package, config_.temp_root);
  }

 private:
  UpdaterConfig config_;
  std::shared_ptr<HttpFetcher> fetcher_;
};

// A relative or empty TMPDIR is ignored in favour of /tmp.
std::filesystem::path default_temp_root() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && tmp[0] == '/' ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
}

VoidResult write_exclusive(const std::filesystem::path& path, const Bytes& bytes) {
  // O_EXCL fails if the name already exists and O_NOFOLLOW refuses a symlink there; mode 0700 lets
  // the owner run the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return Unexpected{"cannot create the installer file: " + host::os_error_text(errno)};
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      // errno is saved before close, which may change it.
      const int error = errno;
      ::close(fd);
      return Unexpected{"cannot write the installer file: " + host::os_error_text(error)};
    }
    written += static_cast<std::size_t>(count);
  }
  // A failing close is reported too, since written data may only then turn out not to have been
  // stored.
  if (::close(fd) != 0) return Unexpected{"cannot write the installer file: " + host::os_error_text(errno)};
  return ok();
}

// Removes the private folder on every way out.
struct FolderGuard {
  std::filesystem::path path;
  // The error_code form keeps the destructor from throwing; removal errors are ignored.
  ~FolderGuard() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

// The architecture is fixed at compile time for the two named targets and read from uname
// otherwise.
UpdateTarget running_update_target() {
  UpdateTarget target{"linux", "", "appimage"};
#if defined(__x86_64__)
  target.arch = "x86_64";
#elif defined(__aarch64__)
  target.arch = "aarch64";
#else
  utsname system{};
  target.arch = ::uname(&system) == 0 ? system.machine : "unknown";
#endif
  return target;
}

Expected<std::shared_ptr<Updater>> make_https_updater(UpdaterConfig config, std::shared_ptr<HttpFetcher> fetcher) {
  if (config.endpoints.empty()) return Unexpected{"no update endpoint is configured"};
  for (const std::string& endpoint : config.endpoints) {
    if (!endpoint.starts_with("https://")) {
      return Unexpected{"the update endpoint is not an https address: " + endpoint};
    }
  }
  return std::shared_ptr<Updater>(std::make_shared<HttpsUpdater>(std::move(config), std::move(fetcher)));
}

VoidResult run_installer(const Bytes& package, const std::filesystem::path& temp_root) {
  const std::filesystem::path root = temp_root.empty() ? default_temp_root() : temp_root;
  // mkdtemp replaces the trailing XXXXXX in place, so the string must be writable, as data() is.
  std::string pattern = (root / "velmora-update-XXXXXX").string();
  // mkdtemp creates the folder with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Unexpected{"cannot create a private folder for the installer: " + host::os_error_text(errno)};
  }
  // From here on every return, including after the installer has run, removes the folder and the
  // installer in it.
  FolderGuard folder{pattern};
  const std::filesystem::path installer = folder.path / "installer";
  if (auto written = write_exclusive(installer, package); !written) return written;

  std::error_code exe_error;
  // The installer gets the running program's path as its only argument; if the link cannot be
  // read, that argument is empty.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", exe_error);
  host::ChildCommand command;
  command.program = installer.string();
  command.args = {self.string()};
  command.stdin_mode = host::Stdio::kNull;
  auto child = host::spawn_in_job(command, /*kill_on_close=*/false);
  if (!child) return Unexpected{"cannot start the installer: " + child.error()};
  // This blocks until the installer ends; a non-zero exit status is reported as a failure.
  auto status = host::wait_job(*child);
  if (!status) return Unexpected{"cannot wait for the installer: " + status.error()};
  if (*status != 0) return Unexpected{"the installer ended with status " + std::to_string(*status)};
  return ok();
}

}  // namespace orvanti::desktop::update
