// The application menu, its labels for a locale, the setup hook and the menu-event handler.
#include "desktop_shell/menu.h"

#include <cstdio>

#include "common/text/ascii.h"
#include "common/text/utf8.h"
#include "desktop_shell/ui_state.h"

namespace orvanti::desktop {
namespace {

// The status handed to request_exit when the start-up thread cannot be spawned.
constexpr int kSpawnFailureStatus = 101;

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without white space at either end. Bytes that are not UTF-8 count as other text.
std::string_view trim(std::string_view text) {
  // The leading scan stops at the first undecodable byte or non-white character, so text that
  // starts with a bad byte keeps everything.
  size_t start = 0;
  while (start < text.size()) {
    size_t next = start;
    auto c = utf8::decode_next(text, next);
    if (!c || !is_white_space(*c)) break;
    start = next;
  }
  // end marks the byte after the last non-white character seen. An undecodable byte advances one
  // byte and counts as text, so it is never trimmed away.
  size_t end = start;
  size_t pos = start;
  while (pos < text.size()) {
    size_t next = pos;
    auto c = utf8::decode_next(text, next);
    if (!c) next = pos + 1;
    if (!c || !is_white_space(*c)) end = next;
    pos = next;
  }
  return text.substr(start, end - start);
}

const MenuLabels kEnglish{"File", "New chat", "Quit", "Edit", "Paste", "View", "Zoom in", "Zoom out", "Actual size",
                          "Open terminal"};
const MenuLabels kChinese{"文件", "新建对话", "退出", "编辑", "粘贴", "视图", "放大", "缩小", "实际大小", "打开终端"};

}  // namespace

MenuLabels menu_labels_for_locale(std::string_view locale) {
  // Only "zh" and "zh-" decide, and no character outside ASCII lower-cases to ASCII letters, so
  // ASCII lower-casing gives the same verdict as Unicode's.
  std::string normal(trim(locale));
  // "zh_CN" becomes "zh-cn", which starts with "zh-" and picks Chinese; "zhx" matches neither test
  // and stays English.
  for (char& c : normal) {
    c = c == '_' ? '-' : orvanti::text::to_ascii_lower(c);
  }
  return normal == "zh" || normal.starts_with("zh-") ? kChinese : kEnglish;
}

Expected<std::monostate> setup_shell(const ProductIdentity& identity, App& app, const ShellSetup& setup) {
  // The menu is always built with the Chinese labels; ui_set_locale relabels it later.
  const MenuLabels labels = menu_labels_for_locale("zh");
  MenuFacility& menus = app.menus();

  // Each item's id is the string that on_menu_event matches. Every step returns the first error it
  // meets, so nothing after a failure is built.
  auto new_chat = menus.item("new-chat", labels.new_chat, "CmdOrCtrl+N");
  if (!new_chat) return Unexpected{new_chat.error()};
  auto open_terminal = menus.item("open-terminal", labels.open_terminal, "CmdOrCtrl+T");
  if (!open_terminal) return Unexpected{open_terminal.error()};
  auto quit = menus.item("app-quit", labels.quit, "CmdOrCtrl+Q");
  if (!quit) return Unexpected{quit.error()};
  auto file_menu = menus.submenu(labels.file, {*new_chat, MenuSeparator{}, StandardMenuItem::close_window,
                                               MenuSeparator{}, *quit});
  if (!file_menu) return Unexpected{file_menu.error()};

  // The Edit menu's paste is the application's own, so every paste goes through on_menu_event.
  auto paste = menus.item("edit-paste", labels.paste, "CmdOrCtrl+V");
  if (!paste) return Unexpected{paste.error()};
  auto edit_menu = menus.submenu(labels.edit, {StandardMenuItem::undo, StandardMenuItem::redo, MenuSeparator{},
                                               StandardMenuItem::cut, StandardMenuItem::copy, *paste,
                                               StandardMenuItem::select_all});
  if (!edit_menu) return Unexpected{edit_menu.error()};

  auto zoom_in_item = menus.item("view-zoom-in", labels.zoom_in, "CmdOrCtrl+=");
  if (!zoom_in_item) return Unexpected{zoom_in_item.error()};
  // Both zoom-in items share one label and differ only in their accelerator; both ids lead to
  // zoom_in in on_menu_event.
  auto zoom_in_plus = menus.item("view-zoom-in-plus", labels.zoom_in, "CmdOrCtrl+Shift+=");
  if (!zoom_in_plus) return Unexpected{zoom_in_plus.error()};
  auto zoom_out_item = menus.item("view-zoom-out", labels.zoom_out, "CmdOrCtrl+-");
  if (!zoom_out_item) return Unexpected{zoom_out_item.error()};
  auto actual_size = menus.item("view-zoom-reset", labels.actual_size, "CmdOrCtrl+0");
  if (!actual_size) return Unexpected{actual_size.error()};
  auto view_menu = menus.submenu(labels.view, {*zoom_in_item, *zoom_in_plus, *zoom_out_item, *actual_size,
                                               MenuSeparator{}, *open_terminal, MenuSeparator{},
                                               StandardMenuItem::toggle_full_screen});
  if (!view_menu) return Unexpected{view_menu.error()};

  auto registered = init_ui_state(app, identity.data_dir_name,
                                  LocalizedMenu{*file_menu, *new_chat, *quit, *edit_menu, *paste, *zoom_in_item,
                                                *zoom_in_plus, *zoom_out_item, *actual_size, *view_menu,
                                                *open_terminal});
  // On failure here the menu is never set and no handler is installed.
  if (!registered) return Unexpected{registered.error()};

  auto set = menus.set_menu({*file_menu, *edit_menu, *view_menu});
  if (!set) return Unexpected{set.error()};
  // The handler holds its own copy of the reader, so it does not depend on setup living on.
  menus.set_event_handler([read_clipboard = setup.read_clipboard](App& running, const std::string& id) {
    on_menu_event(running, id, read_clipboard);
  });

  if (setup.boot) {
    // The thread captures app by reference, so app must outlive it. The lambda is mutable so that
    // its copy of identity can be moved into boot.
    auto spawned = app.spawn_detached("start-up", [boot = setup.boot, &app, identity]() mutable {
      boot(app, std::move(identity));
    });
    // A spawn failure still lets setup_shell return success, but asks the app to exit with
    // kSpawnFailureStatus.
    if (!spawned) {
      std::fprintf(stderr, "failed to spawn thread: %s\n", spawned.error().c_str());
      app.request_exit(kSpawnFailureStatus);
    }
  }
  return std::monostate{};
}

void ui_set_locale(App& app, const std::string& locale) {
  auto state = app.state().try_get<UiState>();
  if (!state) return;
  const MenuLabels labels = menu_labels_for_locale(locale);
  const LocalizedMenu& menu = state->menu;
  // One failed change does not stop the next.
  const std::pair<const std::shared_ptr<MenuEntry>*, const std::string*> changes[] = {
      {&menu.file_menu, &labels.file},       {&menu.new_chat, &labels.new_chat},
      {&menu.quit, &labels.quit},            {&menu.edit_menu, &labels.edit},
      {&menu.paste, &labels.paste},          {&menu.view_menu, &labels.view},
      {&menu.zoom_in, &labels.zoom_in},      {&menu.zoom_in_plus, &labels.zoom_in},
      {&menu.zoom_out, &labels.zoom_out},    {&menu.actual_size, &labels.actual_size},
      {&menu.open_terminal, &labels.open_terminal},
  };
  for (const auto& [entry, text] : changes) {
    // Null entries are skipped, and set_text's result is dropped so later entries still change.
    if (*entry) (void)(*entry)->set_text(*text);
  }
}

// Ids that match no branch are ignored.
void on_menu_event(App& app, const std::string& id, const ClipboardReader& read_clipboard) {
  if (id == "new-chat") {
    app.emit_all("menu:new-chat", nullptr);
  } else if (id == "open-terminal") {
    app.emit_all("menu:open-terminal", nullptr);
  } else if (id == "edit-paste") {
    if (read_clipboard) {
      // The payload goes out when the clipboard's owner has answered; the loop turns meanwhile.
      read_clipboard(app, [&app](json::Value payload) { app.emit_all("menu:paste", payload); });
    } else {
      std::fprintf(stderr, "[menu] paste: this build cannot read the clipboard\n");
    }
  } else if (id == "view-zoom-in" || id == "view-zoom-in-plus") {
    zoom_in(app);
  } else if (id == "view-zoom-out") {
    zoom_out(app);
  } else if (id == "view-zoom-reset") {
    // Nothing happens before the UI state exists.
    if (auto state = app.state().try_get<UiState>()) (void)apply_zoom(app, *state, ZOOM_DEFAULT, true, true);
  } else if (id == "app-quit") {
    app.request_exit(0);
  }
}

}  // namespace orvanti::desktop
