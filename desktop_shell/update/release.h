// The release record and the endpoint template: placeholder substitution, and the reader of the
// release JSON that decides whether an update exists. Pure, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "desktop_shell/update/semver.h"

namespace orvanti::desktop::update {

// The platform whose packages this updater asks for, as it names itself to the release server
// (running_update_target() in updater.h gives this system's).
struct UpdateTarget {
  std::string target;
  std::string arch;
  std::string bundle_type;
};

// The updater's record of a found update.
struct UpdateRecord {
  std::string version;    // the published version text
  std::string url;        // where the package lies (https)
  std::string signature;  // Base64 of the package's minisign signature file
};

// Replaces {{current_version}} (percent-encoded), {{target}}, {{arch}} and {{bundle_type}}, each
// both as written and in its percent-encoded form ("%7B%7Btarget%7D%7D").
std::string resolve_endpoint(std::string_view endpoint, const SemVer& current, const UpdateTarget& platform);

// Reads a release JSON text: {"version": "X.Y.Z", "platforms": {"<target>-<arch>": {"url": ...,
// "signature": ...}}, ...}. Absent when the published version is not newer than `current`; the
// platform entry is required only when it is. Unknown keys are ignored.
Expected<std::optional<UpdateRecord>> read_release(std::string_view text, const SemVer& current,
                                                   const UpdateTarget& platform);

}  // namespace orvanti::desktop::update
