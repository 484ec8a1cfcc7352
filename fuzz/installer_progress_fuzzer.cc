// Fuzzes the runner installer's output path: the line splitter and the progress lines it feeds.
// Properties:
// - lines do not depend on how the stream is cut into reads: each is the stream's next piece up
//   to a line feed, without one carriage return before it, or marked too long (and empty) when
//   longer than the limit; the unfinished line never holds more than the limit and one byte;
// - a line too long or not UTF-8 is skipped as a fault and changes nothing;
// - every change follows the download's rule: a phase names its text or "downloading"; a percent
//   only with a known total that is not zero, 0..100 and never falling, emitted at 100 every time
//   and otherwise only 5 points or more past the last one; with a zero total no progress change;
//   with no total yet, one change without a percent for every progress line; the counts carried
//   are the last usable ones the installer reported.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "desktop_shell/python_runner/installer_progress.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace orvanti::desktop::python_runner;
using orvanti::fuzz::fail;
namespace json = orvanti::json;

struct ExpectedLine {
  bool too_long = false;
  std::string text;
};

// The lines as written from the splitting rule, for the whole stream at once.
std::vector<ExpectedLine> expected_lines(std::string_view stream, std::size_t max_bytes) {
  std::vector<ExpectedLine> out;
  std::size_t at = 0;
  while (at < stream.size()) {
    const std::size_t end = stream.find('\n', at);
    std::string_view piece = stream.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    if (piece.size() > max_bytes) out.push_back({true, {}});
    else out.push_back({false, std::string(piece)});
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

// The download as the rule describes it, kept beside the code's own.
struct Model {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  unsigned last_percent = 0;
};

std::optional<std::uint64_t> count_at(const json::Value& object, const char* key) {
  const json::Value* v = json::find(object, key);
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

void check_change(const std::optional<ProgressChange>& got, Model& model, std::string_view line,
                  std::string_view stream) {
  const auto value = json::parse(line);
  const json::Value* type = value && value->is_object() ? json::find(*value, "type") : nullptr;
  const std::string name = type != nullptr && type->is_string() ? type->get<std::string>() : "";
  if (name == "phase") {
    const json::Value* phase = json::find(*value, "phase");
    const ProgressChange want{phase != nullptr && phase->is_string() ? phase->get<std::string>() : "downloading",
                              std::nullopt, model.downloaded, model.total};
    if (!got || !(*got == want)) fail("a phase line's change differs", stream, line);
    return;
  }
  if (name != "progress") {
    if (got) fail("a change from a line that is not a progress line", stream, line);
    return;
  }
  if (auto d = count_at(*value, "downloaded")) model.downloaded = *d;
  if (auto t = count_at(*value, "total")) model.total = *t;
  if (!model.total) {
    const ProgressChange want{"downloading", std::nullopt, model.downloaded, std::nullopt};
    if (!got || !(*got == want)) fail("a progress line without a total differs", stream, line);
    return;
  }
  if (*model.total == 0) {
    if (got) fail("a change for a zero total", stream, line);
    return;
  }
  const unsigned __int128 product = static_cast<unsigned __int128>(model.downloaded) * 100;
  const std::uint64_t saturated = product > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(product);
  const std::uint64_t quotient = saturated / *model.total;
  const unsigned percent = static_cast<unsigned>(std::min<std::uint64_t>(quotient, 100));
  if (quotient < 100 && percent < model.last_percent + PROGRESS_EMIT_STEP) {
    if (got) fail("a change inside the throttle's step", stream, line);
    return;
  }
  if (!got || got->phase != "downloading" || got->percent != percent || got->downloaded != model.downloaded ||
      got->total != model.total) {
    fail("a progress change differs from the rule", stream, line);
  }
  model.last_percent = percent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  // The first byte picks the line limit: the real one, or a small one that short inputs exceed.
  // The next three are the sizes of the reads, taken in turn.
  const std::size_t max_bytes = data[0] < 0x80 ? kMaxInstallerLineBytes : data[0] & 0x3F;
  const std::size_t reads[3] = {1u + data[1], 1u + data[2], 1u + data[3]};
  const std::string_view stream(reinterpret_cast<const char*>(data + 4), size - 4);
  const std::vector<ExpectedLine> want = expected_lines(stream, max_bytes);

  LineSplitter splitter(max_bytes);
  DownloadProgress progress;
  Model model;
  std::optional<std::uint8_t> last_emitted;
  std::size_t taken = 0;
  auto drain = [&] {
    while (auto line = splitter.next()) {
      if (taken >= want.size()) fail("more lines than the stream holds", stream);
      const ExpectedLine& expected = want[taken++];
      if (line->too_long != expected.too_long || line->text != expected.text) {
        fail("line differs from the stream's piece", stream, line->text);
      }
      const TakenLine result = take_installer_line(*line, progress);
      if (line->too_long || !orvanti::fuzz::well_formed_utf8(line->text)) {
        const auto fault = line->too_long ? TakenLine::Fault::too_long : TakenLine::Fault::not_utf8;
        if (result.fault != fault || result.change) fail("a faulty line was not skipped as a fault", stream, line->text);
        continue;
      }
      if (result.fault != TakenLine::Fault::none) fail("a fault for a good line", stream, line->text);
      check_change(result.change, model, line->text, stream);
      if (result.change && result.change->percent) {
        const std::uint8_t percent = *result.change->percent;
        if (percent > 100) fail("percent above 100", stream, line->text);
        if (last_emitted && percent < *last_emitted) fail("percent fell", stream, line->text);
        if (percent < 100 && percent < (last_emitted ? *last_emitted : 0) + PROGRESS_EMIT_STEP) {
          fail("percent emitted inside the step", stream, line->text);
        }
        if (!result.change->total || *result.change->total == 0) fail("percent without a total", stream, line->text);
        last_emitted = percent;
      }
      if (progress.downloaded() != model.downloaded || progress.known_total() != model.total) {
        fail("counts differ from the last usable ones", stream, line->text);
      }
    }
  };

  std::size_t at = 0;
  for (unsigned turn = 0; at < stream.size(); ++turn) {
    const std::size_t n = std::min(reads[turn % 3], stream.size() - at);
    splitter.push(stream.substr(at, n));
    at += n;
    if (splitter.buffered_bytes() > max_bytes + 1) fail("an unfinished line held past the limit", stream);
    drain();
  }
  splitter.finish();
  drain();
  if (taken != want.size()) fail("lines missing at the end", stream);
  return 0;
}
