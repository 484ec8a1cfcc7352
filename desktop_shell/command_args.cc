// Argument readers for the web UI's commands. Records are accepted as an object (unknown keys
// ignored) or as an array of their field values in field order. Pure; any thread.
#include "desktop_shell/command_args.h"

#include <cstdint>
#include <limits>

namespace orvanti::desktop {
namespace {

// How a JSON value is named in a reader's message.
std::string describe(const json::Value& value) {
  // Names the value's kind and, for scalars, the value too: both integer kinds read "integer 5", a
  // float reads "number 2.5", true reads "boolean true", while arrays and objects give only their
  // kind.
  switch (value.type()) {
    case json::Value::value_t::null:
      return "null";
    case json::Value::value_t::boolean:
      return value.get<bool>() ? "boolean true" : "boolean false";
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_integer:
      return "integer " + json::write_compact(value);
    case json::Value::value_t::number_float:
      return "number " + json::write_compact(value);
    case json::Value::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      std::string out = "string ";
      // Keep messages short: a long argument is cut after 40 bytes.
      if (text.size() <= 40) {
        json::append_string_literal(out, text);
      } else {
        // A string longer than 40 bytes keeps its first 40 bytes inside the quotes and gets "..."
        // after the closing quote, so a 50-byte argument shows 40 bytes and the mark.
        json::append_string_literal(out, text.substr(0, 40));
        out += "...";
      }
      return out;
    }
    case json::Value::value_t::array:
      return "array";
    case json::Value::value_t::object:
      return "object";
    // Any value kind not listed above gets a fixed name rather than failing.
    default:
      return "unknown value";
  }
}

// For example, the value true where "a string" is expected gives "invalid type: boolean true,
// expected a string".
std::string invalid_type(const json::Value& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

Expected<std::string> as_text(const json::Value& value) {
  // Only a JSON string is taken; a number or boolean is not converted to text.
  if (!value.is_string()) return Unexpected{invalid_type(value, "a string")};
  return value.get<std::string>();
}

Expected<std::optional<std::string>> as_optional_text(const json::Value* value) {
  // An absent field (nullptr) and an explicit null both give an empty optional; any other
  // non-string value fails with as_text's message.
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  auto text = as_text(*value);
  if (!text) return Unexpected{text.error()};
  return std::optional<std::string>{std::move(*text)};
}

// Three outcomes: an unsigned integer up to 4294967295 is returned; an integer of either kind
// outside that range gives "invalid value"; any other value, a float such as 3.0 included, gives
// "invalid type".
Expected<std::uint32_t> as_u32(const json::Value& value) {
  const std::string_view expected = "an unsigned 32-bit integer";
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // For example, 4294967296 is unsigned but above the maximum, so it is rejected as an invalid
    // value rather than wrapped.
    if (number > std::numeric_limits<std::uint32_t>::max()) {
      return Unexpected{"invalid value: " + describe(value) + ", expected " + std::string(expected)};
    }
    return static_cast<std::uint32_t>(number);
  }
  // An integer stored as signed, such as -1, cannot fit and is rejected as an invalid value, not
  // an invalid type.
  if (value.is_number_integer()) {
    return Unexpected{"invalid value: " + describe(value) + ", expected " + std::string(expected)};
  }
  return Unexpected{invalid_type(value, expected)};
}

// A record's fields as found in an object or an array; nullptr marks an absent field.
template <size_t N>
Expected<std::array<const json::Value*, N>> record_fields(const json::Value& value, std::string_view record,
                                                          const std::array<std::string_view, N>& keys) {
  // Value-initialised, so every field starts as nullptr and stays so when the object lacks its
  // key.
  std::array<const json::Value*, N> fields{};
  if (value.is_object()) {
    // Object form: each field is looked up by its key, keys not in `keys` are ignored, and a
    // missing key leaves nullptr for the caller to accept or reject.
    for (size_t i = 0; i < N; ++i) fields[i] = json::find(value, keys[i]);
    return fields;
  }
  if (value.is_array()) {
    // Array form needs exactly N elements; [1, 2] for a 3-field record gives "invalid length 2,
    // expected struct SaveTextFileOptions with 3 elements". In this form no field is absent,
    // though an element may be null.
    if (value.size() != N) {
      return Unexpected{"invalid length " + std::to_string(value.size()) + ", expected " + std::string(record) +
                        " with " + std::to_string(N) + (N == 1 ? " element" : " elements")};
    }
    for (size_t i = 0; i < N; ++i) fields[i] = &value[i];
    return fields;
  }
  // Neither object nor array: the record's name stands as the expected type, e.g. "invalid type:
  // string "x", expected struct ScreenshotImage".
  return Unexpected{invalid_type(value, std::string(record))};
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }


// Looks up a required argument; the missing-key reason is the dispatcher's own.
Expected<const json::Value*> required(const json::Value& args, std::string_view command, std::string_view key) {
  // Only a missing key fails here; a key present with null is returned and left for the reader to
  // reject or accept.
  const json::Value* value = json::find(args, key);
  if (value == nullptr) {
    return Unexpected{invalid_args_text(
        key, command, "command " + std::string(command) + " missing required key " + std::string(key))};
  }
  return value;
}

template <class T>
Expected<T> wrap(Expected<T> read, std::string_view command, std::string_view key) {
  // A failed read keeps its reason but gains the key and command prefix; a success passes through
  // unchanged.
  if (!read) return Unexpected{invalid_args_text(key, command, read.error())};
  return read;
}

Expected<SelectDirectoryOptions> select_directory_options(const json::Value& value) {
  // The one field is optional, so {}, {"title": null}, [null] and ["Pick"] are all accepted.
  auto fields = record_fields<1>(value, "struct SelectDirectoryOptions", {"title"});
  if (!fields) return Unexpected{fields.error()};
  auto title = as_optional_text((*fields)[0]);
  if (!title) return Unexpected{title.error()};
  return SelectDirectoryOptions{std::move(*title)};
}

Expected<SaveTextFileOptions> save_text_file_options(const json::Value& value) {
  auto fields = record_fields<3>(value, "struct SaveTextFileOptions", {"title", "defaultPath", "content"});
  if (!fields) return Unexpected{fields.error()};
  SaveTextFileOptions options;
  auto title = as_optional_text((*fields)[0]);
  if (!title) return Unexpected{title.error()};
  options.title = std::move(*title);
  auto default_path = as_optional_text((*fields)[1]);
  if (!default_path) return Unexpected{default_path.error()};
  options.defaultPath = std::move(*default_path);
  // `content` is required: absent from the object it fails as a missing field, while null reaches
  // as_text and fails as an invalid type.
  if ((*fields)[2] == nullptr) return Unexpected{missing_field("content")};
  auto content = as_text(*(*fields)[2]);
  if (!content) return Unexpected{content.error()};
  options.content = std::move(*content);
  return options;
}

Expected<ScreenshotImage> screenshot_image(const json::Value& value) {
  auto fields = record_fields<3>(value, "struct ScreenshotImage", {"pngBase64", "width", "height"});
  if (!fields) return Unexpected{fields.error()};
  ScreenshotImage image;
  // Fields are checked in field order, so the first bad field decides the message and later fields
  // are not examined.
  if ((*fields)[0] == nullptr) return Unexpected{missing_field("pngBase64")};
  auto png = as_text(*(*fields)[0]);
  if (!png) return Unexpected{png.error()};
  image.pngBase64 = std::move(*png);
  if ((*fields)[1] == nullptr) return Unexpected{missing_field("width")};
  auto width = as_u32(*(*fields)[1]);
  if (!width) return Unexpected{width.error()};
  image.width = *width;
  if ((*fields)[2] == nullptr) return Unexpected{missing_field("height")};
  auto height = as_u32(*(*fields)[2]);
  if (!height) return Unexpected{height.error()};
  image.height = *height;
  return image;
}

// A record given as the argument `key`, read by `read`. Any key written twice in the record's
// object is an error: the parsed value holds only the later writing, so the repeat is known only
// from the text's list. The argument is a member of the top object, so its object's pointer is
// "/" and the key (the argument keys need no escaping).
template <class Record>
Expected<Record> read_record(const json::Value& args, const json::RepeatedKeys& repeated,
                             std::string_view command, std::string_view key,
                             Expected<Record> (*read)(const json::Value&)) {
  auto value = required(args, command, key);
  if (!value) return Unexpected{value.error()};
  // For key "options" the pointer is "/options"; only repeats in that very object match, not those
  // in objects nested inside it.
  const std::string object = "/" + std::string(key);
  // The repeat check runs before the record is read, and the first matching entry's key names the
  // duplicate.
  for (std::size_t i = 0; i < repeated.size(); ++i) {
    if (repeated.object_is(i, object)) {
      return Unexpected{invalid_args_text(key, command, "duplicate field `" + repeated.key(i) + "`")};
    }
  }
  return wrap(read(**value), command, key);
}

}  // namespace

// For example key "image", command "host_capture_screenshot", reason "missing field `width`" are
// joined into one line in that order.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

Expected<double> read_number_arg(const json::Value& args, std::string_view command, std::string_view key) {
  auto value = required(args, command, key);
  if (!value) return Unexpected{value.error()};
  // Any JSON number kind is accepted and converted to double; the type error is prefixed here
  // directly since no inner reader returns it.
  if (!(*value)->is_number()) return Unexpected{invalid_args_text(key, command, invalid_type(**value, "a number"))};
  return (*value)->get<double>();
}

Expected<std::string> read_text_arg(const json::Value& args, std::string_view command, std::string_view key) {
  auto value = required(args, command, key);
  if (!value) return Unexpected{value.error()};
  return wrap(as_text(**value), command, key);
}

Expected<std::optional<std::string>> read_optional_text_arg(const json::Value& args, std::string_view command,
                                                            std::string_view key) {
  // Skips required(): find gives nullptr for an absent key, which as_optional_text turns into
  // nothing rather than an error.
  return wrap(as_optional_text(json::find(args, key)), command, key);
}

Expected<SelectDirectoryOptions> read_select_directory_options(const json::Value& args,
                                                               const json::RepeatedKeys& repeated,
                                                               std::string_view command, std::string_view key) {
  return read_record(args, repeated, command, key, select_directory_options);
}

Expected<SaveTextFileOptions> read_save_text_file_options(const json::Value& args,
                                                          const json::RepeatedKeys& repeated,
                                                          std::string_view command, std::string_view key) {
  return read_record(args, repeated, command, key, save_text_file_options);
}

Expected<ScreenshotImage> read_screenshot_image(const json::Value& args, const json::RepeatedKeys& repeated,
                                                std::string_view command, std::string_view key) {
  return read_record(args, repeated, command, key, screenshot_image);
}

}  // namespace orvanti::desktop
