// The command table's look-up and the services of a build without command bodies. Pure.
#include "desktop_shell/commands.h"

namespace orvanti::desktop {

// Linear scan over the fixed table with exact, case-sensitive comparison; the first equal name
// wins and an unknown name gives nullptr.
const CommandInfo* find_command(std::string_view name) {
  for (const CommandInfo& info : kCommands) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

// For example "ui_get_zoom" gives "command ui_get_zoom is not available in this build".
std::string unavailable_text(std::string_view command) {
  return "command " + std::string(command) + " is not available in this build";
}

namespace {
// Turns that text into a rejecting CommandResult shared by every body below.
CommandResult unavailable(std::string_view command) { return Unexpected{unavailable_text(command)}; }
}  // namespace

// The sync bodies return the rejection directly, ignoring the App and any argument.
CommandResult UnavailableServices::ui_get_zoom(App&) { return unavailable("ui_get_zoom"); }
CommandResult UnavailableServices::ui_set_zoom(App&, double) { return unavailable("ui_set_zoom"); }
CommandResult UnavailableServices::ui_set_locale(App&, const std::string&) { return unavailable("ui_set_locale"); }
// The clipboard reads answer through their reply instead, calling it exactly once before they
// return, so the invocation is rejected with the same text.
void UnavailableServices::host_read_clipboard(App&, CommandReply reply) { reply(unavailable("host_read_clipboard")); }
void UnavailableServices::host_read_clipboard_text(App&, CommandReply reply) {
  reply(unavailable("host_read_clipboard_text"));
}
// The option records and the image are ignored unread; the rejection is the same whatever their
// contents.
CommandResult UnavailableServices::host_select_directory(App&, const SelectDirectoryOptions&) {
  return unavailable("host_select_directory");
}
CommandResult UnavailableServices::host_save_text_file(App&, const SaveTextFileOptions&) {
  return unavailable("host_save_text_file");
}
CommandResult UnavailableServices::host_capture_screenshot(App&, const ScreenshotImage&) {
  return unavailable("host_capture_screenshot");
}
CommandResult UnavailableServices::python_runner_snapshot(App&) { return unavailable("python_runner_snapshot"); }
CommandResult UnavailableServices::python_runner_cancel(App&) { return unavailable("python_runner_cancel"); }
CommandResult UnavailableServices::python_runner_restart(App&) { return unavailable("python_runner_restart"); }
CommandResult UnavailableServices::python_runner_pick_local(App&) { return unavailable("python_runner_pick_local"); }
CommandResult UnavailableServices::python_runner_use_default(App&) { return unavailable("python_runner_use_default"); }
// The optional URL is ignored, so a call with or without one is rejected alike.
CommandResult UnavailableServices::python_runner_download(App&, const std::optional<std::string>&) {
  return unavailable("python_runner_download");
}
CommandResult UnavailableServices::python_runner_use_local(App&, const std::string&) {
  return unavailable("python_runner_use_local");
}
CommandResult UnavailableServices::app_release_snapshot(App&) { return unavailable("app_release_snapshot"); }
CommandResult UnavailableServices::app_release_check(App&) { return unavailable("app_release_check"); }
CommandResult UnavailableServices::app_release_install(App&) { return unavailable("app_release_install"); }

}  // namespace orvanti::desktop
