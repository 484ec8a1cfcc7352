#include "agent_runtime/wire/provider_records.h"

#include <array>
#include <limits>
#include <utility>

namespace orvanti::agent {
namespace {

constexpr std::array<std::pair<std::string_view, ProviderErrorKind>, 6> kKindWords = {{
    {"transport", ProviderErrorKind::transport},
    {"rate_limit", ProviderErrorKind::rate_limit},
    {"context_overflow", ProviderErrorKind::context_overflow},
    {"auth", ProviderErrorKind::auth},
    {"invalid_request", ProviderErrorKind::invalid_request},
    {"server", ProviderErrorKind::server},
}};

std::optional<std::string> string_at(const json::Value& object, const char* key) {
  const json::Value* v = json::find(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

json::Value string_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

std::string_view provider_error_kind_word(ProviderErrorKind kind) {
  for (const auto& [word, k] : kKindWords) {
    if (k == kind) return word;
  }
  return "unknown";
}

ProviderError composed_provider_error(std::string message) {
  ProviderError error;
  error.message = std::move(message);
  return error;
}

ProviderError classify_provider_error(const json::Value& reply, std::string_view default_message) {
  ProviderError error;
  // "kind" is consulted only when "error_kind" is missing altogether.
  const json::Value* kind = json::find(reply, "error_kind");
  if (kind == nullptr) kind = json::find(reply, "kind");
  if (kind != nullptr && kind->is_string()) {
    for (const auto& [word, k] : kKindWords) {
      if (kind->get_ref<const std::string&>() == word) error.kind = k;
    }
  }
  error.message = string_at(reply, "error").value_or(std::string(default_message));
  if (const json::Value* status = json::find(reply, "status_code");
      status != nullptr && status->is_number_unsigned() && status->get<std::uint64_t>() <= 0xFFFF) {
    error.status_code = static_cast<std::uint16_t>(status->get<std::uint64_t>());
  }
  error.provider = string_at(reply, "provider");
  if (const json::Value* retry = json::find(reply, "retry_after_ms"); retry != nullptr && retry->is_number_unsigned()) {
    error.retry_after_ms = retry->get<std::uint64_t>();
  }
  error.proxy = string_at(reply, "proxy");
  return error;
}

json::Value provider_error_to_json(const ProviderError& error) {
  json::Value out = json::Value::object();
  out["message"] = error.message;
  out["kind"] = std::string(provider_error_kind_word(error.kind));
  out["status_code"] = error.status_code ? json::Value(*error.status_code) : json::Value(nullptr);
  out["provider"] = string_or_null(error.provider);
  out["retry_after_ms"] = error.retry_after_ms ? json::Value(*error.retry_after_ms) : json::Value(nullptr);
  out["proxy"] = string_or_null(error.proxy);
  return out;
}

}  // namespace orvanti::agent
