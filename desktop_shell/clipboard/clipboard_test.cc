/*
 * Tests of the clipboard helpers and readings against FakeClipboard. The fake logs each read's
 * kind and answers at once or queues the answer. It can also make chosen kinds time out with
 * kClipboardOwnerSilent. Wrappers turn the callback readings into return values for a fake that
 * answers at once, and flag any reading that never answered. The tests check the order of the
 * steps, where a reading stops, the limits on files and pictures, and readings whose answers
 * interleave.
 */
#include "desktop_shell/clipboard/clipboard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "desktop_shell/clipboard/base64.h"
#include "desktop_shell/clipboard/image_codec.h"
#include "desktop_shell/managed_state.h"

namespace orvanti::desktop {
namespace {

TEST(ClipboardFileName, IsTheFinalNameOrTheWholePath) {
  struct Case {
    std::string_view path, name;
  };
  // Cases cover trailing "/" and "/." forms, the root and ".." (whole path), a backslash kept
  // inside a name, and ill-formed bytes repaired to U+FFFD.
  const Case cases[] = {
      {"/home/ann/docs/report.pdf", "report.pdf"},
      {"/home/ann/photos/", "photos"},
      {"/home/ann/photos//./", "photos"},
      {"/home/ann/photos/.", "photos"},
      {"report.pdf", "report.pdf"},
      {"/", "/"},  // the root is not a name
      {"//", "//"},
      {"/home/ann/..", "/home/ann/.."},
      {"..", ".."},
      {"", ""},
      {"/srv/a\\b.txt", "a\\b.txt"},  // a backslash is part of a name here
      {"/tmp/caf\xc3\xa9 \xe6\x96\x87.txt", "caf\xc3\xa9 \xe6\x96\x87.txt"},
      {"/tmp/bad\xff\xfe.txt", "bad\xef\xbf\xbd\xef\xbf\xbd.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(clipboard_file_name(c.path), c.name) << c.path;
}

TEST(ClipboardFile, JsonLeavesAbsentFieldsOut) {
  // The ill-formed byte is repaired in both the name and the path.
  auto files = clipboard_files_from_paths({"/home/ann/photos", "/tmp/x\xff"});
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(json::write_compact(to_json(files[0])), R"({"name":"photos","path":"/home/ann/photos"})");
  EXPECT_EQ(json::write_compact(to_json(files[1])), "{\"name\":\"x\xef\xbf\xbd\",\"path\":\"/tmp/x\xef\xbf\xbd\"}");
  ClipboardContent content;
  EXPECT_EQ(json::write_compact(to_json(content)), R"({"text":"","files":[]})");
  // Aggregate order is name, path, dataBase64, mime: a picture record with no path.
  content.files.push_back({"image.png", std::nullopt, "AAAA", "image/png"});
  EXPECT_EQ(json::write_compact(to_json(content)),
            R"({"text":"","files":[{"name":"image.png","dataBase64":"AAAA","mime":"image/png"}]})");
}

TEST(UriList, YieldsTheLocalPathsPercentDecoded) {
  struct Case {
    std::string_view uri;
    std::optional<std::string> path;
  };
  // "%ff" comes back as a raw 0xff byte, because decoding does no UTF-8 repair. "a%2Fb" gives a
  // real separator. Anything after '?' or '#' is dropped.
  const Case cases[] = {
      {"file:///home/ann/a%20b.txt", "/home/ann/a b.txt"},
      {"FILE://localhost/tmp/x", "/tmp/x"},
      {"file://LocalHost/tmp/x", "/tmp/x"},
      {"file:///tmp/%E6%96%87", "/tmp/\xe6\x96\x87"},
      {"file:///tmp/%ff", "/tmp/\xff"},
      {"file:///tmp/a%2Fb", "/tmp/a/b"},
      {"file:///tmp/q?x=1#frag", "/tmp/q"},
      {"file://server/share/x", std::nullopt},
      {"file://localhostile/x", std::nullopt},
      {"https://example.invalid/x", std::nullopt},
      {"sftp:///tmp/x", std::nullopt},
      {"file:///tmp/%2", std::nullopt},
      {"file:///tmp/%zz", std::nullopt},
      {"file:///tmp/a%00b", std::nullopt},
      {"file:", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(file_uri_to_path(c.uri), c.path) << c.uri;

  // The comment line, the blank line and the non-file URI are skipped; CRLF and LF lines mix, and
  // the last line has no line break.
  EXPECT_EQ(paths_from_uri_list("# copied\r\nfile:///a\r\n\r\nhttp://x/y\r\nfile:///b%20c\nfile:///d"),
            (std::vector<std::string>{"/a", "/b c", "/d"}));
}

// A clipboard whose content the test sets; an absent kind reads as an error. A read answers at
// once, or, with `later` set, when the test calls answer_next() (like an owner answering through
// the loop).
class FakeClipboard : public NativeClipboard {
 public:
  // A kind left as nullopt answers with the error "no <kind>", which the readings treat as no data
  // of that kind.
  std::optional<std::string> uri_list, text;
  std::optional<ClipboardImage> image;
  // Each read's kind, in the order requested, so tests can show which steps a reading reached.
  std::vector<std::string> reads;
  bool later = false;
  std::vector<std::string> silent;  // kinds whose owner lets the read time out

  void read_uri_list(ClipboardReadDone<std::string> done) override { give("uri-list", uri_list, std::move(done)); }
  void read_text(ClipboardReadDone<std::string> done) override { give("text", text, std::move(done)); }
  void read_image(ClipboardReadDone<ClipboardImage> done) override { give("image", image, std::move(done)); }
  ClipboardVoid write_image(const ClipboardImage& written) override {
    image = written;
    return std::monostate{};
  }

  // Answers the oldest waiting read; false when none waits.
  bool answer_next() {
    if (waiting_.empty()) return false;
    auto answer = std::move(waiting_.front());
    waiting_.pop_front();
    answer();
    return true;
  }

 private:
  template <class T>
  void give(const char* kind, const std::optional<T>& value, ClipboardReadDone<T> done) {
    reads.emplace_back(kind);
    // The content as it is when the answer goes out.
    const bool times_out = std::find(silent.begin(), silent.end(), kind) != silent.end();
    // The lambda captures `value` by reference, so a queued answer gives the field's value when it
    // is answered, while `times_out` is fixed when the read is made.
    auto answer = [kind, &value, times_out, done = std::move(done)] {
      // Uses the exact kClipboardOwnerSilent text, which is what makes read_clipboard_content
      // stop.
      if (times_out) return done(Unexpected{std::string(kClipboardOwnerSilent)});
      if (!value) return done(Unexpected{std::string("no ") + kind});
      done(*value);
    };
    if (later) {
      waiting_.push_back(std::move(answer));
    } else {
      answer();
    }
  }
  std::deque<std::function<void()>> waiting_;
};

// The readings' answers from a clipboard that answers at once.
ClipboardContent read_clipboard_content(NativeClipboard& clipboard) {
  std::optional<ClipboardContent> answer;
  read_clipboard_content(clipboard, [&](ClipboardContent content) { answer = std::move(content); });
  EXPECT_TRUE(answer.has_value());
  return answer.value_or(ClipboardContent{});
}

std::string read_clipboard_text(NativeClipboard& clipboard) {
  std::optional<std::string> answer;
  read_clipboard_text(clipboard, [&](std::string text) { answer = std::move(text); });
  EXPECT_TRUE(answer.has_value());
  return answer.value_or("not answered");
}

json::Value read_paste_payload(const ManagedState& state) {
  std::optional<json::Value> answer;
  read_paste_payload(state, [&](json::Value payload) { answer = std::move(payload); });
  EXPECT_TRUE(answer.has_value());
  return answer.value_or(json::Value("not answered"));
}

// Each pixel gets `shade` in its red, green and blue bytes and 0xff alpha, for width * height * 4
// bytes in all.
ClipboardImage solid(std::size_t width, std::size_t height, std::uint8_t shade = 0x40) {
  ClipboardImage image{width, height, std::vector<std::uint8_t>(width * height * 4, shade)};
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 0xff;
  return image;
}

// The list holds the root, a remote URL and 150 files. The remote URL is skipped and the root is
// kept (named "/"), so files[1] is /f/0. The cap of 100 ends at /f/98. Only the file list is read.
TEST(ReadClipboardContent, FilesComeFirstAndTextAndImageAreThenNotRead) {
  FakeClipboard clipboard;
  std::string list;
  for (int i = 0; i < 150; ++i) list += "file:///f/" + std::to_string(i) + "\r\n";
  clipboard.uri_list = "file:///\r\nhttp://remote/x\r\n" + list;
  clipboard.text = "copied text";
  clipboard.image = solid(2, 2);

  ClipboardContent content = read_clipboard_content(clipboard);
  EXPECT_EQ(content.text, "");
  ASSERT_EQ(content.files.size(), CLIPBOARD_MAX_FILES);
  EXPECT_EQ(content.files[0].name, "/");  // the copied root
  EXPECT_EQ(content.files[0].path, "/");
  EXPECT_EQ(content.files[1].name, "0");
  EXPECT_EQ(content.files[99].path, "/f/98");
  EXPECT_EQ(clipboard.reads, std::vector<std::string>{"uri-list"});
}

TEST(ReadClipboardContent, TextWhenNoFileIsCopied) {
  struct Case {
    std::optional<std::string> uri_list;
    std::string text;
  };
  // A list without local files counts as no files; blanks and line breaks are text.
  const Case cases[] = {{std::nullopt, "plain \xe6\x96\x87\r\n"}, {"https://x/y\r\n", " \n "}, {"", "x"}};
  for (const Case& c : cases) {
    FakeClipboard clipboard;
    clipboard.uri_list = c.uri_list;
    clipboard.text = c.text;
    clipboard.image = solid(1, 1);
    ClipboardContent content = read_clipboard_content(clipboard);
    EXPECT_EQ(content.text, c.text);
    EXPECT_TRUE(content.files.empty());
    EXPECT_EQ(clipboard.reads, (std::vector<std::string>{"uri-list", "text"}));
  }
}

// An owner that lets one step's read time out is asked nothing more: the reading is empty.
TEST(ReadClipboardContent, ASilentOwnerEndsTheReadingAtTheStepItLetTimeOut) {
  struct Case {
    std::string silent;
    std::vector<std::string> reads;
  };
  // Silent at the file list: one read. Silent at the text: two reads, and the picture is never
  // asked for.
  const Case cases[] = {{"uri-list", {"uri-list"}}, {"text", {"uri-list", "text"}}};
  for (const Case& c : cases) {
    FakeClipboard clipboard;
    clipboard.silent = {c.silent};
    clipboard.text = "held";
    clipboard.image = solid(1, 1);
    EXPECT_EQ(json::write_compact(to_json(read_clipboard_content(clipboard))), R"({"text":"","files":[]})");
    EXPECT_EQ(clipboard.reads, c.reads) << c.silent;
  }
}

TEST(ReadClipboardContent, AnImageBecomesOnePngRecord) {
  FakeClipboard clipboard;
  clipboard.text = "";  // an empty text moves on to the image
  clipboard.image = solid(3, 2);
  // Changing one pixel makes the comparison after the PNG round trip show that pixel order is
  // kept.
  clipboard.image->pixels[0] = 0x12;  // one pixel apart from the rest
  ClipboardContent content = read_clipboard_content(clipboard);
  EXPECT_EQ(content.text, "");
  ASSERT_EQ(content.files.size(), 1u);
  const ClipboardFile& record = content.files[0];
  EXPECT_EQ(record.name, "image.png");
  EXPECT_EQ(record.mime, "image/png");
  EXPECT_FALSE(record.path);
  ASSERT_TRUE(record.dataBase64);
  auto png = base64_decode(*record.dataBase64);
  ASSERT_TRUE(png);
  auto decoded = decode_png(*png);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 3u);
  EXPECT_EQ(decoded->height, 2u);
  EXPECT_EQ(decoded->pixels, clipboard.image->pixels);
}

TEST(ReadClipboardContent, ImagesOutsideTheLimitsAndEmptyClipboardsGiveNothing) {
  // 4096 x 2048 is exactly CLIPBOARD_IMAGE_MAX_PIXELS. One more row goes over it, a width of 2^32
  // fails the 32-bit check, and a buffer one byte short fails the size check.
  EXPECT_TRUE(clipboard_image_offerable(solid(4096, 2048)));
  EXPECT_FALSE(clipboard_image_offerable(ClipboardImage{4096, 2049, {}}));
  EXPECT_FALSE(clipboard_image_offerable(ClipboardImage{std::size_t{1} << 32, 1, {}}));
  ClipboardImage short_pixels = solid(2, 2);
  short_pixels.pixels.pop_back();
  EXPECT_FALSE(clipboard_image_offerable(short_pixels));

  // No picture, one too large, one short of bytes and an empty 0 x 0 one: each reads as nothing,
  // and with no text set the text reading gives "".
  const std::optional<ClipboardImage> images[] = {std::nullopt, solid(4096, 2049), short_pixels,
                                                  ClipboardImage{0, 0, {}}};
  for (const auto& image : images) {
    FakeClipboard clipboard;
    clipboard.image = image;
    ClipboardContent content = read_clipboard_content(clipboard);
    EXPECT_EQ(content.text, "");
    EXPECT_TRUE(content.files.empty());
    EXPECT_EQ(read_clipboard_text(clipboard), "");
  }
}

// The largest picture allowed still yields a record, so its PNG stays within
// CLIPBOARD_IMAGE_MAX_PNG_BYTES.
TEST(ReadClipboardContent, TheLargestOfferedImageIsEncoded) {
  FakeClipboard clipboard;
  clipboard.image = solid(4096, 2048);
  ClipboardContent content = read_clipboard_content(clipboard);
  ASSERT_EQ(content.files.size(), 1u);
  EXPECT_EQ(content.files[0].name, "image.png");
}

TEST(ReadClipboardText, IsTheTextUnchanged) {
  FakeClipboard clipboard;
  clipboard.uri_list = "file:///a\r\n";
  clipboard.text = "  two\r\nlines  ";
  EXPECT_EQ(read_clipboard_text(clipboard), "  two\r\nlines  ");
  // The text reading asks for the text only, even when a file list is on the clipboard.
  EXPECT_EQ(clipboard.reads, std::vector<std::string>{"text"});
}

// Readings whose owner answers later: each waits for its own answers step by step, and the one
// started second may finish first.
TEST(ReadClipboardContent, ReadingsInFlightAnswerWhenTheirOwnerAnswers) {
  // Queue trace. The content reading asks for the file list and the text reading asks for text.
  // The first answer (no list) makes the content reading ask for text. The second answers the text
  // reading. The third, given after the text is cleared, sends the content reading on to the
  // picture. The fourth finds no picture, so the content is empty.
  FakeClipboard clipboard;
  clipboard.later = true;
  clipboard.text = "late text";
  std::vector<std::string> answers;
  read_clipboard_content(clipboard, [&](ClipboardContent content) { answers.push_back("content:" + content.text); });
  read_clipboard_text(clipboard, [&](std::string text) { answers.push_back("text:" + text); });
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(clipboard.reads, (std::vector<std::string>{"uri-list", "text"}));

  ASSERT_TRUE(clipboard.answer_next());  // no file list: the content reading asks for text next
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(clipboard.reads, (std::vector<std::string>{"uri-list", "text", "text"}));
  ASSERT_TRUE(clipboard.answer_next());
  EXPECT_EQ(answers, std::vector<std::string>{"text:late text"});
  clipboard.text = "";  // copied over meanwhile: the content reading goes on to the picture
  ASSERT_TRUE(clipboard.answer_next());
  ASSERT_TRUE(clipboard.answer_next());
  EXPECT_FALSE(clipboard.answer_next());
  EXPECT_EQ(answers, (std::vector<std::string>{"text:late text", "content:"}));
  EXPECT_EQ(clipboard.reads, (std::vector<std::string>{"uri-list", "text", "text", "image"}));
}

TEST(PastePayload, ReadsTheRegisteredClipboardOrNothing) {
  ManagedState state;
  EXPECT_EQ(json::write_compact(read_paste_payload(state)), R"({"text":"","files":[]})");
  auto clipboard = std::make_shared<FakeClipboard>();
  clipboard->text = "pasted";
  // The fake is shared with the state, so setting uri_list afterwards changes what the next paste
  // reads, and the files then take precedence over the text.
  ASSERT_TRUE(state.manage<NativeClipboard>(clipboard));
  EXPECT_EQ(json::write_compact(read_paste_payload(state)), R"({"text":"pasted","files":[]})");
  clipboard->uri_list = "file:///tmp/a.txt\r\n";
  EXPECT_EQ(json::write_compact(read_paste_payload(state)),
            R"({"text":"","files":[{"name":"a.txt","path":"/tmp/a.txt"}]})");
}

}  // namespace
}  // namespace orvanti::desktop
