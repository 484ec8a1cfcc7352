// The record of the host's readiness line: where the host serves. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace orvanti::desktop::host {

struct ReadyRecord {
  std::string host;
  std::uint16_t port = 0;

  bool operator==(const ReadyRecord&) const = default;
};

// Reads a record from JSON: an object with `host` (string) and `port` (integer 0 to 65535), each
// at most once, other keys ignored; or a two-element array [host, port]. White space may surround
// it; nothing else may follow. Errors end with " at line L column C"; type errors of the whole
// value name "struct ReadyRecord".
Expected<ReadyRecord> parse_ready_record(std::string_view text);

// Compact JSON, keys `host` then `port`: {"host":"127.0.0.1","port":5173}.
std::string ready_record_json(const ReadyRecord& record);

}  // namespace orvanti::desktop::host
