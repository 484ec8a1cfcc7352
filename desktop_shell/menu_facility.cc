// The accelerator grammar of the menu facility. Pure.
#include "desktop_shell/menu_facility.h"

#include <charconv>

#include "common/text/ascii.h"

namespace orvanti::desktop {
namespace {

using text::ascii_lower;

}  // namespace

// Splits the text at each '+' from the left: every piece before a '+' must name a modifier, and
// the rest after the last '+' is the key. For example, "CmdOrCtrl+Shift+=" sets control and shift,
// then the key "=".
Expected<Accelerator> parse_accelerator(std::string_view text) {
  const auto refuse = [&] { return Unexpected{"invalid accelerator \"" + std::string(text) + "\""}; };
  Accelerator accelerator;
  std::string_view rest = text;
  // Every part but the last is a modifier; the key may itself be "+" only when written "Plus".
  for (;;) {
    const size_t plus = rest.find('+');
    if (plus == std::string_view::npos) break;
    // A '+' at the start of the rest means an empty modifier, as in "+N" or "Ctrl++"; a literal
    // plus key therefore has to be written "Plus".
    if (plus == 0) return refuse();
    const std::string modifier = ascii_lower(rest.substr(0, plus));
    bool* flag = nullptr;
    if (modifier == "cmdorctrl" || modifier == "commandorcontrol" || modifier == "ctrl" || modifier == "control" ||
        modifier == "cmd" || modifier == "command") {
      flag = &accelerator.control;
    } else if (modifier == "shift") {
      flag = &accelerator.shift;
    } else if (modifier == "alt" || modifier == "option") {
      flag = &accelerator.alt;
    } else if (modifier == "super") {
      flag = &accelerator.super;
    } else {
      return refuse();
    }
    // A modifier named twice is refused, even under two spellings such as "Ctrl+Cmd+N".
    if (*flag) return refuse();
    *flag = true;
    rest.remove_prefix(plus + 1);
  }
  const std::string key = ascii_lower(rest);
  // The range check reads the unlowered byte and stores the lowered form, so "N" becomes "n". An
  // empty rest, as in "CmdOrCtrl+", or a multi-byte character falls through to refusal.
  if (rest.size() == 1 && rest[0] > ' ' && rest[0] < 0x7F) {
    accelerator.key = key;
  } else if (key == "plus") {
    accelerator.key = "+";
  } else if (key == "space") {
    accelerator.key = " ";
  } else if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f') {
    int number = 0;
    auto [end, error] = std::from_chars(key.data() + 1, key.data() + key.size(), number);
    if (error != std::errc() || end != key.data() + key.size() || key[1] == '0' || number < 1 || number > 24) {
      return refuse();
    }
    accelerator.key = "F" + std::to_string(number);
  } else {
    return refuse();
  }
  return accelerator;
}

}  // namespace orvanti::desktop
