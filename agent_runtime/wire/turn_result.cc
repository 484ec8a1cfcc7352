#include "agent_runtime/wire/turn_result.h"

#include <utility>

namespace orvanti::agent {

std::string write_turn_result(const TurnResult& result) {
  // The usage keys come first; "history" is never one of them.
  std::string out = result.usage ? json::write_compact(usage_to_json(*result.usage)) : std::string("{}");
  out.pop_back();
  if (out.size() > 1) out += ',';
  out += "\"history\":";
  append_messages_compact(out, result.history);
  out += '}';
  return out;
}

}  // namespace orvanti::agent
