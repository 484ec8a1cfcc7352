// Reading the web UI's command arguments from the invocation's JSON object, with the argument-error
// text that rejects an invocation. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "common/json/json.h"
#include "desktop_shell/commands.h"

namespace orvanti::desktop {

// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

// Each reader takes the whole argument object of `command` and fails with the full argument-error
// text. A missing key is an error ("command {command} missing required key {key}") except for
// optional arguments, where a missing key and null both give nothing. The record readers also take
// the keys that the arguments' text repeats: a key given twice in the record's object is an error.
Expected<double> read_number_arg(const json::Value& args, std::string_view command, std::string_view key);
Expected<std::string> read_text_arg(const json::Value& args, std::string_view command, std::string_view key);
Expected<std::optional<std::string>> read_optional_text_arg(const json::Value& args, std::string_view command,
                                                            std::string_view key);
Expected<SelectDirectoryOptions> read_select_directory_options(const json::Value& args,
                                                               const json::RepeatedKeys& repeated,
                                                               std::string_view command, std::string_view key);
Expected<SaveTextFileOptions> read_save_text_file_options(const json::Value& args,
                                                          const json::RepeatedKeys& repeated,
                                                          std::string_view command, std::string_view key);
Expected<ScreenshotImage> read_screenshot_image(const json::Value& args, const json::RepeatedKeys& repeated,
                                                std::string_view command, std::string_view key);

}  // namespace orvanti::desktop
