// The application menu (File, Edit, View) with its labels in Chinese or English, the setup hook
// that builds it and starts the start-up thread, and the handler of menu activations.
// setup_shell, ui_set_locale and on_menu_event run on the main thread; menu_labels_for_locale is
// pure.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "desktop_shell/app.h"
#include "desktop_shell/product_identity.h"

namespace orvanti::desktop {

struct MenuLabels {
  std::string file;
  std::string new_chat;
  std::string quit;
  std::string edit;
  std::string paste;
  std::string view;
  std::string zoom_in;
  std::string zoom_out;
  std::string actual_size;
  std::string open_terminal;
  bool operator==(const MenuLabels&) const = default;
};

// "zh", or anything beginning "zh-", once trimmed of white space, lower-cased and with "_" read
// as "-", gives the Chinese labels; everything else the English ones.
MenuLabels menu_labels_for_locale(std::string_view locale);

// The eleven entries whose text follows the locale.
struct LocalizedMenu {
  std::shared_ptr<MenuEntry> file_menu;
  std::shared_ptr<MenuEntry> new_chat;
  std::shared_ptr<MenuEntry> quit;
  std::shared_ptr<MenuEntry> edit_menu;
  std::shared_ptr<MenuEntry> paste;
  std::shared_ptr<MenuEntry> zoom_in;
  std::shared_ptr<MenuEntry> zoom_in_plus;
  std::shared_ptr<MenuEntry> zoom_out;
  std::shared_ptr<MenuEntry> actual_size;
  std::shared_ptr<MenuEntry> view_menu;
  std::shared_ptr<MenuEntry> open_terminal;
};

// Reads the clipboard into the "menu:paste" payload (a ClipboardContent) and hands it to `done`,
// which runs once, on the main thread, possibly before the reader returns. Main thread.
using ClipboardReader = std::function<void(App& app, std::function<void(json::Value)> done)>;
// The start-up thread's body; runs detached with the identity moved into it.
using BootThreadBody = std::function<void(App& app, ProductIdentity identity)>;

// What the setup hook hands on to the modules that own the work.
struct ShellSetup {
  BootThreadBody boot;
  // Empty: Paste sends nothing and says so on stderr.
  ClipboardReader read_clipboard;
};

// The setup hook: the Chinese menu, the UI state, the menu handler and the detached start-up
// thread. Fails with the text of the first step that fails; no host is started then.
Expected<std::monostate> setup_shell(const ProductIdentity& identity, App& app, const ShellSetup& setup);

// Relabels the menu for `locale`; does nothing before the UI state exists.
void ui_set_locale(App& app, const std::string& locale);

// Routes one activation of an own item: events to the page, zoom steps, or the exit.
void on_menu_event(App& app, const std::string& id, const ClipboardReader& read_clipboard);

}  // namespace orvanti::desktop
