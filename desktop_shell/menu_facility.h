// The application menu as the shell sees it: entries built by the desktop framework's menu
// facility, the menu bar set on the application, and the accelerator grammar. Building and setting
// the menu: main thread. A built entry's text and enabled state: any thread (marshalled).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/expected.h"

namespace orvanti::desktop {

class App;

// One of the application's own items, or a submenu: an entry whose text and enabled state follow
// the application (locale, zoom bounds).
class MenuEntry {
 public:
  virtual ~MenuEntry() = default;
  // Any thread. Fails only when the application has ended.
  virtual Expected<std::monostate> set_text(const std::string& text) = 0;
  virtual Expected<std::monostate> set_enabled(bool enabled) = 0;
};

// Items the facility provides with their own text, accelerator and action on the window that
// shows the menu (its web view's editing commands, closing, full screen).
enum class StandardMenuItem { close_window, undo, redo, cut, copy, select_all, toggle_full_screen };

struct MenuSeparator {};

using MenuElement = std::variant<std::shared_ptr<MenuEntry>, StandardMenuItem, MenuSeparator>;

// Called on the main thread with the id of the own item that was activated (click or accelerator).
using MenuEventHandler = std::function<void(App& app, const std::string& id)>;

class MenuFacility {
 public:
  virtual ~MenuFacility() = default;
  // Main thread. An enabled text item; fails for an accelerator that parse_accelerator refuses.
  virtual Expected<std::shared_ptr<MenuEntry>> item(const std::string& id, const std::string& text,
                                                    const std::string& accelerator) = 0;
  // Main thread. A submenu of entries built by this facility, top to bottom.
  virtual Expected<std::shared_ptr<MenuEntry>> submenu(const std::string& text, std::vector<MenuElement> elements) = 0;
  // Main thread. The menu bar that every window shows, windows created later included.
  virtual Expected<std::monostate> set_menu(std::vector<std::shared_ptr<MenuEntry>> submenus) = 0;
  // Main thread. Replaces the handler of item activations.
  virtual void set_event_handler(MenuEventHandler handler) = 0;
};

// An accelerator such as "CmdOrCtrl+Shift+=": modifiers, then one key. CmdOrCtrl is Control here.
struct Accelerator {
  bool control = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  // One printable ASCII character (letters in lower case), or a function key "F1" to "F24".
  std::string key;
  bool operator==(const Accelerator&) const = default;
};

// Modifier names (case-insensitive): CmdOrCtrl, CommandOrControl, Ctrl, Control, Cmd, Command,
// Shift, Alt, Option, Super; keys: one printable character, "Plus", "Space", "F1" to "F24".
Expected<Accelerator> parse_accelerator(std::string_view text);

}  // namespace orvanti::desktop
