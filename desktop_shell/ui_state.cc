// Zoom and window state: quantisation, applying and saving the zoom, and its restore at start.
#include "desktop_shell/ui_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <system_error>

#include "common/text/utf8.h"

namespace orvanti::desktop {
namespace {

// Items are enabled while a step in their direction can still change the zoom.
constexpr double kZoomInLimit = 1.999999999;
// This limit sits just above 0.8, so a zoom of exactly 0.8 disables zoom out while 0.9 keeps it
// enabled; kZoomInLimit does the same just below 2.0.
constexpr double kZoomOutLimit = 0.800000001;
// A stored zoom this close to the grid is kept as it is written.
constexpr double kGridTolerance = 1e-9;

// Formats an errno value as its system message followed by the number, as in "... (os error 2)".
std::string os_error(int error) { return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")"; }

// Rounds half away from zero and converts with saturation; not-a-number gives 0.
std::int64_t round_saturating(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  // 2^63 is exactly representable; everything at or beyond it saturates.
  if (rounded >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // -2^63 is itself the int64 minimum and converts exactly, so only values below it saturate.
  if (rounded < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

// Keys sorted by their bytes at every level, as the file is written.
json::Value sorted(const json::Value& value) {
  if (value.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& element : value) out.push_back(sorted(element));
    return out;
  }
  if (!value.is_object()) return value;
  // Collecting the keys in a std::map orders them by std::string comparison, so the written file
  // does not depend on the object's own key order.
  std::map<std::string, const json::Value*> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys[it.key()] = &it.value();
  json::Value out = json::Value::object();
  for (const auto& [key, element] : keys) out[key] = sorted(*element);
  return out;
}

// The number as written in a message: integers as integers, others in their shortest form.
std::string number_text(const json::Value& number) {
  // Integers are checked first, so a stored zoom of 3 appears in the range message as "3".
  if (number.is_number_unsigned()) return std::to_string(number.get<std::uint64_t>());
  if (number.is_number_integer()) return std::to_string(number.get<std::int64_t>());
  std::string out;
  json::append_double(out, number.get<double>());
  return out;
}

// Replaces the file with `text` through a temporary file beside it, so that a reader never sees
// half a file and a failed write leaves the old one.
Expected<std::monostate> replace_file(const std::filesystem::path& path, const std::string& text) {
  // A name of its own per write (the menu and the start-up thread may save at once); created like
  // any file the user writes (mode 0666 less the umask), never over an existing one.
  static std::atomic<unsigned> serial{0};
  std::string temp;
  int fd = -1;
  // Up to 16 names are tried. Only EEXIST moves on to the next serial; any other open failure is
  // returned at once.
  for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
    temp = path.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return Unexpected{os_error(errno)};
  }
  // All 16 candidate names already existed.
  if (fd < 0) return Unexpected{os_error(EEXIST)};
  size_t written = 0;
  int error = 0;
  while (written < text.size()) {
    // write may store fewer bytes than asked, so the loop continues from `written` until
    // everything is out, and retries writes interrupted by a signal.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    written += static_cast<size_t>(n);
  }
  // close can report a deferred write error, so its failure counts unless an earlier error is
  // already recorded.
  if (::close(fd) != 0 && error == 0) error = errno;
  // Renaming within one folder replaces the target in a single step, which is why the temporary
  // file sits beside it. The rename runs only if writing and closing succeeded.
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  // On any failure the temporary file is removed and the old file stays as it was.
  if (error != 0) {
    ::unlink(temp.c_str());
    return Unexpected{os_error(error)};
  }
  return std::monostate{};
}

// Sets "zoom" in window-state.json and keeps every other key.
Expected<std::monostate> save_zoom(const std::filesystem::path& path, double zoom) {
  // The current file is read first so that its other keys survive; an unreadable file makes
  // updated_window_state refuse, and nothing is written.
  auto text = updated_window_state(read_window_state(path), zoom);
  if (!text) return Unexpected{text.error()};
  const std::filesystem::path parent = path.parent_path();
  // A bare file name has an empty parent, for which no folder is created.
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return Unexpected{os_error(error.value())};
  }
  return replace_file(path, *text);
}

void set_enabled(const std::shared_ptr<MenuEntry>& entry, bool enabled) {
  // A menu item that was never built is skipped, and a failure to change an item is ignored.
  if (entry) (void)entry->set_enabled(enabled);
}

void step_zoom(App& app, double fallback, double step) {
  // Without a registered UiState the step does nothing.
  auto state = app.state().try_get<UiState>();
  if (!state) return;
  const double current = state->zoom();
  // Stepping starts from the grid: a current 1.23 quantizes to 1.2 first. The sum is quantized
  // again, which clamps it into 0.8..2.0. A non-finite zoom jumps to the fallback instead.
  const double next = std::isfinite(current) ? quantize_zoom(current) + step : fallback;
  (void)apply_zoom(app, *state, quantize_zoom(next), true, true);
}

}  // namespace

double quantize_zoom(double x) {
  if (!std::isfinite(x)) return ZOOM_DEFAULT;
  const std::int64_t hundredths = round_saturating(x * 100.0);
  std::int64_t tenths = round_saturating(static_cast<double>(hundredths) / 10.0);
  // Clamping in whole tenths keeps the ends exactly 0.8 and 2.0; an input of 0.5 gives 5 tenths,
  // which is raised to 8.
  if (tenths < 8) tenths = 8;
  if (tenths > 20) tenths = 20;
  return static_cast<double>(tenths) / 10.0;
}

// Writes sorted keys with two-space indentation and a trailing newline.
std::string window_state_text(const json::Value& object) { return sorted(object).dump(2) + "\n"; }

Expected<std::string> updated_window_state(const WindowStateRead& file, double zoom) {
  // Rewriting a file that exists but could not be read would lose the keys it holds.
  if (file.kind == WindowStateRead::Kind::unreadable) {
    return Unexpected{"could not read it, so it is left unchanged: " + file.content};
  }
  // When the contents are missing, not UTF-8, not JSON or not an object, saving starts from an
  // empty object, so only "zoom" is kept.
  json::Value object = json::Value::object();
  if (file.kind == WindowStateRead::Kind::text) {
    auto parsed = json::parse(file.content);
    if (parsed && parsed->is_object()) object = std::move(*parsed);
  }
  object["zoom"] = zoom;
  // A serialisation exception becomes an error result rather than propagating to the caller.
  try {
    return window_state_text(object);
  } catch (const std::exception& error) {
    return Unexpected{error.what()};
  }
}

WindowStateRead read_window_state(const std::filesystem::path& path) {
  // A missing file is a normal first start. Any other open error marks the file unreadable so that
  // it will not be overwritten.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return {WindowStateRead::Kind::missing, {}};
    return {WindowStateRead::Kind::unreadable, os_error(error)};
  }
  std::string content;
  char buffer[8192];
  // Reads to end of file in 8 KiB chunks and retries reads interrupted by a signal.
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return {WindowStateRead::Kind::unreadable, os_error(error)};
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // Contents that are not valid UTF-8 are reported as not_text. Restore then uses the default
  // zoom, and a later save replaces the file.
  if (!utf8::is_valid(content)) return {WindowStateRead::Kind::not_text, "stream did not contain valid UTF-8"};
  return {WindowStateRead::Kind::text, std::move(content)};
}

// The result holds the zoom, whether to persist it, and an optional warning. A default result is
// returned when the file or its "zoom" key is missing.
RestoredZoom decide_restored_zoom(const WindowStateRead& file) {
  switch (file.kind) {
    case WindowStateRead::Kind::missing:
      return {};
    case WindowStateRead::Kind::unreadable:
    case WindowStateRead::Kind::not_text:
      // Persist is false here, so a file that could not be read is not rewritten at start.
      return {ZOOM_DEFAULT, false, "could not read window-state.json: " + file.content};
    case WindowStateRead::Kind::text:
      break;
  }
  auto parsed = json::parse(file.content);
  if (!parsed) return {ZOOM_DEFAULT, false, "window-state.json is not JSON: " + parsed.error()};
  if (!parsed->is_object()) return {ZOOM_DEFAULT, false, "window-state.json is not an object"};
  const json::Value* zoom = json::find(*parsed, "zoom");
  if (zoom == nullptr) return {};
  // A zoom that is present but invalid is replaced by the default and written back, with a
  // message; for example, "zoom": "big".
  if (!zoom->is_number()) return {ZOOM_DEFAULT, true, "zoom is not a number (" + json::write_compact(*zoom) + ")"};
  const double value = zoom->get<double>();
  if (value < ZOOM_MIN || value > ZOOM_MAX) {
    return {ZOOM_DEFAULT, true, "zoom " + number_text(*zoom) + " is outside 0.8..=2.0"};
  }
  const double quantized = quantize_zoom(value);
  // A stored 1.25 restores as 1.3 and is written back. A stored 1.2 is within kGridTolerance, so
  // persist stays false.
  return {quantized, std::fabs(quantized - value) > kGridTolerance, std::nullopt};
}

Expected<double> apply_zoom(App& app, UiState& state, double requested, bool persist, bool notify) {
  const double zoom = quantize_zoom(requested);
  // Without a main window the zoom is still recorded. A failing set_zoom returns before the state,
  // the menus or the file change.
  if (auto window = app.get_window("main")) {
    auto done = window->set_zoom(zoom);
    if (!done) return Unexpected{"set_zoom failed: " + done.error()};
  }
  state.set_zoom(zoom);
  set_enabled(state.menu.zoom_in, zoom < kZoomInLimit);
  set_enabled(state.menu.zoom_in_plus, zoom < kZoomInLimit);
  set_enabled(state.menu.zoom_out, zoom > kZoomOutLimit);
  // A failed save is only logged; the zoom still counts as applied and is returned.
  if (persist) {
    if (auto saved = save_zoom(state.window_state_path, zoom); !saved) {
      std::fprintf(stderr, "[zoom] failed to write window-state.json: %s\n", saved.error().c_str());
    }
  }
  if (notify) app.emit_all("ui:zoom-changed", json::Value::object({{"scale", zoom}}));
  return zoom;
}

Expected<std::monostate> init_ui_state(App& app, const std::string& data_dir_name, LocalizedMenu menu) {
  // A non-empty VELMORA_USER_DATA_DIR lets start-up proceed when the home directory is unknown.
  // Otherwise an empty home is an error.
  const char* override_dir = std::getenv("VELMORA_USER_DATA_DIR");
  std::optional<std::string> override_text;
  if (override_dir != nullptr) override_text = override_dir;
  const std::filesystem::path home = app.home_dir();
  if ((!override_text || override_text->empty()) && home.empty()) return Unexpected{"unknown path"};
  ProductIdentity identity;
  identity.data_dir_name = data_dir_name;
  const std::filesystem::path dir = user_data_dir(identity, override_text, home);
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return Unexpected{os_error(error.value())};
  // manage refuses a second UiState, so a second call returns an error.
  if (!app.state().manage(std::make_shared<UiState>(dir / kWindowStateFile, std::move(menu)))) {
    return Unexpected{"the UI state is registered already"};
  }
  return std::monostate{};
}

void restore_zoom(App& app) {
  auto state = app.state().try_get<UiState>();
  if (!state) return;
  // Restoring never emits ui:zoom-changed, because notify is false, and writes the file only when
  // the decision asks for it.
  const RestoredZoom decided = decide_restored_zoom(read_window_state(state->window_state_path));
  if (decided.message) std::fprintf(stderr, "[zoom] %s; using 100%%\n", decided.message->c_str());
  (void)apply_zoom(app, *state, decided.zoom, decided.persist, false);
}

double ui_get_zoom(App& app) {
  auto state = app.state().try_get<UiState>();
  return state ? state->zoom() : ZOOM_DEFAULT;
}

// Non-finite scales are logged and ignored, and the current zoom is returned. If applying fails,
// the previous zoom stays and is returned.
double ui_set_zoom(App& app, double scale) {
  if (!std::isfinite(scale)) {
    std::fprintf(stderr, "[zoom] ignoring non-numeric zoom\n");
    return ui_get_zoom(app);
  }
  auto state = app.state().try_get<UiState>();
  if (!state) return ZOOM_DEFAULT;
  auto applied = apply_zoom(app, *state, scale, true, true);
  if (applied) return *applied;
  std::fprintf(stderr, "[zoom] %s\n", applied.error().c_str());
  return state->zoom();
}

// The fallbacks 1.1 and 0.9 are used only when the current zoom is not finite.
void zoom_in(App& app) { step_zoom(app, 1.1, ZOOM_STEP); }
void zoom_out(App& app) { step_zoom(app, 0.9, -ZOOM_STEP); }

}  // namespace orvanti::desktop
