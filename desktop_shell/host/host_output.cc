#include "desktop_shell/host/host_output.h"

namespace orvanti::desktop::host {

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const std::size_t newline = bytes.find('\n');
    pending_.append(bytes.substr(0, newline));
    cut_long_line(lines);
    if (newline == std::string_view::npos) break;
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    lines.push_back(std::move(pending_));
    pending_.clear();
    bytes.remove_prefix(newline + 1);
  }
  return lines;
}

void LineSplitter::cut_long_line(std::vector<std::string>& lines) {
  // A carriage return one past the limit may yet be the first half of a CR LF line end; cutting
  // before it would turn a line of exactly the limit into that line and an empty one.
  while (pending_.size() > max_line_ && (pending_.size() > max_line_ + 1 || pending_.back() != '\r')) {
    // Back off over continuation bytes so that a character is not split between two pieces; a
    // run longer than any UTF-8 sequence is not text, and is cut where the limit falls.
    std::size_t cut = max_line_;
    while (cut > max_line_ - 3 && (static_cast<unsigned char>(pending_[cut]) & 0xC0) == 0x80) --cut;
    if ((static_cast<unsigned char>(pending_[cut]) & 0xC0) == 0x80) cut = max_line_;
    lines.push_back(pending_.substr(0, cut));
    pending_.erase(0, cut);
  }
}

std::optional<std::string> LineSplitter::finish() {
  if (pending_.empty()) return std::nullopt;
  std::string last = std::move(pending_);
  pending_.clear();
  return last;
}

std::optional<std::string_view> readiness_payload(std::string_view line) {
  if (line.size() <= kReadyMarker.size() || line.substr(0, kReadyMarker.size()) != kReadyMarker ||
      line[kReadyMarker.size()] != ' ') {
    return std::nullopt;
  }
  return line.substr(kReadyMarker.size() + 1);
}

std::vector<std::string> HostOutputTail::lines() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

void push_output_line(HostOutputTail& tail, std::string_view line) {
  std::lock_guard lock(tail.mutex_);
  if (tail.broken_) return;
  try {
    if (tail.lines_.size() >= HOST_OUTPUT_TAIL_LINES) tail.lines_.pop_front();
    tail.lines_.emplace_back(line);
  } catch (...) {
    // Out of memory half-way: the tail may have lost a line, so it is no longer trusted.
    tail.broken_ = true;
  }
}

std::string enrich_host_error(std::string_view message, const HostOutputTail& tail) {
  std::string found;
  {
    std::lock_guard lock(tail.mutex_);
    if (tail.broken_) return std::string(message);
    for (auto it = tail.lines_.rbegin(); it != tail.lines_.rend() && found.empty(); ++it) {
      for (std::string_view marker : kHostFailureMarkers) {
        if (it->find(marker) != std::string::npos) {
          found = *it;
          break;
        }
      }
    }
  }
  if (found.empty()) return std::string(message);
  return std::string(message) + ": " + found;
}

}  // namespace orvanti::desktop::host
