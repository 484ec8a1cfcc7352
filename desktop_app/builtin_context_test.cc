/*
 * Tests the built-in context, which is built once through a function-local static and shared by
 * every test below. It checks the permission catalogue's manifests and entries, and the command
 * grant table along with its derivation from the application permissions and the core default set.
 * It checks the access verdicts over windows, origins and command keys, the product and updater
 * settings, and the shape of the public key file. It also covers semantic version parsing, the
 * embedded start page and Brotli decoding, the default window icon's pixels, and that a second
 * build gives the same contents. base64_decode, replace_all and compress are small helpers that
 * exist only to serve these checks.
 */
#include "desktop_app/builtin_context.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <set>

#include "desktop_app/embedded_assets.h"
#include "desktop_app/permissions.h"

namespace orvanti::desktop {
namespace {

const AppContext& context() {
  // A function-local static is initialised once, on first use, and initialisation is thread-safe.
  // A throw from build_app_context therefore fails the first test that calls context(), and a
  // later call retries the build.
  static const AppContext built = build_app_context(make_embedded_assets());
  return built;
}

// Keys come out in the map's own iteration order, which for these maps is byte order of the key
// strings.
std::vector<std::string> keys_of(const auto& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

// --- Permission catalogue -----------------------------------------------------------------------

TEST(PermissionCatalogue, HoldsElevenManifestsInByteOrderWithTheirSizes) {
  const PermissionCatalogue& catalogue = context().access.catalogue;
  // Byte order puts "__app-acl__" first because '_' (0x5F) sorts before 'c' (0x63). "core" comes
  // before "core:app" because a prefix sorts before its extensions.
  EXPECT_EQ(keys_of(catalogue),
            (std::vector<std::string>{"__app-acl__", "core", "core:app", "core:event", "core:image", "core:menu",
                                      "core:path", "core:resources", "core:tray", "core:webview", "core:window"}));
  struct Row {
    std::string key;
    size_t permissions;
    // The zero marker is a test convention: a manifest whose default set is present must have at
    // least one member.
    size_t default_members;  // 0: no default set
  };
  // The permission counts add up to 341: 15+0+30+8+10+44+16+2+24+36+156.
  const Row rows[] = {{"__app-acl__", 15, 0},   {"core", 0, 9},       {"core:app", 30, 8},
                      {"core:event", 8, 4},     {"core:image", 10, 5}, {"core:menu", 44, 22},
                      {"core:path", 16, 8},     {"core:resources", 2, 1}, {"core:tray", 24, 12},
                      {"core:webview", 36, 4},  {"core:window", 156, 28}};
  size_t total = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    // at() throws std::out_of_range for a missing key, which fails the test instead of reading a
    // default manifest.
    const PermissionManifest& manifest = catalogue.at(row.key);
    EXPECT_EQ(manifest.permissions.size(), row.permissions);
    // "core" has no permissions of its own but nine default members, so presence of a default set
    // is tied to members rather than to permissions.
    EXPECT_EQ(manifest.default_set.has_value(), row.default_members > 0);
    if (manifest.default_set) {
      EXPECT_EQ(manifest.default_set->identifier, "default");
      EXPECT_EQ(manifest.default_set->description, "");
      EXPECT_EQ(manifest.default_set->members.size(), row.default_members);
    }
    EXPECT_TRUE(manifest.permission_sets.empty());
    EXPECT_FALSE(manifest.global_scope_schema.has_value());
    total += manifest.permissions.size();
  }
  EXPECT_EQ(total, 341u);
}

TEST(PermissionCatalogue, AppAclAllowsEachOwnCommandByItsHyphenatedName) {
  const PermissionManifest& app = context().access.catalogue.at("__app-acl__");
  const PermissionEntry& entry = app.permissions.at("allow-python-runner-use-local");
  EXPECT_EQ(entry.allowed_commands, std::vector<std::string>{"python_runner_use_local"});
  EXPECT_TRUE(entry.denied_commands.empty());
  EXPECT_EQ(app.permissions.at("allow-host-read-clipboard-text").allowed_commands,
            std::vector<std::string>{"host_read_clipboard_text"});
  for (const auto& [identifier, permission] : app.permissions) {
    EXPECT_TRUE(identifier.starts_with("allow-")) << identifier;
    ASSERT_EQ(permission.allowed_commands.size(), 1u);
    // The identifier is built from the prefix and the command with underscores turned into
    // hyphens. For example, "allow-" with "python_runner_use_local" gives
    // "allow-python-runner-use-local".
    EXPECT_EQ(permission_identifier("allow-", permission.allowed_commands[0]), identifier);
  }
  // The core default set lists each group's "default" in this fixed order. The vector comparison
  // makes the order part of the check, not only the contents.
  EXPECT_EQ(context().access.catalogue.at("core").default_set->members,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
}

TEST(PermissionCatalogue, FrameworkPermissionsEachAllowOrDenyExactlyOneCommand) {
  const PermissionCatalogue& catalogue = context().access.catalogue;
  for (const auto& [key, manifest] : catalogue) {
    // This skips "__app-acl__" and "core", which do not start with "core:", so only the framework
    // groups are checked.
    if (!key.starts_with("core:")) continue;
    SCOPED_TRACE(key);
    for (const auto& [identifier, entry] : manifest.permissions) {
      EXPECT_EQ(entry.identifier, identifier);
      const bool allow = identifier.starts_with("allow-");
      ASSERT_TRUE(allow || identifier.starts_with("deny-")) << identifier;
      const auto& named = allow ? entry.allowed_commands : entry.denied_commands;
      ASSERT_EQ(named.size(), 1u) << identifier;
      // An allow- entry must have no denied commands, and a deny- entry must have no allowed
      // commands.
      EXPECT_TRUE((allow ? entry.denied_commands : entry.allowed_commands).empty()) << identifier;
      EXPECT_EQ(permission_identifier(allow ? "allow-" : "deny-", named[0]), identifier);
      // All optional fields must be unset, so each framework entry carries nothing but its one
      // command.
      EXPECT_FALSE(entry.description || entry.allowed_scopes || entry.denied_scopes || entry.platforms ||
                   entry.version)
          << identifier;
    }
    // default_set is dereferenced for every "core:" manifest, which the row table above shows all
    // have. Each member must be an allow- entry of the same manifest, so default sets grant and
    // never deny.
    for (const std::string& member : manifest.default_set->members) {
      EXPECT_TRUE(member.starts_with("allow-")) << member;
      EXPECT_TRUE(manifest.permissions.count(member)) << member;
    }
  }
  const auto& window = catalogue.at("core:window").permissions;
  EXPECT_EQ(window.at("allow-scale-factor").allowed_commands, std::vector<std::string>{"scale_factor"});
  EXPECT_EQ(window.at("deny-scale-factor").denied_commands, std::vector<std::string>{"scale_factor"});
  // A multi-word command maps word for word: set_icon_with_as_template becomes
  // allow-set-icon-with-as-template.
  EXPECT_EQ(catalogue.at("core:tray").permissions.at("allow-set-icon-with-as-template").allowed_commands,
            std::vector<std::string>{"set_icon_with_as_template"});
  EXPECT_EQ(keys_of(catalogue.at("core:resources").permissions), (std::vector<std::string>{"allow-close", "deny-close"}));
  const auto& path = catalogue.at("core:path").default_set->members;
  // The path group's default set keeps its own member order, so the first and last members are
  // checked by position.
  EXPECT_EQ(path.front(), "allow-resolve-directory");
  EXPECT_EQ(path.back(), "allow-is-absolute");
  EXPECT_EQ(catalogue.at("core:app").default_set->members[2], "allow-velmora-version");
}

// --- Command grant table ------------------------------------------------------------------------

// The window "main"'s commands as a page invokes them.
const std::vector<std::string> kGoldenKeys = {
    "app_release_check", "app_release_install", "app_release_snapshot", "host_capture_screenshot",
    "host_read_clipboard", "host_read_clipboard_text", "host_save_text_file", "host_select_directory",
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|supports_multiple_windows", "plugin:app|velmora_version",
    "plugin:app|version", "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen",
    "plugin:event|unlisten", "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new",
    "plugin:image|rgba", "plugin:image|size", "plugin:menu|append", "plugin:menu|create_default",
    "plugin:menu|get", "plugin:menu|insert", "plugin:menu|is_checked", "plugin:menu|is_enabled",
    "plugin:menu|items", "plugin:menu|new", "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove",
    "plugin:menu|remove_at", "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked", "plugin:menu|set_enabled",
    "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text", "plugin:path|basename",
    "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute", "plugin:path|join",
    "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory", "plugin:resources|close",
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
    "plugin:tray|set_tooltip", "plugin:tray|set_visible", "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position", "plugin:webview|webview_size",
    "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|current_monitor",
    "plugin:window|cursor_position", "plugin:window|get_all_windows", "plugin:window|inner_position",
    "plugin:window|inner_size", "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
    "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled",
    "plugin:window|is_focused", "plugin:window|is_fullscreen", "plugin:window|is_maximizable",
    "plugin:window|is_maximized", "plugin:window|is_minimizable", "plugin:window|is_minimized",
    "plugin:window|is_resizable", "plugin:window|is_visible", "plugin:window|monitor_from_point",
    "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
    "plugin:window|scale_factor", "plugin:window|scene_identifier", "plugin:window|theme", "plugin:window|title",
    "python_runner_cancel", "python_runner_download", "python_runner_pick_local", "python_runner_restart",
    "python_runner_snapshot", "python_runner_use_default", "python_runner_use_local"};

TEST(CommandGrantTable, HoldsTheGoldenKeysEachWithALocalThenALoopbackGrantForMain) {
  const CommandGrantTable& grants = context().access.grants;
  // The size is asserted first so that a change to the literal list shows up as a count mismatch
  // before the long key comparison.
  ASSERT_EQ(kGoldenKeys.size(), 107u);
  // In byte order, "plugin:" sorts between "host_" and "python_" because 'l' (0x6C) comes before
  // 'y' (0x79).
  EXPECT_EQ(keys_of(grants), kGoldenKeys);
  // The constant list is already in the table's byte order.
  EXPECT_EQ(std::vector<std::string>(granted_command_keys().begin(), granted_command_keys().end()), kGoldenKeys);
  for (const auto& [key, list] : grants) {
    SCOPED_TRACE(key);
    // Every key has exactly two grants, the local origin first and the loopback HTTP pattern
    // second.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<LocalOrigin>(list[0].origin));
    ASSERT_TRUE(std::holds_alternative<RemoteOrigin>(list[1].origin));
    // The "*" in the port place admits any port, and also no port, as the access rows below show.
    EXPECT_EQ(std::get<RemoteOrigin>(list[1].origin).pattern->source(), "http://127.0.0.1:*");
    for (const CommandGrant& grant : list) {
      ASSERT_EQ(grant.windows.size(), 1u);
      EXPECT_EQ(grant.windows[0].source(), "main");
      // An empty webview list places no limit on the webview label; only the window label is
      // matched.
      EXPECT_TRUE(grant.webviews.empty());
      EXPECT_FALSE(grant.scope_id);
    }
  }
}

TEST(CommandGrantTable, IsTheClosureOfTheCoreDefaultSetAndTheApplicationPermissions) {
  const PermissionCatalogue& catalogue = context().access.catalogue;
  std::set<std::string> closure;
  // Application permissions contribute their command names verbatim, with no plugin prefix.
  for (const auto& [identifier, entry] : catalogue.at("__app-acl__").permissions) {
    for (const std::string& command : entry.allowed_commands) closure.insert(command);
  }
  for (const std::string& member : catalogue.at("core").default_set->members) {
    ASSERT_TRUE(member.ends_with(":default")) << member;
    // Stripping ":default" turns a member such as "core:window:default" into the manifest key
    // "core:window". The group is then "window".
    const std::string manifest_key = member.substr(0, member.size() - std::string_view(":default").size());
    const PermissionManifest& manifest = catalogue.at(manifest_key);
    const std::string group = manifest_key.substr(std::string_view("core:").size());
    for (const std::string& permission : manifest.default_set->members) {
      const PermissionEntry& entry = manifest.permissions.at(permission);
      EXPECT_TRUE(entry.denied_commands.empty()) << permission;
      // Each allowed command becomes a plugin key. For example, group "window" with command
      // "title" gives "plugin:window|title".
      for (const std::string& command : entry.allowed_commands) closure.insert("plugin:" + group + "|" + command);
    }
  }
  // A std::set iterates in sorted order, so equal vectors mean the grant table holds exactly this
  // closure, with no key added or missing.
  EXPECT_EQ(closure.size(), 107u);
  EXPECT_EQ(std::vector<std::string>(closure.begin(), closure.end()), keys_of(context().access.grants));
}

struct Verdict {
  std::string key;
  std::string window;
  std::string webview;
  std::string url;
  bool admitted;
};

TEST(AccessCheck, AdmitsTheGrantedKeysToMainFromLocalAndLoopbackHttpContentOnly) {
  const Verdict rows[] = {
      {"plugin:window|title", "main", "main", "app://localhost/index.html", true},
      {"plugin:window|title", "main", "main", "http://127.0.0.1:5173/x", true},
      {"plugin:window|title", "main", "main", "http://127.0.0.1/", true},
      {"plugin:window|title", "main", "main", "http://127.0.0.1:1/a/b?q=1#f", true},
      {"plugin:window|title", "main", "other", "http://127.0.0.1:5173/x", true},
      {"python_runner_snapshot", "main", "main", "app://localhost/index.html", true},
      {"python_runner_snapshot", "main", "main", "http://127.0.0.1:43117/", true},
      {"plugin:window|title", "main", "main", "https://127.0.0.1:5173/x", false},
      {"plugin:window|title", "main", "main", "http://localhost:5173/x", false},
      {"plugin:window|title", "main", "main", "http://127.0.0.2:5173/x", false},
      {"plugin:window|title", "main", "main", "http://127.0.0.1.example/", false},
      {"plugin:window|title", "main", "main", "about:blank", false},
      {"plugin:window|title", "main", "main", "", false},
      {"python_runner_snapshot", "Main", "main", "http://127.0.0.1:5173/x", false},
      {"python_runner_snapshot", "main2", "main", "app://localhost/index.html", false},
      {"python_runner_snapshot", "mai", "main", "http://127.0.0.1:5173/x", false},
      {"python_runner_snapshot", "", "main", "http://127.0.0.1:5173/x", false},
      {"plugin:window|set_title", "main", "main", "app://localhost/index.html", false},
      {"plugin:window|set_title", "main", "main", "http://127.0.0.1:5173/x", false},
      {"plugin:app|default_window_icon", "main", "main", "http://127.0.0.1:5173/x", false},
      {"ui_get_zoom", "main", "main", "app://localhost/index.html", false},
      {"ui_set_zoom", "main", "main", "http://127.0.0.1:5173/x", false},
      {"ui_set_locale", "main", "main", "http://127.0.0.1:5173/x", false},
      {"Plugin:window|title", "main", "main", "http://127.0.0.1:5173/x", false},
      {"plugin:window|titles", "main", "main", "http://127.0.0.1:5173/x", false},
      {"Python_runner_snapshot", "main", "main", "app://localhost/index.html", false},
      {"no_such_command", "main", "main", "app://localhost/index.html", false},
  };
  for (const Verdict& row : rows) {
    EXPECT_EQ(admits(context().access, row.key, row.window, row.webview, row.url), row.admitted)
        << row.key << " from " << row.window << " at " << row.url;
  }
}

// --- Settings -------------------------------------------------------------------------------------

std::string base64_decode(std::string_view text) {
  // Padding "=" and line feeds are outside the alphabet, so decoding stops at the first of them.
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const size_t value = kAlphabet.find(c);
    if (value == std::string_view::npos) break;
    // Six bits are added per character, and a byte is emitted as soon as eight are pending. Four
    // characters give 24 bits and three bytes. The 152-character key gives 912 bits, or exactly
    // 114 bytes.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      // After the subtraction, count is the number of bits still pending below the byte just
      // emitted. The mask keeps only those eight bits, so older bits left higher in the word do
      // not matter.
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern cannot
  // loop. For example, "{{target}}-{{arch}}" with "{{target}}" replaced by "linux" becomes
  // "linux-{{arch}}" after one pass.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(AppSettings, CarryTheProductTheUpdaterAndNoWindowOrPolicy) {
  const AppContext& built = context();
  EXPECT_EQ(built.product_name, "Nuvari");
  EXPECT_EQ(built.version, "0.2.43");
  EXPECT_EQ(built.package.version, (SemanticVersion{0, 2, 43, "", ""}));
  EXPECT_EQ(built.package.version.to_string(), "0.2.43");
  EXPECT_EQ(built.package.name, "Nuvari");
  EXPECT_EQ(built.package.package_name, "nuvari-desktop");
  // No window is declared, because the shell opens "main" itself.
  EXPECT_TRUE(built.app.windows.empty());
  EXPECT_FALSE(built.app.security.csp || built.app.security.dev_csp);
  EXPECT_EQ(built.build.frontend_dist, "assets");
  ASSERT_EQ(built.bundle.icons.size(), 1u);
  EXPECT_TRUE(built.bundle.icons[0].ends_with("/icon.ico"));

  ASSERT_EQ(built.updater.endpoints.size(), 1u);
  const std::string& endpoint = built.updater.endpoints[0];
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_NE(endpoint.find("/nuvari/latest/"), std::string::npos);
  const std::string resolved =
      replace_all(replace_all(endpoint, "{{target}}", "linux"), "{{arch}}", "x86_64");
  EXPECT_TRUE(resolved.ends_with("/linux-x86_64.json")) << resolved;
  EXPECT_EQ(resolved.find("{{"), std::string::npos);
  // The braces must not appear percent-encoded either, which would mean the template had been
  // escaped.
  EXPECT_EQ(resolved.find("%7B%7B"), std::string::npos);

  // The public key: Base64 of a two-line minisign key file, 56 characters a line with its line feed.
  const std::string& pubkey = built.updater.pubkey;
  // Two lines of 56 characters, each with its line feed, make 114 bytes. 114 is divisible by 3, so
  // the Base64 text is 114 / 3 * 4 = 152 characters with no padding.
  EXPECT_EQ(pubkey.size(), 152u);
  EXPECT_NE(pubkey.back(), '=');
  const std::string file = base64_decode(pubkey);
  ASSERT_EQ(file.size(), 114u);
  // Index 56 ends the first line and index 113 ends the second; 57 + 56 = 113.
  EXPECT_EQ(file[56], '\n');
  EXPECT_EQ(file[113], '\n');
  EXPECT_TRUE(file.starts_with("untrusted comment: ")) << file;
  // The comment ends with the key id in 16 hexadecimal digits.
  EXPECT_EQ(file.substr(40, 16).find_first_not_of("0123456789ABCDEF"), std::string::npos) << file;
  EXPECT_EQ(base64_decode(file.substr(57, 56)).substr(0, 2), "Ed");  // the key line's algorithm tag
}

TEST(SemanticVersion, ParsesTheStandardFormAndRefusesTheRest) {
  auto full = parse_semantic_version("1.20.3-rc.1+build.7");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (SemanticVersion{1, 20, 3, "rc.1", "build.7"}));
  EXPECT_EQ(full->to_string(), "1.20.3-rc.1+build.7");
  // Refused forms: empty, two or four parts, a leading zero, a non-numeric part, an empty
  // pre-release or build, an empty dot-separated identifier, and a leading "v".
  for (const char* bad : {"", "0.2", "0.2.43.1", "01.2.3", "0.2.x", "0.2.43-", "0.2.43+", "0.2.43-a..b", "v0.2.43"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

// --- Embedded content and icon --------------------------------------------------------------------

TEST(EmbeddedAssets, ServeTheStartPageDecodedAndNothingElse) {
  const AssetProvider& assets = *context().assets;
  // get() returns the decoded page, not the stored bytes.
  const auto page = assets.get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(*page,
            "<!doctype html>\r\n"
            "<html lang=\"zh-CN\">\r\n"
            "  <head>\r\n"
            "    <meta charset=\"UTF-8\" />\r\n"
            "    <title>Nuvari</title>\r\n"
            "  </head>\r\n"
            "  <body>\r\n"
            "    <p>Nuvari host is starting.</p>\r\n"
            "  </body>\r\n"
            "</html>\r\n");
  // Lookups are exact: the leading slash, letter case, the full name and no trailing slash are all
  // required.
  for (const char* absent : {"/index.htm", "/INDEX.HTML", "/", "index.html", "/index.html/"}) {
    EXPECT_FALSE(assets.get(absent)) << absent;
  }
  const auto all = assets.iterate();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].path, "/index.html");
  // The stored bytes differ from the page returned above, so iterate() exposes the compressed
  // form.
  EXPECT_NE(std::string(all[0].data.begin(), all[0].data.end()), *page);
  EXPECT_TRUE(assets.hashes("/index.html").empty());
  EXPECT_TRUE(assets.hashes("/other.html").empty());
  // The context carries the table that was handed in, not a copy of its data.
  EXPECT_EQ(all.data(), make_embedded_assets().assets.data());
}

std::vector<std::uint8_t> compress(const std::string& text) {
  // The buffer is sized from the encoder's own upper bound plus slack. size is in-out, so it holds
  // the real length after the call.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  size_t size = out.size();
  // Quality 5 with the default window is enough for these checks; the decoder must accept any
  // valid stream.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(BrotliDecode, StreamsLargeContentAndRefusesDamagedStreams) {
  // Larger than the decoding windows in both directions, and barely compressible.
  std::string large;
  std::uint32_t seed = 12345;
  for (int i = 0; i < 100000; ++i) {
    // A fixed-seed linear congruential step makes the data repeatable. Keeping only the top byte
    // of each state leaves it barely compressible.
    seed = seed * 1103515245u + 12345u;
    large.push_back(static_cast<char>(seed >> 24));
  }
  const auto stored = compress(large);
  // More than three 4096-byte blocks, so the decoder's streaming loop must run several times.
  ASSERT_GT(stored.size(), 3 * 4096u);
  EXPECT_EQ(brotli_decode(stored), large);
  // Empty input round-trips to an empty string, not to a failure.
  EXPECT_EQ(brotli_decode(compress("")), "");

  auto truncated = stored;
  truncated.resize(truncated.size() / 2);
  EXPECT_FALSE(brotli_decode(truncated));
  auto extra = compress("page");
  // A single byte after a complete stream must be refused rather than ignored.
  extra.push_back(0);
  EXPECT_FALSE(brotli_decode(extra));
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0x00};
  EXPECT_FALSE(brotli_decode(garbage));
}

TEST(DefaultWindowIcon, IsASixteenSquareOrangeIconWithRoundedCornersAndAWhiteChevron) {
  const WindowIcon& icon = *context().default_window_icon;
  EXPECT_EQ(icon.width, 16u);
  EXPECT_EQ(icon.height, 16u);
  // 16 × 16 pixels × 4 bytes (RGBA) = 1024.
  ASSERT_EQ(icon.rgba.size(), 1024u);
  EXPECT_EQ(icon.rgba.data(), DEFAULT_WINDOW_ICON.rgba.data()) << "the context refers to the constant";
  // The pixel at (row, column) starts at byte (row × 16 + column) × 4. For example, (3, 7) starts
  // at byte 220.
  auto at = [&](int row, int column) { return icon.rgba.subspan((row * 16 + column) * 4, 4); };
  auto is_white = [&](int row, int column) {
    auto p = at(row, column);
    return p[0] == 255 && p[1] == 255 && p[2] == 255;
  };
  auto orange = [&](int row, int column, int alpha) {
    auto p = at(row, column);
    return p[0] == 232 && p[1] == 89 && p[2] == 12 && p[3] == alpha;
  };
  // The corner pixels and their neighbours share the orange colour but have partial alphas, which
  // is how the rounded corners show.
  for (auto [row, column] : {std::pair{0, 0}, {0, 15}, {15, 0}, {15, 15}}) EXPECT_TRUE(orange(row, column, 52));
  for (auto [row, column] : {std::pair{1, 0}, {14, 0}, {1, 15}, {14, 15}}) EXPECT_TRUE(orange(row, column, 207));
  for (auto [row, column] : {std::pair{0, 1}, {0, 14}, {15, 1}, {15, 14}}) EXPECT_TRUE(orange(row, column, 213));
  EXPECT_TRUE(is_white(3, 7) && at(3, 7)[3] == 255);
  EXPECT_TRUE(is_white(3, 8) && at(3, 8)[3] == 255);
  for (int column = 6; column <= 9; ++column) EXPECT_TRUE(is_white(4, column) && is_white(5, column));
  EXPECT_TRUE(is_white(12, 3) && is_white(12, 4) && is_white(12, 11) && is_white(12, 12));
  for (int i = 0; i < 16; ++i) {
    // No pixel on the outer border is white.
    EXPECT_FALSE(is_white(0, i) || is_white(15, i) || is_white(i, 0) || is_white(i, 15)) << i;
  }
  // The top three and bottom three rows are orange in colour at every column, whatever their
  // alpha.
  for (int row : {0, 1, 2, 13, 14, 15}) {
    for (int column = 0; column < 16; ++column) {
      auto p = at(row, column);
      EXPECT_TRUE(p[0] == 232 && p[1] == 89 && p[2] == 12) << row << "," << column;
    }
  }
  for (int row = 1; row < 15; ++row) {
    for (int column = 1; column < 15; ++column) {
      // Interior pixels must be opaque, except the cells in rows 1, 2, 13 and 14 with columns up
      // to 2 or from 13, whose alpha is left unchecked.
      const bool diagonal = (row == 1 || row == 14 || row == 2 || row == 13) && (column <= 2 || column >= 13);
      if (!diagonal) {
        EXPECT_EQ(at(row, column)[3], 255) << row << "," << column;
      }
    }
  }
}

// --- The whole context --------------------------------------------------------------------------

TEST(BuildAppContext, EnforcesTheGrantsWithNoDenialsScopesAppIconOrScripts) {
  const AppContext& built = context();
  EXPECT_TRUE(built.access.app_permissions_enforced);
  EXPECT_TRUE(built.access.denied.empty());
  EXPECT_TRUE(built.access.command_scopes.empty());
  EXPECT_TRUE(built.access.global_scopes.empty());
  // No app icon and no global scripts are set; only the default window icon is.
  EXPECT_FALSE(built.app_icon);
  EXPECT_FALSE(built.global_scripts);
  // The first and last keys pin both ends of each map's byte order.
  EXPECT_EQ(built.access.catalogue.begin()->first, "__app-acl__");
  EXPECT_EQ(built.access.catalogue.rbegin()->first, "core:window");
  EXPECT_EQ(built.access.grants.begin()->first, "app_release_check");
  EXPECT_EQ(built.access.grants.rbegin()->first, "python_runner_use_local");

  // A second build gives the same contents.
  const AppContext again = build_app_context(make_embedded_assets());
  // A fresh build is compared with the cached one by keys and contents, which shows the build does
  // not depend on earlier calls.
  EXPECT_EQ(keys_of(again.access.grants), keys_of(built.access.grants));
  for (const auto& [key, manifest] : built.access.catalogue) {
    EXPECT_EQ(keys_of(again.access.catalogue.at(key).permissions), keys_of(manifest.permissions)) << key;
  }
  EXPECT_EQ(again.updater.pubkey, built.updater.pubkey);
  // Both providers must return the same decoded page.
  EXPECT_EQ(again.assets->get("/index.html"), built.assets->get("/index.html"));
}

}  // namespace
}  // namespace orvanti::desktop
