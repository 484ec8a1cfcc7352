// The shell's UI state: the zoom of the window "main" (quantised, applied, stepped, saved in
// window-state.json and restored at start) and the menu entries that follow the locale.
// ui_set_zoom, ui_get_zoom, zoom_in, zoom_out: main thread; restore_zoom: the start-up thread;
// apply_zoom: either. The zoom's mutex is never held across the web-view call or the file work.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "common/expected.h"
#include "common/json/json.h"
#include "desktop_shell/app.h"
#include "desktop_shell/menu.h"

namespace orvanti::desktop {

inline constexpr double ZOOM_MIN = 0.8;
inline constexpr double ZOOM_MAX = 2.0;
inline constexpr double ZOOM_STEP = 0.1;
inline constexpr double ZOOM_DEFAULT = 1.0;
inline constexpr const char* kWindowStateFile = "window-state.json";

class UiState {
 public:
  UiState(std::filesystem::path path, LocalizedMenu entries)
      : window_state_path(std::move(path)), menu(std::move(entries)) {}

  double zoom() const {
    std::lock_guard lock(zoom_mutex_);
    return zoom_;
  }
  void set_zoom(double value) {
    std::lock_guard lock(zoom_mutex_);
    zoom_ = value;
  }

  const std::filesystem::path window_state_path;
  const LocalizedMenu menu;

 private:
  mutable std::mutex zoom_mutex_;
  double zoom_ = ZOOM_DEFAULT;  // guarded by zoom_mutex_
};

// Rounds to the 0.1 grid in two steps (hundredths, then tenths, halves away from zero) and clamps
// to 0.8..=2.0; a value that is not finite gives 1.0.
double quantize_zoom(double x);

// Quantises, sets the zoom of "main" (if it exists), stores it, enables or disables the zoom items
// and, as asked, saves it to window-state.json and sends "ui:zoom-changed". Fails only when the web
// view refuses the zoom ("set_zoom failed: ..."); nothing is changed then.
Expected<double> apply_zoom(App& app, UiState& state, double requested, bool persist, bool notify);

// Registers UiState for the user data directory (VELMORA_USER_DATA_DIR, else home/data_dir_name),
// which it creates. Does not read the file.
Expected<std::monostate> init_ui_state(App& app, const std::string& data_dir_name, LocalizedMenu menu);

// What restore_zoom makes of the file's content.
struct RestoredZoom {
  double zoom = ZOOM_DEFAULT;
  bool persist = false;
  std::optional<std::string> message;  // the part inside "[zoom] {}; using 100%"
  bool operator==(const RestoredZoom&) const = default;
};

// The outcome of reading window-state.json as text. A file that is not UTF-8 is as unreadable as
// text to the restore, but unlike an unreadable file it holds nothing worth keeping at a save.
struct WindowStateRead {
  enum class Kind { text, missing, unreadable, not_text } kind = Kind::missing;
  std::string content;  // the text, or the error text when unreadable or not text
};
WindowStateRead read_window_state(const std::filesystem::path& path);

// The decision table of restore_zoom. Pure.
RestoredZoom decide_restored_zoom(const WindowStateRead& file);

// Applies the zoom the file holds (without an event), after "main" has been created.
void restore_zoom(App& app);

// Command bodies and the View menu's steps.
double ui_set_zoom(App& app, double scale);
double ui_get_zoom(App& app);
void zoom_in(App& app);
void zoom_out(App& app);

// The file's next text with "zoom" set and every other key of an object kept. A file that is
// missing, not text, not JSON or not an object starts from an empty object; one that exists but
// cannot be read is refused, so that a save never drops keys it could not see.
Expected<std::string> updated_window_state(const WindowStateRead& file, double zoom);

// The text of window-state.json for `object`: two-space indentation, keys sorted, a final line feed.
std::string window_state_text(const json::Value& object);

}  // namespace orvanti::desktop
