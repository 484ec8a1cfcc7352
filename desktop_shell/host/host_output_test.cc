/*
 * Checks how host output is cut into lines, how the readiness marker line yields its payload, how
 * the bounded tail keeps recent lines, and how a host error is extended with a tail line.
 * LineSplitter is fed chunks in read order and then finished, so a line may span reads and only
 * the unterminated rest comes from finish. The tail is filled with push_output_line, and
 * enrich_host_error then reads it. The cases compare whole outputs, so a missing, extra or
 * reordered line fails a case.
 */
#include "desktop_shell/host/host_output.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvanti::desktop::host {
namespace {

using Lines = std::vector<std::string>;

// Feeds the chunks in order and collects every line, the unterminated last one included.
Lines split(const std::vector<std::string>& chunks) {
  // Built without an argument, so the splitter uses its default length limit.
  LineSplitter splitter;
  Lines out;
  for (const auto& chunk : chunks) {
    for (auto& line : splitter.feed(chunk)) out.push_back(std::move(line));
  }
  // finish yields nothing when the input ended on a line feed or was empty, which is why "nothing"
  // and "empty lines" add no trailing empty entry.
  if (auto last = splitter.finish()) out.push_back(*last);
  return out;
}

TEST(LineSplitter, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Lines lines;
  } cases[] = {
      {"plain lines", {"a\nb\n"}, {"a", "b"}},
      {"CRLF", {"a\r\nb\r\n"}, {"a", "b"}},
      {"CR and LF in different reads", {"a\r", "\nb"}, {"a", "b"}},
      {"line spread over reads", {"ab", "c", "d\ne"}, {"abcd", "e"}},
      {"only one CR removed", {"a\r\r\n"}, {"a\r"}},
      {"CR inside a line stays", {"a\rb\n"}, {"a\rb"}},
      {"CR at the very end without LF stays", {"a\r"}, {"a\r"}},
      {"empty lines", {"\n\r\n\n"}, {"", "", ""}},
      {"nothing", {}, {}},
      {"no final LF", {"x\ny"}, {"x", "y"}},
  };
  // Only one CR directly before the LF is dropped, and a CR with no LF after it is kept, even as
  // the final byte.
  for (const Case& c : cases) EXPECT_EQ(split(c.chunks), c.lines) << c.name;
}

// With a limit of 8 bytes, a cut never lands inside a UTF-8 character: in "abcdefg" plus a
// two-byte character, 7 + 2 = 9 exceeds 8, so the piece ends after 7 bytes and the character opens
// the next piece. When the character ends exactly at byte 8 the piece stays whole. A run with no
// character start is cut at the limit itself.
TEST(LineSplitter, CutsLinesLongerThanTheLimitIntoPiecesAndKeepsCharactersWhole) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Lines lines;
  } cases[] = {
      {"at the limit stays whole", {"abcdefgh\n"}, {"abcdefgh"}},
      {"one past the limit", {"abcdefghi\n"}, {"abcdefgh", "i"}},
      {"several pieces over reads", {"abcde", "fghijklmnopq", "rs"}, {"abcdefgh", "ijklmnop", "qrs"}},
      {"CR before LF still removed after a cut", {"abcdefghij\r\n"}, {"abcdefgh", "ij"}},
      {"CRLF right after a full line adds no empty line", {"abcdefgh\r", "\n"}, {"abcdefgh"}},
      {"a lone CR past the limit is cut off like any byte", {"abcdefgh\r", "x\n"}, {"abcdefgh", "\rx"}},
      {"two-byte character kept whole", {"abcdefg\xC3\xA9x\n"}, {"abcdefg", "\xC3\xA9x"}},
      {"four-byte character kept whole", {"abcdef\xF0\x9F\x98\x80\n"}, {"abcdef", "\xF0\x9F\x98\x80"}},
      {"character ending at the limit", {"abcdef\xC3\xA9", "x"}, {"abcdef\xC3\xA9", "x"}},
      {"a run of continuation bytes is cut at the limit", {std::string(10, '\x80')},
       {std::string(8, '\x80'), std::string(2, '\x80')}},
  };
  for (const Case& c : cases) {
    // A small limit keeps the pieces short enough to write out by hand.
    LineSplitter splitter(8);
    Lines out;
    for (const auto& chunk : c.chunks) {
      for (auto& line : splitter.feed(chunk)) out.push_back(std::move(line));
    }
    if (auto last = splitter.finish()) out.push_back(*last);
    EXPECT_EQ(out, c.lines) << c.name;
  }
}

// 128 reads of 8192 bytes make 1 MiB, so 100 * 128 reads feed 100 MiB with no line feed.
TEST(LineSplitter, AnEndlessLineNeverWaitsBeyondTheLimit) {
  // 100 MiB without a line feed, in the relay's read size: everything but the last piece has
  // left the splitter after every read, and every byte comes out once.
  LineSplitter splitter;
  const std::string chunk(8192, 'x');
  std::size_t fed = 0, emitted = 0;
  for (int i = 0; i < 100 * 128; ++i) {
    fed += chunk.size();
    for (const std::string& piece : splitter.feed(chunk)) {
      // Only full pieces leave during feeding; a shorter remainder waits for more input or for
      // finish.
      ASSERT_EQ(piece.size(), kHostLineMaxBytes);
      emitted += piece.size();
    }
    // At most one limit's worth of bytes may be held back after any read.
    ASSERT_LE(fed - emitted, kHostLineMaxBytes);
  }
  // finish may return nothing when the fed total divides evenly into pieces, hence value_or("").
  emitted += splitter.finish().value_or("").size();
  EXPECT_EQ(emitted, fed);
}

// The payload is what follows the exact, case-sensitive marker and one single blank at the start
// of the line; a tab, no blank or an earlier prefix yields no payload, and a second blank belongs
// to the payload.
TEST(ReadinessLine, Cases) {
  struct Case {
    const char* name;
    const char* line;
    std::optional<std::string_view> payload;
  } cases[] = {
      {"record", "ORVANTI_HOST_READY {\"port\":1}", "{\"port\":1}"},
      {"marker and blank only", "ORVANTI_HOST_READY ", ""},
      {"marker alone", "ORVANTI_HOST_READY", std::nullopt},
      {"marker without blank", "ORVANTI_HOST_READY{}", std::nullopt},
      {"tab instead of blank", "ORVANTI_HOST_READY\t{}", std::nullopt},
      {"other letter case", "orvanti_host_ready {}", std::nullopt},
      {"marker later in the line", "x ORVANTI_HOST_READY {}", std::nullopt},
      {"two blanks keep the second", "ORVANTI_HOST_READY  {}", " {}"},
  };
  for (const Case& c : cases) EXPECT_EQ(readiness_payload(c.line), c.payload) << c.name;
}

TEST(HostOutputTail, KeepsTheNewestFortyLines) {
  HostOutputTail tail;
  EXPECT_TRUE(tail.lines().empty());
  for (int i = 1; i <= 41; ++i) push_output_line(tail, "line " + std::to_string(i));
  const Lines lines = tail.lines();
  ASSERT_EQ(lines.size(), HOST_OUTPUT_TAIL_LINES);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 41");
}

// The newest tail line that contains a marker phrase is appended after ": ", and plain lines after
// it do not matter. Without a matching line, the message comes back unchanged.
TEST(EnrichHostError, Cases) {
  const std::string message = "Node host exited before reporting readiness";
  struct Case {
    const char* name;
    Lines tail;
    std::string result;
  } cases[] = {
      {"older marker line behind a newer plain line",
       {"boot", "Error: failed to start server", "shutting down"},
       message + ": Error: failed to start server"},
      {"the newer of two marker lines", {"StoreAlreadyOwnedError: a", "x", "web build not found at /w"},
       message + ": web build not found at /w"},
      {"storage marker", {"storage upgrade blocked by another tab"}, message + ": storage upgrade blocked by another tab"},
      {"no marker", {"listening", "ok"}, message},
      {"markers are case-sensitive", {"Failed To Start", "storealreadyownederror"}, message},
      {"empty tail", {}, message},
  };
  for (const Case& c : cases) {
    HostOutputTail tail;
    for (const auto& line : c.tail) push_output_line(tail, line);
    EXPECT_EQ(enrich_host_error(message, tail), c.result) << c.name;
  }
}

// One marker line plus HOST_OUTPUT_TAIL_LINES - 1 noise lines exactly fill the tail, so one more
// push evicts the marker.
TEST(EnrichHostError, AMarkerLinePushedOutOfTheTailIsNoLongerFound) {
  HostOutputTail tail;
  push_output_line(tail, "failed to start");
  for (std::size_t i = 0; i < HOST_OUTPUT_TAIL_LINES - 1; ++i) push_output_line(tail, "noise");
  EXPECT_EQ(enrich_host_error("m", tail), "m: failed to start");
  push_output_line(tail, "noise");
  EXPECT_EQ(enrich_host_error("m", tail), "m");
}

}  // namespace
}  // namespace orvanti::desktop::host
