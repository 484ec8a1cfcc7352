// The application updater: looks up the release for this platform, downloads and verifies its
// package, and runs its installer. `Updater` is what the update controller relies on (a fake in
// the controller's tests); `make_https_updater` is the real one. Each call may block on the
// network or on the installer; calls may come from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.h"
#include "desktop_shell/app.h"
#include "desktop_shell/update/http_fetch.h"
#include "desktop_shell/update/release.h"
#include "desktop_shell/update/semver.h"

namespace orvanti::desktop::update {

using Bytes = std::vector<std::uint8_t>;
// Called for every chunk received, with its length and the announced total length, if any.
using DownloadProgress = std::function<void(std::uint64_t chunk_length, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  virtual ~Updater() = default;
  // No update (the release is not newer than the running version), the update, or an error text.
  virtual Expected<std::optional<UpdateRecord>> check() = 0;
  // The package, returned only after its signature verified with the configured key.
  virtual Expected<Bytes> download(const UpdateRecord& update, const DownloadProgress& progress) = 0;
  // Runs the package's installer and reports how it ended.
  virtual VoidResult install(const UpdateRecord& update, const Bytes& package) = 0;
};

// How the update controller obtains its updater for a check pass; `cancel` turns true when the
// application ends, and running transfers then stop.
using UpdaterFactory =
    std::function<Expected<std::shared_ptr<Updater>>(std::shared_ptr<const std::atomic<bool>> cancel)>;

// This system's platform as the release server names it: "linux", the architecture of this build
// ("x86_64", "aarch64"; another machine by the name uname gives it), and "appimage", the kind of
// package whose single executable file the installer step runs.
UpdateTarget running_update_target();

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // URL templates, tried in order
  std::string pubkey;                  // Base64 of the minisign public-key file
  SemVer current_version;
  UpdateTarget platform = running_update_target();
  // Parent of the private folder the installer is written to; empty: $TMPDIR, else /tmp.
  std::filesystem::path temp_root;
  std::uint64_t max_release_bytes = 1 << 20;
  // The package is held in memory until it is installed.
  std::uint64_t max_package_bytes = std::uint64_t{1} << 30;
  // The release record is small: two minutes in all, however it trickles.
  TransferDeadline release_deadline{std::chrono::minutes(2), 0};
  // The package: two minutes plus one second per 16 KiB received, that is at least 128 kbit/s on
  // average after the first two minutes; a 100 MiB package may take up to 1 h 49 min.
  TransferDeadline package_deadline{std::chrono::minutes(2), 16 * 1024};
};

// Fails when there is no endpoint or an endpoint is not https. A public key that cannot be read
// fails every download, not the set-up.
Expected<std::shared_ptr<Updater>> make_https_updater(UpdaterConfig config, std::shared_ptr<HttpFetcher> fetcher);

// Installing: the package is written, created exclusively with mode 0700, into a fresh folder of
// mode 0700 under the temporary root, run with the running program's path as its one argument and
// waited for; the folder is removed afterwards. Exit status 0 is success.
VoidResult run_installer(const Bytes& package, const std::filesystem::path& temp_root);

}  // namespace orvanti::desktop::update
