// The allow-list of CONNECT destinations: entries from the command line plus entries added while the
// proxy runs. Pure; the proxy keeps its one list on the main thread (see proxy.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/expected.h"

namespace orvanti::egress {

struct AllowEntry {
  std::string host;  // lower-case, without brackets; only a-z 0-9 - . : _
  std::vector<std::uint16_t> ports;  // [443, 80] when the text named no port, else [port]; never 0

  bool matches(std::string_view host, std::uint16_t port) const;
  friend bool operator==(const AllowEntry&, const AllowEntry&) = default;
};

struct AllowEntryHash {
  std::size_t operator()(const AllowEntry& entry) const;
};

// Parses "host" or "host:port". Error texts quote the text as given, before trimming.
Expected<AllowEntry> parse_allow_entry(std::string_view text);

class AllowList {
 public:
  // Refuses an empty list of texts and the first text that does not parse.
  static Expected<AllowList> create(const std::vector<std::string>& texts);

  bool allows(std::string_view host, std::uint16_t port) const;

  // Adds an entry at run time; an equal entry added before is kept once. The list is unchanged on
  // error.
  Expected<AllowEntry> add(std::string_view text);

  std::size_t dynamic_size() const { return dynamic_.size(); }

 private:
  std::vector<AllowEntry> static_;
  std::unordered_set<AllowEntry, AllowEntryHash> dynamic_;
};

}  // namespace orvanti::egress
