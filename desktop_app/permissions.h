// The access-control data of the built-in context: the permission catalogue (the application's own
// permissions, the "core" default set and the framework's nine command groups) and the command
// grant table that resolves the window "main"'s capability. Constant tables and pure builders.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "desktop_shell/access_control.h"

namespace orvanti::desktop {

// One of the framework's command groups: its commands in byte order, and the commands of its
// default set in the set's own order.
struct FrameworkCommandGroup {
  std::string_view name;  // "window": manifest "core:window", keys "plugin:window|{command}"
  std::span<const std::string_view> commands;
  std::span<const std::string_view> default_set;
};

std::span<const FrameworkCommandGroup> framework_command_groups();
// The application's own commands that carry a permission, in byte order.
std::span<const std::string_view> app_permission_commands();
// The keys of the command grant table, in byte order.
std::span<const std::string_view> granted_command_keys();

// "allow-" or "deny-" followed by the command's name with every "_" turned into "-".
std::string permission_identifier(std::string_view prefix, std::string_view command);

PermissionCatalogue build_permission_catalogue();
// Every granted key with its two grants: local content and pages at "http://127.0.0.1:*", both
// in the window "main". Throws std::runtime_error when a pattern does not compile.
CommandGrantTable build_command_grant_table();

}  // namespace orvanti::desktop
