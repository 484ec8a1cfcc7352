#include "agent_runtime/wire/turn_result.h"

#include <utility>

namespace orvanti::agent {

std::string write_turn_result(const TurnResult& result) {
  json::Value out = result.usage ? usage_to_json(*result.usage) : json::Value::object();
  out["history"] = messages_to_json(result.history);
  return json::write_compact(out);
}

}  // namespace orvanti::agent
