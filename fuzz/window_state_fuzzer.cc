// Fuzzes the reader and writer of window-state.json. Properties:
// - the file reads as text exactly when it is well-formed UTF-8, and then as its own bytes;
// - the restore follows its table for any content: the zoom is always a step of the 0.1 grid in
//   0.8..=2.0, saved only when the file holds a zoom to correct, with the documented message;
// - a save is refused only for a file that could not be read; what it writes is an object with
//   the zoom and, when the file held an object, every other key of it with its value, keys sorted
//   at every level, indented by two spaces and ending in a line feed; it restores that zoom
//   without a message or a save, and saving the same zoom over it writes the same text.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/json/json.h"
#include "desktop_shell/ui_state.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace orvanti::desktop;
using orvanti::fuzz::fail;
namespace json = orvanti::json;
using Kind = WindowStateRead::Kind;

// The grid written out, so that the check does not lean on quantize_zoom's arithmetic.
constexpr double kGrid[] = {0.8, 0.9, 1.0, 1.1, 1.2, 1.3, 1.4, 1.5, 1.6, 1.7, 1.8, 1.9, 2.0};

bool on_grid(double z) {
  for (double g : kGrid) {
    if (z == g) return true;
  }
  return false;
}

// A private folder for the file, made once and removed when the run ends normally.
const std::filesystem::path& state_file() {
  static const std::filesystem::path path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "window-state-fuzz-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    return std::filesystem::path(dir) / kWindowStateFile;
  }();
  return path;
}

void remove_state_folder() {
  std::error_code ignored;
  std::filesystem::remove_all(state_file().parent_path(), ignored);
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fclose(file) != 0) {
    std::abort();
  }
}

// Equal as JSON values, object keys in any order, number kinds and the sign of zero kept.
bool same_value(const json::Value& a, const json::Value& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const json::Value* other = json::find(b, it.key());
      if (other == nullptr || !same_value(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_number_float()) {
    const double x = a.get<double>(), y = b.get<double>();
    return x == y && std::signbit(x) == std::signbit(y);
  }
  return a == b;
}

bool keys_sorted(const json::Value& value) {
  if (value.is_array()) {
    for (const auto& element : value) {
      if (!keys_sorted(element)) return false;
    }
  }
  if (!value.is_object()) return true;
  const std::string* previous = nullptr;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (previous != nullptr && !(*previous < it.key())) return false;
    if (!keys_sorted(it.value())) return false;
    previous = &it.key();
  }
  return true;
}

// The restore's table, written from its rows.
RestoredZoom expected_restore(const WindowStateRead& file) {
  if (file.kind == Kind::missing) return {};
  if (file.kind != Kind::text) return {1.0, false, "could not read window-state.json: " + file.content};
  const auto value = json::parse(file.content);
  if (!value) return {1.0, false, "window-state.json is not JSON: " + value.error()};
  if (!value->is_object()) return {1.0, false, "window-state.json is not an object"};
  const json::Value* zoom = json::find(*value, "zoom");
  if (zoom == nullptr) return {};
  if (!zoom->is_number()) return {1.0, true, "zoom is not a number (" + json::write_compact(*zoom) + ")"};
  const double v = zoom->get<double>();
  if (v < 0.8 || v > 2.0) return {1.0, true, "zoom {} is outside 0.8..=2.0"};  // the number is checked apart
  // Rounded to hundredths, then those to tenths, halves upwards (every value here is positive).
  const long long hundredths = std::llround(v * 100.0);
  const long long tenths = std::clamp((hundredths + 5) / 10, 8LL, 20LL);
  const double z = kGrid[tenths - 8];
  return {z, std::fabs(z - v) > 1e-9, std::nullopt};
}

// The number in an out-of-range message: integers as their digits, others a text that reads back.
bool names_the_number(std::string_view message, const json::Value& zoom) {
  constexpr std::string_view head = "zoom ", tail = " is outside 0.8..=2.0";
  if (!message.starts_with(head) || !message.ends_with(tail)) return false;
  const std::string number(message.substr(head.size(), message.size() - head.size() - tail.size()));
  if (zoom.is_number_unsigned()) return number == std::to_string(zoom.get<std::uint64_t>());
  if (zoom.is_number_integer()) return number == std::to_string(zoom.get<std::int64_t>());
  char* end = nullptr;
  const double read = std::strtod(number.c_str(), &end);
  return !number.empty() && *end == '\0' && read == zoom.get<double>() &&
         number.find_first_not_of("0123456789.e-+") == std::string::npos;
}

void check_restore(const WindowStateRead& file, std::string_view input) {
  const RestoredZoom got = decide_restored_zoom(file);
  if (!on_grid(got.zoom)) fail("restored zoom is off the grid", input);
  RestoredZoom want = expected_restore(file);
  if (want.message && *want.message == "zoom {} is outside 0.8..=2.0") {
    const json::Value object = *json::parse(file.content);
    if (!got.message || !names_the_number(*got.message, *json::find(object, "zoom"))) {
      fail("out-of-range message does not name the number", input, got.message.value_or("(none)"));
    }
    want.message = got.message;
  }
  if (!(got == want)) fail("restore differs from its table", input, got.message.value_or(want.message.value_or("")));
}

void check_save(const WindowStateRead& file, double zoom, std::string_view input) {
  const auto written = updated_window_state(file, zoom);
  if (file.kind == Kind::unreadable) {
    if (written) fail("a file that could not be read was overwritten", input);
    return;
  }
  if (!written) fail("save refused", input, written.error());
  const std::string& text = *written;
  const auto value = json::parse(text);
  if (!value || !value->is_object()) fail("written text is not an object", input, text);
  if (!text.ends_with("}\n") || !text.starts_with("{\n  \"")) fail("written text is not laid out", input, text);
  if (!keys_sorted(*value)) fail("written keys are not sorted", input, text);
  if (window_state_text(*value) != text) fail("written text is not in its own form", input, text);
  const json::Value* stored = json::find(*value, "zoom");
  if (stored == nullptr || !stored->is_number_float() || stored->get<double>() != zoom) {
    fail("written zoom differs", input, text);
  }

  json::Value kept = json::Value::object();
  if (file.kind == Kind::text) {
    if (auto before = json::parse(file.content); before && before->is_object()) kept = std::move(*before);
  }
  kept["zoom"] = zoom;
  if (!same_value(kept, *value)) fail("other keys were not kept as they were", input, text);

  const WindowStateRead again{Kind::text, text};
  if (!(decide_restored_zoom(again) == RestoredZoom{zoom, false, std::nullopt})) {
    fail("written zoom does not restore as itself", input, text);
  }
  const auto rewritten = updated_window_state(again, zoom);
  if (!rewritten || *rewritten != text) fail("saving the same zoom again changes the file", input, text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The path is made before the handler is registered, so that it is destroyed after it runs.
  (void)state_file();
  std::atexit(remove_state_folder);
  // A missing file restores silently; the path is not used by any input yet.
  const WindowStateRead missing = read_window_state(state_file());
  if (missing.kind != Kind::missing || !(decide_restored_zoom(missing) == RestoredZoom{})) {
    fail("a missing file is not read as missing", {});
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the zoom to save (one of the grid's, as every save quantises first).
  const double zoom = kGrid[data[0] % std::size(kGrid)];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  write_file(state_file(), input);
  const WindowStateRead file = read_window_state(state_file());
  if (orvanti::fuzz::well_formed_utf8(input)) {
    if (file.kind != Kind::text || file.content != input) fail("text file not read as its bytes", input);
  } else if (file.kind != Kind::not_text) {
    fail("a file that is not UTF-8 read as text", input);
  }

  check_restore(file, input);
  check_save(file, zoom, input);
  check_save(WindowStateRead{}, zoom, input);
  const WindowStateRead unreadable{Kind::unreadable, std::string(input)};
  check_restore(unreadable, input);
  check_save(unreadable, zoom, input);
  return 0;
}
