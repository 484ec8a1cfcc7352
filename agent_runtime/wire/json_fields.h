// Lenient field access shared by the record readers: a missing key, or a value of another JSON
// type, reads as absent. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "common/json/json.h"

namespace orvanti::agent {

// The key's text when it holds a JSON string.
inline std::optional<std::string> string_at(const json::Value& object, const char* key) {
  const json::Value* v = json::find(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// True only for JSON true: the string "true" and the number 1 are not booleans.
inline bool flag_at(const json::Value& object, const char* key) {
  const json::Value* v = json::find(object, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// Any value but null, deep-copied.
inline std::optional<json::Value> value_at(const json::Value& object, const char* key) {
  const json::Value* v = json::find(object, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return *v;
}

// An integer written without fraction or exponent that fits a signed 64-bit integer.
inline std::optional<std::int64_t> signed_at(const json::Value& object, const char* key) {
  const json::Value* v = json::find(object, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

inline json::Value string_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace orvanti::agent
