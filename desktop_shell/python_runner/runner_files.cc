// Reading and writing the runner's files, and the launch's hand-over to the runner state.
#include "desktop_shell/python_runner/runner_files.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/json/json.h"
#include "common/text/utf8.h"
#include "desktop_shell/host/job_child.h"
#include "desktop_shell/host/unique_fd.h"
#include "desktop_shell/python_runner/path_text.h"
#include "desktop_shell/python_runner/record_reader.h"

#ifndef VELMORA_RUNNER_DOWNLOAD_BASE
#error "VELMORA_RUNNER_DOWNLOAD_BASE must be set by the build"
#endif

namespace orvanti::desktop::python_runner {

// Reads and writes the Python runner's JSON files and works out where runners live and where they
// are downloaded from. The three parsers follow one pattern: read_record_object gives the
// top-level members, and FieldReader first refuses duplicate keys and then pulls out each wanted
// field, so unknown keys are ignored and errors point at a line and column. write_runner_config
// builds the whole text with runner_config_json before touching the disk. It then writes that text
// under a process-wide mutex to one fixed temporary name and renames it into place.
// apply_runner_launch copies the launch's lock target into the shared runtime and always refreshes
// the status, using a config only when it passes is_usable_config.
const std::string_view RUNNER_DOWNLOAD_BASE = VELMORA_RUNNER_DOWNLOAD_BASE;

namespace {

using host::os_error_text;
using host::UniqueFd;

// The tests compare these texts exactly, so changing a word here changes an observable error.
constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";
constexpr std::string_view kNonUtf8PathText = "path contains invalid UTF-8 characters";

// The whole file as UTF-8 text, or the operating system's text for what went wrong.
Expected<std::string> read_text_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from surviving an exec in a child process; UniqueFd closes it
  // on every early return.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Unexpected{os_error_text(errno)};
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    // A read interrupted by a signal is retried instead of being reported as a failure.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Unexpected{os_error_text(errno)};
    // Zero bytes means end of file. A directory opens without error here and fails only in read,
    // which is why reading a directory gives the system's "Is a directory" text.
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  // Validation runs once over the whole text, so a single byte such as 0xFF anywhere fails the
  // read before the parser sees it, and this error carries no position.
  if (!utf8::is_valid(text)) return Unexpected{std::string(kInvalidUtf8Text)};
  return text;
}

// The loop exists because write may accept fewer bytes than asked. With 10 bytes and a first write
// of 6, the view drops 6 and the next call writes the remaining 4; EINTR retries without dropping
// anything.
Expected<std::monostate> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return Unexpected{os_error_text(errno)};
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return std::monostate{};
}

// A string member that may also be null or absent.
Expected<std::optional<std::string>> optional_string(const FieldReader& fields, std::string_view name) {
  // An absent member and an explicit null both give an empty optional, so {"url": null} and {}
  // read the same; any other non-string value gets its error from string_value.
  const RecordMember* member = fields.find(name);
  if (member == nullptr || member->value.is_null()) return std::optional<std::string>();
  auto text = fields.string_value(*member);
  if (!text) return Unexpected{text.error()};
  return std::optional<std::string>(std::move(*text));
}

Expected<std::string> required_string(const FieldReader& fields, std::string_view name) {
  const RecordMember* member = fields.find(name);
  // Only absence is reported here; a present member of the wrong type gets its error from
  // string_value.
  if (member == nullptr) return Unexpected{fields.missing(name)};
  return fields.string_value(*member);
}

// Reads one entry of the lock's targets map. value_offset locates the value, so a non-object entry
// is reported where the value begins, e.g. column 86 for "x" in the tests.
Expected<PythonRunnerTarget> parse_target(std::string_view text, const RecordMember& member) {
  if (!member.value.is_object()) {
    return Unexpected{"invalid type: " + describe_value(member.value) + ", expected struct PythonRunnerTarget" +
                      at_position(text, member.value_offset)};
  }
  // Keys other than triple, runner and sha256 are skipped, so an extra "size" member is accepted.
  const RecordObject object = nested_object(text, member);
  const FieldReader fields(text, object);
  // Duplicates are checked before any field is read, so a repeated runner is refused even when
  // every value is well formed.
  if (auto unique = fields.check_unique({"triple", "runner", "sha256"}); !unique) return Unexpected{unique.error()};
  PythonRunnerTarget target;
  auto triple = required_string(fields, "triple");
  if (!triple) return Unexpected{triple.error()};
  auto runner = required_string(fields, "runner");
  if (!runner) return Unexpected{runner.error()};
  auto sha256 = required_string(fields, "sha256");
  if (!sha256) return Unexpected{sha256.error()};
  return PythonRunnerTarget{std::move(*triple), std::move(*runner), std::move(*sha256)};
}

// A config text: only strings; escapes as the shared JSON layer writes them, other characters raw.
void append_member(std::string& out, std::string_view key, std::string_view value) {
  // A size of 1 means only the opening brace is there, so the first member gets no comma: "{"
  // becomes "{\n  \"source\": ...", and each later member starts with ",\n  ".
  out += out.size() == 1 ? "\n  " : ",\n  ";
  json::append_string_literal(out, key);
  out += ": ";
  json::append_string_literal(out, value);
}

std::string hex_sha256(std::string_view bytes) {
  [[maybe_unused]] static const int sodium_ready = sodium_init();  // thread-safe, once per process
  unsigned char digest[crypto_hash_sha256_BYTES];
  // The digest covers the bytes exactly as given, with no normalisation of case or trailing
  // slashes.
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte becomes two digits, high nibble first: 0xba gives "ba". The 32-byte digest therefore
  // always yields 64 lower-case characters.
  for (unsigned char byte : digest) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
  }
  return out;
}

// A relative runner is never usable, even if it exists relative to the current directory; the
// tests show that a directory at the path is refused too.
bool is_usable_config(const RunnerConfig& config) {
  return config.runner.is_absolute() && is_existing_file(config.runner);
}

}  // namespace

// Only pythonRunner is read and checked for duplicates. Its value is kept as written, so a mode
// like "Sidecar" is accepted.
Expected<ProductRuntime> parse_product_runtime(std::string_view text) {
  auto object = read_record_object(text, "struct ProductRuntime");
  if (!object) return Unexpected{object.error()};
  const FieldReader fields(text, *object);
  if (auto unique = fields.check_unique({"pythonRunner"}); !unique) return Unexpected{unique.error()};
  auto mode = optional_string(fields, "pythonRunner");
  if (!mode) return Unexpected{mode.error()};
  return ProductRuntime{std::move(*mode)};
}

Expected<PythonRunnerLock> parse_runner_lock(std::string_view text) {
  auto object = read_record_object(text, "struct PythonRunnerLock");
  if (!object) return Unexpected{object.error()};
  const FieldReader fields(text, *object);
  // The duplicate check runs before the field loop, so a repeated key is reported ahead of any
  // type error elsewhere in the text.
  if (auto unique = fields.check_unique({"version", "pythonVersion", "pythonBuildStandaloneRelease", "targets"});
      !unique) {
    return Unexpected{unique.error()};
  }
  PythonRunnerLock lock;
  // Fields are read in text order so that the first fault in the file is the one reported.
  for (const RecordMember& member : object->members) {
    // The conditional picks by reference which lock field receives the string, so one branch
    // serves all three string members.
    if (member.key == "version" || member.key == "pythonVersion" || member.key == "pythonBuildStandaloneRelease") {
      auto value = fields.string_value(member);
      if (!value) return Unexpected{value.error()};
      (member.key == "version" ? lock.version
       : member.key == "pythonVersion" ? lock.pythonVersion
                                       : lock.pythonBuildStandaloneRelease) = std::move(*value);
    } else if (member.key == "targets") {
      // An array or scalar for targets is refused at the value's position, column 81 in the tests.
      if (!member.value.is_object()) {
        return Unexpected{"invalid type: " + describe_value(member.value) + ", expected a map" +
                          at_position(text, member.value_offset)};
      }
      // The first bad entry ends the whole parse, so a lock with only some of its targets is never
      // returned.
      for (const RecordMember& entry : nested_object(text, member).members) {
        auto target = parse_target(text, entry);
        if (!target) return Unexpected{target.error()};
        lock.targets.insert_or_assign(entry.key, std::move(*target));  // a repeated key: the later wins
      }
    }
  }
  // Absence is checked last, so a present field of the wrong type is reported before another
  // field's absence. Missing-field errors point at the closing brace, e.g. column 70 for a lock
  // lacking targets.
  for (std::string_view name : {"version", "pythonVersion", "pythonBuildStandaloneRelease", "targets"}) {
    if (fields.find(name) == nullptr) return Unexpected{fields.missing(name)};
  }
  return lock;
}

Expected<RunnerConfig> parse_runner_config(std::string_view text) {
  auto object = read_record_object(text, "struct RunnerConfig");
  if (!object) return Unexpected{object.error()};
  const FieldReader fields(text, *object);
  if (auto unique = fields.check_unique({"source", "url", "path", "runner"}); !unique) return Unexpected{unique.error()};
  // Unlike the lock, fields are read in a fixed order (source, url, path, runner). With several
  // faults, the first in that order is reported, not the first in the text.
  auto source = required_string(fields, "source");
  if (!source) return Unexpected{source.error()};
  auto url = optional_string(fields, "url");
  if (!url) return Unexpected{url.error()};
  auto path = optional_string(fields, "path");
  if (!path) return Unexpected{path.error()};
  auto runner = required_string(fields, "runner");
  if (!runner) return Unexpected{runner.error()};
  RunnerConfig config;
  config.source = std::move(*source);
  config.url = std::move(*url);
  // path stays empty when the member is absent or null; nothing here checks that the paths are
  // absolute or exist.
  if (*path) config.path = std::filesystem::path(**path);
  config.runner = std::filesystem::path(*runner);
  return config;
}

Expected<ProductRuntime> read_product_runtime(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return Unexpected{text.error()};
  return parse_product_runtime(*text);
}

Expected<PythonRunnerLock> read_runner_lock(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return Unexpected{text.error()};
  return parse_runner_lock(*text);
}

std::optional<RunnerConfig> read_runner_config(const std::filesystem::path& user_data_dir) {
  auto text = read_text_file(user_data_dir / kRunnerConfigDir / kRunnerConfigFile);
  // Every failure collapses into nullopt, whether it is a missing file, bad UTF-8 or a parse
  // error, so callers cannot tell a missing config from a broken one.
  if (!text) return std::nullopt;
  auto config = parse_runner_config(*text);
  if (!config) return std::nullopt;
  return std::move(*config);
}

Expected<std::string> runner_config_json(const RunnerConfig& config) {
  const auto valid = [](std::string_view text) { return utf8::is_valid(text); };
  // Both checks run before any output is built, so write_runner_config can refuse a config without
  // touching the existing file. Paths are checked through native(), their own byte string, and a
  // bad byte there gives the path-specific text.
  if ((config.path && !valid(config.path->native())) || !valid(config.runner.native())) {
    return Unexpected{std::string(kNonUtf8PathText)};
  }
  if (!valid(config.source) || (config.url && !valid(*config.url))) {
    return Unexpected{"string contains invalid UTF-8"};
  }
  // Members go out in the order source, url, path, runner, with absent optionals left out. Source
  // "default" with runner "/d/python" gives "{\n  \"source\": \"default\",\n  \"runner\":
  // \"/d/python\"\n}", with no newline at the end.
  std::string out = "{";
  append_member(out, "source", config.source);
  if (config.url) append_member(out, "url", *config.url);
  if (config.path) append_member(out, "path", config.path->native());
  append_member(out, "runner", config.runner.native());
  out += "\n}";
  return out;
}

Expected<std::monostate> write_runner_config(const std::filesystem::path& user_data_dir, const RunnerConfig& config) {
  const std::filesystem::path target = user_data_dir / kRunnerConfigDir / kRunnerConfigFile;
  const std::filesystem::path parent = target.parent_path();
  if (parent.empty()) return Unexpected{"Python runner config has no parent directory"};
  std::error_code error;
  // Every missing level is created, e.g. nested/data/python-runner. If a level is a regular file,
  // the call fails and the system's not-a-directory text is returned.
  std::filesystem::create_directories(parent, error);
  if (error) return Unexpected{os_error_text(error.value())};
  auto text = runner_config_json(config);
  // The text is built before the lock is taken and before any file is opened, so an invalid config
  // leaves both config.json and the temporary file untouched.
  if (!text) return Unexpected{text.error()};

  // Every writer of the process goes through this lock: the temporary file has one fixed name.
  static std::mutex writers;
  std::lock_guard lock(writers);
  // The temporary sits in the target's own directory, so the rename stays within one filesystem.
  const std::filesystem::path temporary = parent / kRunnerConfigTempFile;
  {
    // O_TRUNC discards anything left by an earlier attempt; the 0666 mode is reduced by the
    // process umask.
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return Unexpected{os_error_text(errno)};
    if (auto written = write_all(fd.get(), *text); !written) return written;
    // Flushed before the rename, so a crash right after it cannot leave an empty config.json.
    if (::fsync(fd.get()) != 0) return Unexpected{os_error_text(errno)};
    // release() hands over the descriptor so UniqueFd does not close it a second time, and a
    // failing close is returned instead of ignored.
    if (::close(fd.release()) != 0) return Unexpected{os_error_text(errno)};
  }
  // rename replaces config.json in one step, so readers see either the old text or the new one.
  // After success, the temporary name no longer exists.
  if (::rename(temporary.c_str(), target.c_str()) != 0) return Unexpected{os_error_text(errno)};
  return std::monostate{};
}

// Example with the tests' runtime: release 20250115, Python 3.12.8 and triple
// x86_64-pc-windows-msvc give the base followed by
// "20250115/cpython-3.12.8+20250115-x86_64-pc-windows-msvc-install_only_stripped.tar.gz". No
// separator is added after the base.
std::string default_runner_url(const RunnerRuntime& runtime) {
  std::string url(RUNNER_DOWNLOAD_BASE);
  url += runtime.standalone_release + "/cpython-" + runtime.python_version + "+" + runtime.standalone_release + "-" +
         runtime.triple + "-install_only_stripped.tar.gz";
  return url;
}

// There is one directory per lock version and platform, e.g. "/data/python-runner/3/win32-x64", so
// a new lock version installs beside older ones instead of over them.
std::filesystem::path default_runner_dir(const RunnerRuntime& runtime) {
  return runtime.user_data_dir / kRunnerConfigDir / runtime.lock_version / runtime.platform_key;
}

// Only the first RUNNER_DIR_HASH_CHARS digits are kept. URLs that differ only in case or by a
// trailing slash hash differently and get separate directories.
std::filesystem::path custom_runner_dir(const RunnerRuntime& runtime, std::string_view url) {
  return runtime.user_data_dir / kRunnerConfigDir / ("custom-" + hex_sha256(url).substr(0, RUNNER_DIR_HASH_CHARS));
}

std::optional<std::filesystem::path> installed_default_runner(const std::filesystem::path& user_data_dir,
                                                              std::string_view lock_version,
                                                              std::string_view platform_key,
                                                              const PythonRunnerTarget& target) {
  // This is the same directory as default_runner_dir with the target's relative runner path
  // appended, e.g. python/python.exe.
  std::filesystem::path runner = user_data_dir / kRunnerConfigDir / lock_version / platform_key / target.runner;
  if (!is_existing_file(runner)) return std::nullopt;
  return runner;
}

std::optional<std::filesystem::path> installed_configured_runner(const std::filesystem::path& user_data_dir) {
  // The config's source is not consulted; any config whose runner passes is_usable_config counts.
  auto config = read_runner_config(user_data_dir);
  if (!config || !is_usable_config(*config)) return std::nullopt;
  return config->runner;
}

void apply_runner_launch(PythonRunnerState& state, const RunnerLaunch& launch,
                         const std::optional<RunnerConfig>& config_read) {
  // A config naming a relative or vanished runner is treated exactly as if none had been read.
  std::optional<RunnerConfig> config;
  if (config_read && is_usable_config(*config_read)) config = config_read;

  // Unless both the resource directory and a lock holding this platform's key are present, the
  // stored runtime is left as it was, not reset.
  if (launch.resource_dir && launch.lock) {
    const auto target = launch.lock->targets.find(launch.platform_key);
    if (target != launch.lock->targets.end()) {
      RunnerRuntime runtime;
      runtime.user_data_dir = launch.user_data_dir;
      runtime.node_executable = launch.node_executable;
      runtime.resource_dir = *launch.resource_dir;
      runtime.lock_version = launch.lock->version;
      runtime.python_version = launch.lock->pythonVersion;
      runtime.standalone_release = launch.lock->pythonBuildStandaloneRelease;
      // The whole targets map is copied, not just this platform's entry.
      runtime.targets = launch.lock->targets;
      runtime.platform_key = launch.platform_key;
      runtime.triple = target->second.triple;
      runtime.sha256 = target->second.sha256;
      runtime.runner = target->second.runner;
      runtime.download_supported = launch.download_supported;
      // runtime is moved into the held slot, so it must not be used after this call.
      state.runtime().update([&](std::optional<RunnerRuntime>& held) { held = std::move(runtime); });
    }
  }

  // The status is rewritten on every call, even when no runtime was stored. With no usable config,
  // source becomes "default", the URL is cleared, and configured_runner mirrors
  // launch.active_runner, which may itself be empty.
  state.status().update([&](RunnerStatus& status) {
    status.source = config ? config->source : "default";
    status.configured_url = config ? config->url : std::nullopt;
    status.configured_runner = config ? std::optional<std::filesystem::path>(config->runner) : launch.active_runner;
    status.active_runner = launch.active_runner;
  });
}

void install_runner_runtime(App& app, const RunnerLaunch& launch) {
  auto state = app.state().try_get<PythonRunnerState>();
  // A null result means no PythonRunnerState is registered; config.json is then not read at all.
  if (!state) return;
  const std::optional<RunnerConfig> config = read_runner_config(launch.user_data_dir);
  apply_runner_launch(*state, launch, config);
}

}  // namespace orvanti::desktop::python_runner
