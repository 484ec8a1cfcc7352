/*
 * Tests the installer's progress handling. read_progress_line parses one JSON line, and
 * DownloadProgress::apply turns it into a change only when the percent has moved far enough or has
 * reached the end. LineSplitter cuts pushed bytes into bounded lines, and take_installer_line
 * combines splitting and parsing, marking faulty lines. The remaining tests fix the wording of
 * installer failure messages and which characters trim_white_space removes. Each case starts from
 * fresh state, so its result depends only on its own lines.
 */
#include "desktop_shell/python_runner/installer_progress.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvanti::desktop::python_runner {
namespace {

// For example, progress(3, 100) gives {"type":"progress","downloaded":3,"total":100}, with no
// spaces.
std::string progress(std::uint64_t downloaded, std::uint64_t total) {
  return R"({"type":"progress","downloaded":)" + std::to_string(downloaded) + R"(,"total":)" + std::to_string(total) + "}";
}

// The percents of the changes that a sequence of lines emits; "-" for a change without one.
std::vector<std::string> emitted(const std::vector<std::string>& lines) {
  // A new state for each call, so every case's throttle starts from nothing.
  DownloadProgress state;
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    auto parsed = read_progress_line(line);
    // Lines that fail to parse never reach the state, so they cannot move the throttle.
    if (!parsed) continue;
    if (auto change = state.apply(*parsed)) {
      // Each change becomes "phase:percent", so a case can list its expectations as short strings.
      out.push_back(change->phase + ":" + (change->percent ? std::to_string(*change->percent) : "-"));
    }
  }
  return out;
}

// With a total of 100, 3 emits nothing while 5 and 10 each emit. Both lines at 100 emit, since the
// end repeats without moving. In the saturation case, downloaded times 100 would overflow 64 bits,
// yet the expected percent is still 100.
TEST(InstallerProgress, ThrottlesByFivePointsAndRepeatsAtTheEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> expected;
  } cases[] = {
      {"steps of a known total",
       {progress(3, 100), progress(5, 100), progress(9, 100), progress(10, 100), progress(100, 100), progress(100, 100)},
       {"downloading:5", "downloading:10", "downloading:100", "downloading:100"}},
      {"a zero total emits nothing", {progress(0, 0), progress(10, 0)}, {}},
      {"no total yet: every line, no percent",
       {R"({"type":"progress","downloaded":1})", R"({"type":"progress","downloaded":2})"},
       {"downloading:-", "downloading:-"}},
      {"more than the total is 100 each time", {progress(300, 100), progress(400, 100)},
       {"downloading:100", "downloading:100"}},
      {"the product saturates instead of wrapping", {progress(UINT64_MAX / 50, UINT64_MAX / 100)}, {"downloading:100"}},
      {"a phase line leaves the throttle alone",
       {progress(5, 100), R"({"type":"phase","phase":"extracting"})", progress(7, 100), progress(10, 100)},
       {"downloading:5", "extracting:-", "downloading:10"}},
      {"an unnamed phase is downloading", {R"({"type":"phase"})", R"({"type":"phase","phase":7})"},
       {"downloading:-", "downloading:-"}},
      {"an empty phase name is kept", {R"({"type":"phase","phase":""})"}, {":-"}},
      {"lines to ignore",
       {"not json", "[1,2]", R"({"type":3})", R"({"downloaded":5,"total":10})", R"({"type":"other"})", "",
        R"({"type":"progress"} x)"},
       {}},
  };
  // The case name is attached so that a failing expectation names its case.
  for (const Case& c : cases) EXPECT_EQ(emitted(c.lines), c.expected) << c.name;
}

// After a valid 10 of 100, each following line carries a float, an exponent, a negative, a string,
// null or 2^64. None of these may replace the earlier counts.
TEST(InstallerProgress, KeepsTheEarlierCountForAValueThatIsNotACount) {
  DownloadProgress state;
  ASSERT_TRUE(state.apply(*read_progress_line(progress(10, 100))));
  for (const char* line : {R"({"type":"progress","downloaded":20.0,"total":-1})",
                           R"({"type":"progress","downloaded":2e1,"total":"100"})",
                           R"({"type":"progress","downloaded":18446744073709551616,"total":null})"}) {
    (void)state.apply(*read_progress_line(line));
    // The counts hold after every rejected line, not only the first.
    EXPECT_EQ(state.downloaded(), 10u) << line;
    EXPECT_EQ(state.known_total(), 100u) << line;
  }
  // Blanks around the object are accepted, and the omitted total leaves the earlier 100 in place.
  auto change = state.apply(*read_progress_line(R"( {"type":"progress","downloaded":18446744073709551615} )"));
  EXPECT_EQ(state.downloaded(), UINT64_MAX);
  ASSERT_TRUE(change);
  // UINT64_MAX downloaded of a total of 100 is capped at 100 percent.
  EXPECT_EQ(change->percent, 100);
  EXPECT_EQ(change->total, 100u);
}

// With a limit of 8, "one\r\n" gives "one" and "tw" joins "o" across pushes. The 20-byte line is
// reported once as too long. After finish, "last\r\r" loses only its final carriage return.
TEST(LineSplitter, SplitsDropsCarriageReturnsAndSkipsOverlongLines) {
  LineSplitter lines(8);
  lines.push("one\r\ntw");
  lines.push("o\n0123456789abcdef");
  lines.push("ghij\nlast\r\r");
  lines.finish();
  std::vector<std::string> seen;
  while (auto line = lines.next()) seen.push_back(line->too_long ? "<too long>" : line->text);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "<too long>", "last\r"}));

  // "abcd\r\n" fits a limit of 4, so the carriage return is not counted against it, while "abcde"
  // is too long.
  LineSplitter exact(4);
  exact.push("abcd\r\nabcde\n");
  EXPECT_EQ(exact.next()->text, "abcd");
  EXPECT_TRUE(exact.next()->too_long);
  // Both lines ended with a line feed and finish was never called, so nothing is left pending.
  EXPECT_FALSE(exact.has_line());
}

// With a limit of 50, the first line (45 bytes) parses, but 1 of 100 is below the throttle step,
// so it shows "-".
TEST(TakeInstallerLine, SkipsTooLongAndNonUtf8LinesAsFaultsAndReadsOn) {
  LineSplitter lines(50);
  // The second line is 60 bytes, over the limit of 50.
  lines.push(progress(1, 100) + "\n" + progress(123456789, 1000000000) + "\n");
  // "\xc3" opens a two-byte sequence that the quote cuts off, so this line is not UTF-8.
  lines.push("{\"type\":\"phase\",\"phase\":\"caf\xc3\"}\n" + progress(10, 100) + "\n");
  lines.finish();
  DownloadProgress state;
  std::vector<std::string> seen;
  while (auto line = lines.next()) {
    const TakenLine taken = take_installer_line(*line, state);
    switch (taken.fault) {
      case TakenLine::Fault::too_long: seen.push_back("too long"); break;
      case TakenLine::Fault::not_utf8: seen.push_back("not UTF-8"); break;
      case TakenLine::Fault::none:
        // 255 marks a change that carries no percent.
        seen.push_back(taken.change ? std::to_string(taken.change->percent.value_or(255)) : "-");
    }
  }
  // The skipped lines change neither the counts nor the throttle.
  EXPECT_EQ(seen, (std::vector<std::string>{"-", "too long", "not UTF-8", "10"}));
  // The count is 10 from the last line, not the 123456789 of the skipped line.
  EXPECT_EQ(state.downloaded(), 10u);
}

// Standard error is returned unchanged when it is valid UTF-8 with something besides white space.
// Otherwise the exit code or signal is given in words, even for code 0.
TEST(InstallerFailure, UsesStandardErrorElseTheExitInWords) {
  const InstallerExit code1{false, 1};
  EXPECT_EQ(installer_failure_message("checksum mismatch\n", code1), "checksum mismatch\n");
  EXPECT_EQ(installer_failure_message("", code1), "Python runner installer exited with code 1");
  // The ideographic space U+3000 counts as white space here.
  EXPECT_EQ(installer_failure_message(" \n\t\u3000", code1), "Python runner installer exited with code 1");
  EXPECT_EQ(installer_failure_message("bad \xff bytes", code1), "Python runner installer exited with code 1");
  EXPECT_EQ(installer_failure_message("", InstallerExit{false, 0}), "Python runner installer exited with code 0");
  EXPECT_EQ(installer_failure_message("", InstallerExit{true, 9}), "Python runner installer exited with signal 9");
}

// Unicode spaces such as no-break, ideographic and line separator are trimmed, and text of only
// blanks becomes empty. Non-ASCII content is kept.
TEST(TrimWhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space("\u3000\u00a0 https://x/ \t\n\u2028"), "https://x/");
  EXPECT_EQ(trim_white_space("\u200b3.12\u200b"), "\u200b3.12\u200b");  // a zero-width space is not white space
  EXPECT_EQ(trim_white_space("  "), "");
  EXPECT_EQ(trim_white_space("中文 "), "中文");
}

}  // namespace
}  // namespace orvanti::desktop::python_runner
