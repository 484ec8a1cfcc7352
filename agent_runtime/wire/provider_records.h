// A classified provider failure and how one is read out of a callable's reply. Pure, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"

namespace orvanti::agent {

enum class ProviderErrorKind { transport, rate_limit, context_overflow, auth, invalid_request, server, unknown };

// The word that stands for a kind in JSON ("rate_limit", ...).
std::string_view provider_error_kind_word(ProviderErrorKind kind);

struct ProviderError {
  std::string message;
  ProviderErrorKind kind = ProviderErrorKind::unknown;
  std::optional<std::uint16_t> status_code;
  std::optional<std::string> provider;
  std::optional<std::uint64_t> retry_after_ms;
  std::optional<std::string> proxy;
  friend bool operator==(const ProviderError&, const ProviderError&) = default;
};

// A failure the module composes itself: kind unknown, nothing but the message.
ProviderError composed_provider_error(std::string message);

// Reads "error_kind" (else "kind"), "error", "status_code", "provider", "retry_after_ms" and
// "proxy" from a reply; `default_message` stands in for a missing or non-string "error".
ProviderError classify_provider_error(const json::Value& reply, std::string_view default_message);

// The "error" object of the request-error hook's request.
json::Value provider_error_to_json(const ProviderError& error);

}  // namespace orvanti::agent
