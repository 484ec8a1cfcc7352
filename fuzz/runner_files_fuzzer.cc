// Fuzzes the readers of the runner's files: product.json, python-runner-lock.json and
// python-runner/config.json. Properties:
// - a reader accepts only valid JSON, and what it reads equals the value's fields;
// - what the config writer writes reads back equal;
// - every refusal names a line and column inside the text.
#include <cstdio>
#include <string>

#include "common/json/json.h"
#include "desktop_shell/python_runner/runner_files.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace orvanti::desktop::python_runner;
using orvanti::fuzz::fail;
using orvanti::fuzz::refusal_names_a_place;
namespace json = orvanti::json;

// Returns a pointer to the string stored under `key`, or null when the key is absent or its value
// is not a string, so callers treat a non-string field the same as a missing one. The pointer
// stays valid only while `object` lives.
const std::string* text_at(const json::Value& object, std::string_view key) {
  const json::Value* v = json::find(object, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Every reader that accepts text must agree with json::parse that the text is a JSON object; fail
// is called when the parse failed or gave an array, string, number or literal.
const json::Value& accepted(const orvanti::Expected<json::Value>& value, std::string_view text) {
  if (!value || !value->is_object()) fail("a file read from text that is not a JSON object", text);
  return *value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Parsed once here and shared by the product, lock and config checks, which each compare a
  // reader's fields against this value.
  const auto value = json::parse(text);

  const auto product = parse_product_runtime(text);
  if (!product) {
    if (!refusal_names_a_place(product.error(), text)) fail("product refusal names no place", text, product.error());
  } else {
    const json::Value& v = accepted(value, text);
    const std::string* mode = text_at(v, "pythonRunner");
    // When the JSON holds a string "pythonRunner", the product's mode must equal it; otherwise
    // (absent or not a string) the product must hold no mode.
    if (mode ? product->pythonRunner != *mode : product->pythonRunner.has_value()) {
      fail("product mode differs from the JSON", text);
    }
  }

  const auto lock = parse_runner_lock(text);
  if (!lock) {
    if (!refusal_names_a_place(lock.error(), text)) fail("lock refusal names no place", text, lock.error());
  } else {
    const json::Value& v = accepted(value, text);
    const std::string* version = text_at(v, "version");
    const json::Value* targets = json::find(v, "targets");
    // Matching counts here, together with the lookup of each lock key below, tie the lock's
    // targets to the JSON "targets" entries.
    if (version == nullptr || *version != lock->version || targets == nullptr || !targets->is_object() ||
        targets->size() != lock->targets.size()) {
      fail("lock differs from the JSON", text);
    }
    for (const auto& [key, target] : lock->targets) {
      const json::Value* entry = json::find(*targets, key);
      const std::string* sha = entry != nullptr ? text_at(*entry, "sha256") : nullptr;
      if (sha == nullptr || *sha != target.sha256) fail("lock target differs from the JSON", text, key);
    }
  }

  const auto config = parse_runner_config(text);
  if (!config) {
    if (!refusal_names_a_place(config.error(), text)) fail("config refusal names no place", text, config.error());
    // The config checks below need an accepted config, so a refusal ends this run.
    return 0;
  }
  const json::Value& v = accepted(value, text);
  const std::string* source = text_at(v, "source");
  if (source == nullptr || *source != config->source) fail("config source differs from the JSON", text);
  const auto written = runner_config_json(*config);
  if (!written) return 0;  // a path that is not UTF-8 is not written
  const auto again = parse_runner_config(*written);
  // Round trip: the config read back from the writer's text must compare equal to the one read
  // from the input.
  if (!again || !(*again == *config)) fail("written config does not read back", text, *written);
  return 0;
}
