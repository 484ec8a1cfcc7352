/*
 * Tests for the host commands, run against two fakes: ScriptedDialogs answers every dialog with
 * one scripted choice and records each request, and RecordingClipboard keeps the last image
 * written or fails with a set text. compact turns both a result and a rejection into one string,
 * so each outcome is checked with a single comparison. The SaveTextFile fixture gives each test a
 * fresh temporary directory and removes it afterwards. png_base64 builds real Base64 PNG input, so
 * screenshots go through the full decode path.
 */
#include "desktop_shell/commands/host_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "desktop_shell/clipboard/base64.h"
#include "desktop_shell/clipboard/image_codec.h"

namespace orvanti::desktop {
namespace {

namespace fs = std::filesystem;

// Answers every dialog with `answer` and records what it was asked.
class ScriptedDialogs : public Dialogs {
 public:
  // Left empty, every dialog reports a cancel.
  std::optional<DialogChoice> answer;
  // One entry per dialog call ("folder" or "save"), in call order.
  std::vector<std::string> asked;
  // The most recent request, so a test can check the title and proposed name that a command passed
  // on.
  std::optional<FileDialog> last;

  MessageAnswer message(const MessageDialog&) override { return MessageAnswer::ok; }
  std::optional<DialogChoice> pick_folder(const FileDialog& dialog) override { return ask("folder", dialog); }
  std::optional<fs::path> pick_file(const FileDialog&) override { return std::nullopt; }
  std::optional<DialogChoice> save_file(const FileDialog& dialog) override { return ask("save", dialog); }

 private:
  std::optional<DialogChoice> ask(const char* kind, const FileDialog& dialog) {
    asked.emplace_back(kind);
    last = dialog;
    return answer;
  }
};

class RecordingClipboard : public NativeClipboard {
 public:
  std::optional<ClipboardImage> written;
  std::optional<std::string> write_error;
  // The reads always fail, because these tests only look at writes.
  void read_uri_list(ClipboardReadDone<std::string> done) override { done(Unexpected{"none"}); }
  void read_text(ClipboardReadDone<std::string> done) override { done(Unexpected{"none"}); }
  void read_image(ClipboardReadDone<ClipboardImage> done) override { done(Unexpected{"none"}); }
  // With write_error set, the write fails before recording anything, so `written` stays empty.
  ClipboardVoid write_image(const ClipboardImage& image) override {
    if (write_error) return Unexpected{*write_error};
    written = image;
    return std::monostate{};
  }
};

// A rejection gets the prefix "rejected: ", which keeps it apart from a refused result that is
// still JSON with "success":false.
std::string compact(const CommandResult& result) {
  return result ? json::write_compact(*result) : "rejected: " + result.error();
}

TEST(SelectDirectory, CancelledChosenAndNonLocalAnswers) {
  ScriptedDialogs dialogs;
  // The default empty answer is a cancel, which yields an empty filePaths array rather than a
  // rejection.
  EXPECT_EQ(compact(select_directory(dialogs, {"Pick a folder"})), R"({"canceled":true,"filePaths":[]})");
  ASSERT_TRUE(dialogs.last);
  EXPECT_EQ(dialogs.last->title, "Pick a folder");
  EXPECT_FALSE(dialogs.last->proposed_name);

  // The path holds a valid multibyte sequence and an invalid trailing byte. The expected text
  // keeps the first unchanged and replaces the second, which shows to_valid at work.
  dialogs.answer = fs::path("/home/ann/\xe6\x96\x87 docs\xff");
  EXPECT_EQ(compact(select_directory(dialogs, {std::nullopt})),
            "{\"canceled\":false,\"filePaths\":[\"/home/ann/\xe6\x96\x87 docs\xef\xbf\xbd\"]}");
  // A missing title reaches the dialog as missing, not as an empty text.
  EXPECT_FALSE(dialogs.last->title);

  // A choice that is not a filesystem path rejects even though the user picked something.
  dialogs.answer = NonLocalChoice{"sftp://host/folder"};
  EXPECT_EQ(compact(select_directory(dialogs, {std::nullopt})), "rejected: URL is not a valid path");
}

class SaveTextFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template must be a writable array and not a
    // string literal.
    char name[] = "/tmp/save-text-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SaveTextFile, CancellingWritesNothing) {
  ScriptedDialogs dialogs;
  SaveTextFileOptions options{"Save", "notes.md", "text"};
  EXPECT_EQ(compact(save_text_file(dialogs, options)), R"({"canceled":true,"filePath":null})");
  EXPECT_EQ(dialogs.last->title, "Save");
  EXPECT_EQ(dialogs.last->proposed_name, "notes.md");
  // A cancel must not create the target or any other file.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(SaveTextFile, TheChosenFileHoldsExactlyTheContent) {
  ScriptedDialogs dialogs;
  const fs::path target = dir_ / "notes.md";
  { std::ofstream(target) << std::string(100, '#'); }
  dialogs.answer = target;
  // The CRLF and the missing final newline check that the bytes are written as they are; the file
  // is read back in binary mode for the same reason.
  const std::string content = "\xe4\xbd\xa0\xe5\xa5\xbd\r\nno newline at the end";
  // A full path as the proposed name is passed on unchanged.
  auto result = save_text_file(dialogs, {std::nullopt, "/elsewhere/draft.md", content});
  EXPECT_EQ(compact(result), R"({"canceled":false,"filePath":")" + target.string() + R"("})");
  EXPECT_EQ(dialogs.last->proposed_name, "/elsewhere/draft.md");
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
}

TEST_F(SaveTextFile, FailuresRejectWithTheirTexts) {
  ScriptedDialogs dialogs;
  dialogs.answer = NonLocalChoice{"smb://server/share/notes.md"};
  EXPECT_EQ(compact(save_text_file(dialogs, {std::nullopt, std::nullopt, "x"})), "rejected: URL is not a valid path");
  // Choosing the directory itself makes the write fail, and the system's error text comes back
  // unchanged as the rejection.
  dialogs.answer = dir_;
  EXPECT_EQ(compact(save_text_file(dialogs, {std::nullopt, std::nullopt, "x"})),
            "rejected: Is a directory (os error 21)");
}

// Pixel i holds i mod 256, with 4 bytes per pixel, so a 5×3 image has 60 bytes valued 0 to 59.
// Widening width to size_t before multiplying keeps the product out of 32-bit arithmetic.
std::string png_base64(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>* pixels = nullptr) {
  ClipboardImage image{width, height, {}};
  for (std::size_t i = 0; i < std::size_t{width} * height * 4; ++i) image.pixels.push_back(static_cast<std::uint8_t>(i));
  if (pixels != nullptr) *pixels = image.pixels;
  auto png = encode_png(image);
  EXPECT_TRUE(png);
  return base64_encode(*png);
}

TEST(CaptureScreenshot, PutsThePixelsOnTheClipboard) {
  RecordingClipboard clipboard;
  std::vector<std::uint8_t> pixels;
  // The declared 5×3 matches the encoded image, so the transfer is accepted.
  auto result = capture_screenshot(clipboard, {png_base64(5, 3, &pixels), 5, 3});
  EXPECT_EQ(compact(result), R"({"success":true,"width":5,"height":3})");
  ASSERT_TRUE(clipboard.written);
  EXPECT_EQ(clipboard.written->width, 5u);
  EXPECT_EQ(clipboard.written->height, 3u);
  // The pixels come through encoding, Base64 and decoding byte for byte.
  EXPECT_EQ(clipboard.written->pixels, pixels);
}

TEST(CaptureScreenshot, RefusedTransfersLeaveTheClipboardAlone) {
  RecordingClipboard clipboard;
  // Only the height differs from the encoded image; the next call differs only in width. Both are
  // refused results, not rejections.
  EXPECT_EQ(compact(capture_screenshot(clipboard, {png_base64(5, 3), 5, 4})),
            R"({"success":false,"error":"Screenshot dimensions changed during transfer"})");
  EXPECT_EQ(compact(capture_screenshot(clipboard, {png_base64(5, 3), 6, 3})),
            R"({"success":false,"error":"Screenshot dimensions changed during transfer"})");
  // One character over the limit is refused before decoding, whatever the text holds.
  EXPECT_EQ(compact(capture_screenshot(clipboard, {std::string(SCREENSHOT_MAX_BASE64_CHARS + 1, '!'), 1, 1})),
            R"({"success":false,"error":"Screenshot exceeds the 32 MB transfer limit"})");
  // Exactly at the limit the text is decoded (and these bytes are no PNG).
  auto at_limit = capture_screenshot(clipboard, {std::string(SCREENSHOT_MAX_BASE64_CHARS, 'A'), 1, 1});
  // At exactly the limit the size check passes, so decoding runs, and these bytes then fail as a
  // PNG.
  ASSERT_FALSE(at_limit);
  EXPECT_NE(at_limit.error().find("not a PNG"), std::string::npos) << at_limit.error();
  // None of the refused or rejected calls above reached the clipboard.
  EXPECT_FALSE(clipboard.written);
}

TEST(CaptureScreenshot, DecodingAndClipboardFailuresReject) {
  RecordingClipboard clipboard;
  const std::string png = png_base64(2, 2);
  // The data-URL prefix is not stripped, so the Base64 decoder rejects a character inside it.
  EXPECT_EQ(compact(capture_screenshot(clipboard, {"data:image/png;base64," + png, 2, 2})),
            "rejected: Invalid symbol 58, offset 4.");
  // Line breaks inserted after the first 8 characters are not skipped: decoding rejects at offset
  // 8.
  EXPECT_EQ(compact(capture_screenshot(clipboard, {png.substr(0, 8) + "\r\n" + png.substr(8), 2, 2})),
            "rejected: Invalid symbol 13, offset 8.");
  // Valid Base64 of bytes that are not a PNG gets past decoding and is rejected by decode_png.
  const std::vector<std::uint8_t> jpeg = {0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1};
  auto not_png = capture_screenshot(clipboard, {base64_encode(jpeg), 2, 2});
  ASSERT_FALSE(not_png);
  EXPECT_NE(not_png.error().find("not a PNG"), std::string::npos);
  EXPECT_FALSE(clipboard.written);

  // A clipboard failure rejects with the clipboard's own text, unchanged.
  clipboard.write_error = "The native clipboard is not accessible due to being held by another party.";
  EXPECT_EQ(compact(capture_screenshot(clipboard, {png, 2, 2})),
            "rejected: The native clipboard is not accessible due to being held by another party.");
}

}  // namespace
}  // namespace orvanti::desktop
