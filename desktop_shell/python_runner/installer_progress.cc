/*
 * Turns the installer's standard output into status changes. LineSplitter cuts raw bytes into
 * bounded lines, and take_installer_line screens each line for length and UTF-8 before parsing it
 * with read_progress_line. DownloadProgress keeps the running counts and decides which progress
 * changes get emitted. The failure texts prefer the installer's standard error over its exit code
 * or signal, but only when that error holds something besides Unicode white space.
 */
#include "desktop_shell/python_runner/installer_progress.h"

#include <algorithm>
#include <limits>

#include "common/json/json.h"
#include "common/text/utf8.h"

namespace orvanti::desktop::python_runner {

namespace {

// A count only when the value is a non-negative integer written without fraction or exponent; the
// JSON layer keeps exactly those as number_unsigned.
std::optional<std::uint64_t> count_of(const json::Value* value) {
  // Negative, fractional or non-numeric values give no count, so a malformed field leaves the
  // stored count unchanged instead of resetting it.
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

bool is_white_space(char32_t c) {
  // Unicode's White_Space property.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::optional<RunnerProgressLine> read_progress_line(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* type = json::find(*parsed, "type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  RunnerProgressLine out;
  const std::string& name = type->get_ref<const std::string&>();
  if (name == "phase") {
    out.type = RunnerProgressLine::Type::phase;
    const json::Value* phase = json::find(*parsed, "phase");
    out.phase = phase != nullptr && phase->is_string() ? phase->get<std::string>() : "downloading";
    return out;
  }
  if (name == "progress") {
    out.type = RunnerProgressLine::Type::progress;
    out.downloaded = count_of(json::find(*parsed, "downloaded"));
    out.total = count_of(json::find(*parsed, "total"));
    return out;
  }
  return std::nullopt;
}

std::optional<ProgressChange> DownloadProgress::apply(const RunnerProgressLine& line) {
  if (line.type == RunnerProgressLine::Type::phase) {
    // A phase line passes its phase through without a percent but with the counts seen so far.
    return ProgressChange{line.phase, std::nullopt, downloaded_, known_total_};
  }
  // Absent fields keep their earlier values, so a line carrying only "downloaded" still uses a
  // total seen before.
  if (line.downloaded) downloaded_ = *line.downloaded;
  if (line.total) known_total_ = *line.total;
  if (!known_total_) return ProgressChange{"downloading", std::nullopt, downloaded_, std::nullopt};
  const std::uint64_t total = *known_total_;
  // A total of zero would divide by zero, so such lines emit nothing.
  if (total == 0) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The multiplication saturates instead of overflowing, and a download that exceeds its total is
  // clamped to 100. For example, 30 of 200 gives 3000 / 200 = 15 percent.
  const std::uint64_t scaled = downloaded_ > kMax / 100 ? kMax : downloaded_ * 100;
  const std::uint64_t quotient = scaled / total;
  const auto percent = static_cast<std::uint8_t>(std::min<std::uint64_t>(quotient, 100));
  // Below 100, a change passes only after rising at least PROGRESS_EMIT_STEP above the last
  // emitted percent. For example, after 15, a reading of 18 is dropped and 20 is emitted. A
  // quotient of 100 or more is emitted every time.
  if (quotient < 100 && percent < last_emitted_percent_ + PROGRESS_EMIT_STEP) return std::nullopt;
  last_emitted_percent_ = percent;
  return ProgressChange{"downloading", percent, downloaded_, total};
}

void LineSplitter::push(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (!discarding_) {
      // One byte more than the bound may be a carriage return that the line feed will drop.
      if (partial_.size() + piece.size() > max_bytes_ + 1) {
        // Once over the bound, the rest of this line is dropped until its line feed, which keeps
        // memory bounded.
        discarding_ = true;
        partial_.clear();
      } else {
        partial_.append(piece);
      }
    }
    // Without a line feed, the piece stays pending for the next push or for finish.
    if (end == std::string_view::npos) return;
    complete_line();
    bytes.remove_prefix(end + 1);
  }
}

void LineSplitter::finish() {
  // A stream that ends mid-line still yields that line, but an empty tail after a final line feed
  // yields nothing.
  if (discarding_ || !partial_.empty()) complete_line();
}

void LineSplitter::complete_line() {
  // After one trailing carriage return is dropped, a line still longer than max_bytes_ counts as
  // too long.
  if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
  if (discarding_ || partial_.size() > max_bytes_) {
    ready_.push_back(Line{{}, true});
  } else {
    ready_.push_back(Line{std::move(partial_), false});
  }
  partial_.clear();
  discarding_ = false;
}

std::optional<LineSplitter::Line> LineSplitter::next() {
  if (ready_.empty()) return std::nullopt;
  Line line = std::move(ready_.front());
  ready_.pop_front();
  return line;
}

TakenLine take_installer_line(const LineSplitter::Line& line, DownloadProgress& progress) {
  // Faults are checked first; an ordinary but meaningless line returns the default, with no fault
  // and no change.
  if (line.too_long) return {TakenLine::Fault::too_long, std::nullopt};
  if (!utf8::is_valid(line.text)) return {TakenLine::Fault::not_utf8, std::nullopt};
  auto parsed = read_progress_line(line.text);
  if (!parsed) return {};
  return {TakenLine::Fault::none, progress.apply(*parsed)};
}

std::string installer_exit_text(const InstallerExit& exit) {
  return std::string("Python runner installer exited with ") + (exit.signaled ? "signal " : "code ") +
         std::to_string(exit.value);
}

std::string installer_failure_message(std::string_view stderr_bytes, const InstallerExit& exit) {
  // Trimming only decides whether the error says anything; the untrimmed text is what gets
  // returned.
  if (utf8::is_valid(stderr_bytes) && !trim_white_space(stderr_bytes).empty()) return std::string(stderr_bytes);
  return installer_exit_text(exit);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t pos = begin;
    auto c = utf8::decode_next(text, pos);
    if (!c || !is_white_space(*c)) break;
    begin = pos;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last scalar value.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    auto c = utf8::decode_next(text, pos);
    // Stops unless the decoded scalar ends exactly at `end` and is white space, so a malformed
    // tail is kept.
    if (!c || pos != end || !is_white_space(*c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace orvanti::desktop::python_runner
