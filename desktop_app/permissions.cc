// The permission catalogue and the command grant table of the built-in context.
#include "desktop_app/permissions.h"

#include <array>
#include <stdexcept>

namespace orvanti::desktop {
namespace {

using Names = std::string_view;

// --- The framework's command groups -----------------------------------------------------------

constexpr Names kAppCommands[] = {
    "app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "identifier",
    "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
    "supports_multiple_windows",
    // Reports the version of the framework layer itself.
    "velmora_version", "version"};
// The commands the "core:app:default" set allows, in the set's order. Each must also be in
// kAppCommands, because permission entries are made only for a group's commands and the set names
// their "allow-" identifiers.
constexpr Names kAppDefault[] = {"version",     "name",           "velmora_version", "identifier", "bundle_type",
                                 "register_listener", "remove_listener", "supports_multiple_windows"};

// Both event lists hold the same four commands, so every event command is in the default set and
// in the granted keys.
constexpr Names kEventCommands[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr Names kEventDefault[] = {"listen", "unlisten", "emit", "emit_to"};

// The image default set also covers all five commands.
constexpr Names kImageCommands[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr Names kImageDefault[] = {"new", "from_bytes", "from_path", "rgba", "size"};

constexpr Names kMenuCommands[] = {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items",
                                   "new", "popup", "prepend", "remove", "remove_at", "set_accelerator",
                                   "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
                                   "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                                   "set_text", "text"};
// Lists all 22 menu commands, so every menu command is granted.
constexpr Names kMenuDefault[] = {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get",
                                  "popup", "create_default", "set_as_app_menu", "set_as_window_menu", "text",
                                  "set_text", "is_enabled", "set_enabled", "set_accelerator",
                                  "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked",
                                  "set_checked", "set_icon"};

// The path default set covers all eight commands.
constexpr Names kPathCommands[] = {"basename", "dirname", "extname", "is_absolute",
                                   "join",     "normalize", "resolve", "resolve_directory"};
constexpr Names kPathDefault[] = {"resolve_directory", "resolve", "normalize", "join",
                                  "dirname",           "extname", "basename",  "is_absolute"};

// The only group with a single command; its manifest gets one allow and one deny entry.
constexpr Names kResourcesCommands[] = {"close"};
constexpr Names kResourcesDefault[] = {"close"};

constexpr Names kTrayCommands[] = {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                                   "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                                   "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};
// Covers all twelve tray commands.
constexpr Names kTrayDefault[] = {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
                                  "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template",
                                  "set_icon_with_as_template", "set_show_menu_on_left_click"};

constexpr Names kWebviewCommands[] = {"clear_all_browsing_data", "create_webview", "create_webview_window",
                                      "get_all_webviews", "internal_toggle_devtools", "print", "reparent",
                                      "set_webview_auto_resize", "set_webview_background_color",
                                      "set_webview_focus", "set_webview_position", "set_webview_size",
                                      "set_webview_zoom", "webview_close", "webview_hide", "webview_position",
                                      "webview_show", "webview_size"};
// Only four of the eighteen webview commands are in the default set. The others, such as
// create_webview, get allow and deny entries but no granted key.
constexpr Names kWebviewDefault[] = {"get_all_webviews", "webview_position", "webview_size",
                                     "internal_toggle_devtools"};

constexpr Names kWindowCommands[] = {
    "activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
    "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
    "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
    "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize",
    "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "request_user_attention",
    "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top", "set_background_color",
    "set_badge_count", "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab",
    "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled",
    "set_focus", "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size",
    "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar",
    "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar",
    "set_theme", "set_title", "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
    "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize", "unminimize"};
// 28 of the window commands: the queries plus internal_toggle_maximize. Setters such as set_title
// are left out, so they appear in the catalogue but not in kGrantedKeys.
constexpr Names kWindowDefault[] = {
    "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
    "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
    "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
    "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme", "is_always_on_top",
    "activity_name", "scene_identifier", "internal_toggle_maximize"};

// In ascending key order of their manifests ("core:app" … "core:window").
constexpr FrameworkCommandGroup kGroups[] = {
    {"app", kAppCommands, kAppDefault},
    {"event", kEventCommands, kEventDefault},
    {"image", kImageCommands, kImageDefault},
    {"menu", kMenuCommands, kMenuDefault},
    {"path", kPathCommands, kPathDefault},
    {"resources", kResourcesCommands, kResourcesDefault},
    {"tray", kTrayCommands, kTrayDefault},
    {"webview", kWebviewCommands, kWebviewDefault},
    {"window", kWindowCommands, kWindowDefault},
};

// The members of the "core" default set, in the set's order.
constexpr Names kCoreDefault[] = {"path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"};

// These fifteen appear in kGrantedKeys under their bare names, without a "plugin:" prefix. Because
// "pl" sorts before "py", the plugin keys fall between the host_ and python_runner_ entries in
// byte order.
constexpr Names kAppPermissionCommands[] = {
    "app_release_check",    "app_release_install",    "app_release_snapshot",     "host_capture_screenshot",
    "host_read_clipboard",  "host_read_clipboard_text", "host_save_text_file",    "host_select_directory",
    "python_runner_cancel", "python_runner_download", "python_runner_pick_local", "python_runner_restart",
    "python_runner_snapshot", "python_runner_use_default", "python_runner_use_local"};

// The resolved capability of the window "main": the application's fifteen permissions and the
// "core" default set, in byte order.
constexpr Names kGrantedKeys[] = {
    "app_release_check",
    "app_release_install",
    "app_release_snapshot",
    "host_capture_screenshot",
    "host_read_clipboard",
    "host_read_clipboard_text",
    "host_save_text_file",
    "host_select_directory",
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|velmora_version",
    "plugin:app|version",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|theme",
    "plugin:window|title",
    "python_runner_cancel",
    "python_runner_download",
    "python_runner_pick_local",
    "python_runner_restart",
    "python_runner_snapshot",
    "python_runner_use_default",
    "python_runner_use_local",
};

// Compiled as the window pattern of both grants of every key. The same text goes into the error
// message if compiling fails.
constexpr std::string_view kMainWindow = "main";
// Source of the remote origin's URL pattern, compiled once for each granted key.
constexpr std::string_view kLoopbackHttp = "http://127.0.0.1:*";

// The entry allows one command and denies none; "set_title" gives "allow-set-title".
PermissionEntry allow(std::string_view command) {
  PermissionEntry entry;
  entry.identifier = permission_identifier("allow-", command);
  entry.allowed_commands.emplace_back(command);
  return entry;
}

// Mirrors allow: "set_title" gives "deny-set-title", with the command in the denied list only.
PermissionEntry deny(std::string_view command) {
  PermissionEntry entry;
  entry.identifier = permission_identifier("deny-", command);
  entry.denied_commands.emplace_back(command);
  return entry;
}

// Unwraps a compile result. On failure it throws, naming the pattern text and the compile error,
// so building the grant table stops instead of returning a partial table.
template <class T>
T must(Expected<T> compiled, std::string_view source) {
  if (!compiled) throw std::runtime_error("pattern " + std::string(source) + " does not compile: " + compiled.error());
  return std::move(*compiled);
}

}  // namespace

// These spans view static constexpr arrays and stay valid for the program's lifetime.
std::span<const FrameworkCommandGroup> framework_command_groups() { return kGroups; }
std::span<const std::string_view> app_permission_commands() { return kAppPermissionCommands; }
std::span<const std::string_view> granted_command_keys() { return kGrantedKeys; }

// Only underscores change: ("allow-", "set_as_app_menu") gives "allow-set-as-app-menu". An empty
// command yields the prefix alone.
std::string permission_identifier(std::string_view prefix, std::string_view command) {
  std::string identifier(prefix);
  for (char c : command) identifier.push_back(c == '_' ? '-' : c);
  return identifier;
}

// Builds eleven manifests: "__app-acl__", "core", and "core:{name}" for each of the nine groups.
// insert_or_assign means a repeated key would replace the earlier manifest rather than merge with
// it.
PermissionCatalogue build_permission_catalogue() {
  PermissionCatalogue catalogue;

  // Holds one allow entry for each application command, with no default set and no deny entries.
  PermissionManifest app_acl;
  for (std::string_view command : kAppPermissionCommands) {
    PermissionEntry entry = allow(command);
    // The identifier is copied first because the entry itself is moved in the same call, and
    // reading entry.identifier there would not be sound.
    std::string identifier = entry.identifier;
    app_acl.permissions.insert_or_assign(std::move(identifier), std::move(entry));
  }
  catalogue.insert_or_assign("__app-acl__", std::move(app_acl));

  // Has no permissions of its own. Its default set only names each group's default set, in
  // kCoreDefault order.
  PermissionManifest core;
  PermissionSetEntry core_default{"default", "", {}};
  // "path" gives "core:path:default".
  for (std::string_view group : kCoreDefault) core_default.members.push_back("core:" + std::string(group) + ":default");
  core.default_set = std::move(core_default);
  catalogue.insert_or_assign("core", std::move(core));

  for (const FrameworkCommandGroup& group : kGroups) {
    PermissionManifest manifest;
    PermissionSetEntry set{"default", "", {}};
    // Members are allow identifiers: window's "is_focused" becomes "allow-is-focused".
    for (std::string_view command : group.default_set) set.members.push_back(permission_identifier("allow-", command));
    manifest.default_set = std::move(set);
    // Allow entries go in first, then deny entries. The prefixes differ, so the two never collide,
    // and a group of n commands gets 2n entries; tray gets 24.
    for (std::string_view command : group.commands) {
      PermissionEntry entry = allow(command);
      std::string identifier = entry.identifier;
      manifest.permissions.insert_or_assign(std::move(identifier), std::move(entry));
    }
    for (std::string_view command : group.commands) {
      PermissionEntry entry = deny(command);
      std::string identifier = entry.identifier;
      manifest.permissions.insert_or_assign(std::move(identifier), std::move(entry));
    }
    // "window" becomes the key "core:window", matching the "core:window:default" member that the
    // "core" set names.
    catalogue.insert_or_assign("core:" + std::string(group.name), std::move(manifest));
  }
  return catalogue;
}

// The table is built only from kGrantedKeys, not derived from kGroups or kAppPermissionCommands. A
// change to a default set or to the application's commands needs the matching edit in
// kGrantedKeys. All 107 keys get the same two grants.
CommandGrantTable build_command_grant_table() {
  CommandGrantTable table;
  for (std::string_view key : kGrantedKeys) {
    // Each key gets its own freshly compiled patterns, so a pattern that fails to compile throws
    // while the first key is being built.
    CommandGrant local{LocalOrigin{}, {must(GlobPattern::compile(kMainWindow), kMainWindow)}, {}, std::nullopt};
    // Each key's remote grant gets its own shared const pattern; it is not shared between keys.
    auto pattern = std::make_shared<const UrlPattern>(must(UrlPattern::compile(kLoopbackHttp), kLoopbackHttp));
    CommandGrant remote{RemoteOrigin{std::move(pattern)}, {must(GlobPattern::compile(kMainWindow), kMainWindow)}, {},
                        std::nullopt};
    // The local grant always comes before the remote one.
    std::vector<CommandGrant> grants;
    grants.push_back(std::move(local));
    grants.push_back(std::move(remote));
    // kGrantedKeys has no duplicates, so no earlier entry is replaced.
    table.insert_or_assign(std::string(key), std::move(grants));
  }
  return table;
}

}  // namespace orvanti::desktop
