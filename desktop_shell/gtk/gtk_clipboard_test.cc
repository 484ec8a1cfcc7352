// Runs under a virtual display (registered with run_headless.sh): the system clipboard against
// another X client, xclip, which puts text, files and pictures there and reads what we offer.
#include "desktop_shell/gtk/gtk_clipboard.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "desktop_shell/clipboard/base64.h"
#include "desktop_shell/clipboard/image_codec.h"
#include "desktop_shell/clipboard/owner_requests.h"
#include "desktop_shell/gtk/glib_main_queue.h"
#include "desktop_shell/managed_state.h"

extern char** environ;

namespace orvanti::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Keeps the main loop turning (so that our own selection is served) until `done` holds.
template <class Predicate>
bool iterate_until(Predicate done, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A shell command's standard output, read on another thread while the main loop turns.
std::string shell_output(const std::string& command) {
  std::string out;
  std::atomic<bool> finished{false};
  std::thread reader([&] {
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[65536];
      for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
      ::pclose(pipe);
    }
    finished = true;
  });
  const bool ended = iterate_until([&] { return finished.load(); }, std::chrono::seconds(30));
  reader.join();
  EXPECT_TRUE(ended) << command;
  return out;
}

// A read's answer, waited for with the loop turning (bounded); `fallback` when none came. The
// answer goes to a place the read shares, so that one coming after a failed wait writes into no
// later test's frame.
template <class T, class Start>
T answer_of(Start start, T fallback) {
  auto answer = std::make_shared<std::optional<T>>();
  start([answer](T got) { *answer = std::move(got); });
  EXPECT_TRUE(iterate_until([&] { return answer->has_value(); }, std::chrono::seconds(30))) << "never answered";
  return *answer ? std::move(**answer) : std::move(fallback);
}

// Answers gathered by reads that may outlive the test's frame.
template <class T>
using Answers = std::shared_ptr<std::vector<T>>;
template <class T>
Answers<T> no_answers() {
  return std::make_shared<std::vector<T>>();
}
std::string content_json(const ClipboardContent& content) { return json::write_compact(to_json(content)); }
constexpr char kNothing[] = R"({"text":"","files":[]})";

Expected<std::string> read_uri_list(NativeClipboard& clipboard) {
  return answer_of<Expected<std::string>>([&](auto done) { clipboard.read_uri_list(done); },
                                          Unexpected{"never answered"});
}
Expected<std::string> read_text(NativeClipboard& clipboard) {
  return answer_of<Expected<std::string>>([&](auto done) { clipboard.read_text(done); }, Unexpected{"never answered"});
}
Expected<ClipboardImage> read_image(NativeClipboard& clipboard) {
  return answer_of<Expected<ClipboardImage>>([&](auto done) { clipboard.read_image(done); },
                                             Unexpected{"never answered"});
}
ClipboardContent read_clipboard_content(NativeClipboard& clipboard) {
  return answer_of<ClipboardContent>([&](auto done) { read_clipboard_content(clipboard, done); }, {});
}
std::string read_clipboard_text(NativeClipboard& clipboard) {
  return answer_of<std::string>([&](auto done) { read_clipboard_text(clipboard, done); }, "never answered");
}
json::Value read_paste_payload(const ManagedState& state) {
  return answer_of<json::Value>([&](auto done) { read_paste_payload(state, done); }, json::Value("never answered"));
}

class SystemClipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/gtk-clipboard-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
    // Start from an empty clipboard: take it, then give it up.
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, "", 0);
    gtk_clipboard_clear(clipboard);
  }
  void TearDown() override {
    if (owner_ > 0) {
      // SIGKILL ends the owner even while it is stopped.
      ::kill(owner_, SIGKILL);
      ::waitpid(owner_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  fs::path file(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Another program copies the file's bytes under `target`; waits until the clipboard shows them.
  void xclip_copy(const std::string& target, const std::string& bytes) {
    const fs::path source = file("copied", bytes);
    shell_output("xclip -selection clipboard -t '" + target + "' -i '" + source.string() + "' >/dev/null 2>&1");
  }
  // Another program owns the clipboard with `text` and stays this test's child (`owner_`), so that
  // the test can stop it; returns once the text can be read.
  void hold(const std::string& text) {
    const std::string source = file("held", text).string();
    const char* argv[] = {"xclip", "-quiet", "-selection", "clipboard", "-i", source.c_str(), nullptr};
    ASSERT_EQ(::posix_spawnp(&owner_, "xclip", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    ASSERT_TRUE(iterate_until([&] { return read_clipboard_text(clipboard_) == text; }));
  }

  GtkSystemClipboard clipboard_;
  fs::path dir_;
  pid_t owner_ = 0;
};

TEST_F(SystemClipboard, TextCopiedElsewhereIsReadUnchanged) {
  const std::string text = "caf\xc3\xa9 \xe6\x96\x87\r\n\tline two  ";
  xclip_copy("UTF8_STRING", text);
  ASSERT_TRUE(iterate_until([&] { return read_clipboard_text(clipboard_) == text; }));
  ClipboardContent content = read_clipboard_content(clipboard_);
  EXPECT_EQ(content.text, text);
  EXPECT_TRUE(content.files.empty());
  EXPECT_FALSE(read_uri_list(clipboard_));
}

TEST_F(SystemClipboard, FilesCopiedElsewhereBecomeNamedPaths) {
  xclip_copy("text/uri-list",
             "file:///home/ann/My%20Report.pdf\r\nhttps://example.invalid/x\r\nfile:///srv/%E6%96%87/photos/\r\n");
  ASSERT_TRUE(iterate_until([&] { return read_uri_list(clipboard_).has_value(); }));
  const std::string expected =
      R"({"text":"","files":[{"name":"My Report.pdf","path":"/home/ann/My Report.pdf"},)"
      "{\"name\":\"photos\",\"path\":\"/srv/\xe6\x96\x87/photos/\"}]}";
  EXPECT_EQ(json::write_compact(to_json(read_clipboard_content(clipboard_))), expected);
  // The Edit menu's paste reads the clipboard that the application registers.
  ManagedState state;
  state.manage<NativeClipboard>(std::make_shared<GtkSystemClipboard>());
  EXPECT_EQ(json::write_compact(read_paste_payload(state)), expected);
}

ClipboardImage gradient(std::size_t width, std::size_t height) {
  ClipboardImage image{width, height, {}};
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      image.pixels.insert(image.pixels.end(), {static_cast<std::uint8_t>(x * 9), static_cast<std::uint8_t>(y * 13),
                                               static_cast<std::uint8_t>(x ^ y), static_cast<std::uint8_t>(255 - x)});
    }
  }
  return image;
}

TEST_F(SystemClipboard, APictureCopiedElsewhereIsOfferedAsOnePng) {
  const ClipboardImage picture = gradient(17, 11);
  auto png = encode_png(picture);
  ASSERT_TRUE(png);
  xclip_copy("image/png", std::string(png->begin(), png->end()));
  ASSERT_TRUE(iterate_until([&] { return read_image(clipboard_).has_value(); }));
  EXPECT_EQ(read_clipboard_text(clipboard_), "");
  ClipboardContent content = read_clipboard_content(clipboard_);
  ASSERT_EQ(content.files.size(), 1u);
  EXPECT_EQ(content.files[0].mime, "image/png");
  auto offered = decode_png(*base64_decode(*content.files[0].dataBase64));
  ASSERT_TRUE(offered) << offered.error();
  EXPECT_EQ(offered->pixels, picture.pixels);
}

TEST_F(SystemClipboard, ABitmapCopiedElsewhereIsReadWhenNoPngIsOffered) {
  const ClipboardImage picture = gradient(9, 4);
  const std::vector<std::uint8_t> bmp = encode_bmp(picture);
  xclip_copy("image/bmp", std::string(bmp.begin(), bmp.end()));
  ASSERT_TRUE(iterate_until([&] { return read_image(clipboard_).has_value(); }));
  auto image = read_image(clipboard_);
  EXPECT_EQ(image->width, 9u);
  EXPECT_EQ(image->height, 4u);
  EXPECT_EQ(image->pixels, picture.pixels);
}

// Sides that a small file claims in its header.
std::string claim_size(std::vector<std::uint8_t> bytes, std::size_t width_at, std::size_t height_at, bool big_endian) {
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (big_endian ? 24 - 8 * i : 8 * i));
  };
  put(width_at, 5000);
  put(height_at, 5000);
  return std::string(bytes.begin(), bytes.end());
}

// 25,000,000 pixels: more than are ever offered, so refused from the header.
TEST_F(SystemClipboard, PicturesClaimingTooManyPixelsAreRefusedUnread) {
  auto png = encode_png(gradient(2, 2));
  ASSERT_TRUE(png);
  std::string big_png = claim_size(*png, 16, 20, true);
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(big_png.data() + 12), 17));
  for (int i = 0; i < 4; ++i) big_png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  const std::string big_bmp = claim_size(encode_bmp(gradient(2, 2)), 18, 22, false);
  for (const auto& [target, bytes] : {std::pair{"image/png", big_png}, std::pair{"image/bmp", big_bmp}}) {
    xclip_copy(target, bytes);
    ASSERT_TRUE(iterate_until([&] { return shell_output("xclip -selection clipboard -o -t TARGETS").find(target) != std::string::npos; }));
    auto image = read_image(clipboard_);
    ASSERT_FALSE(image) << target;
    EXPECT_NE(image.error().find(target == std::string("image/png") ? "memory limit" : "more pixels"), std::string::npos)
        << image.error();
    EXPECT_EQ(json::write_compact(to_json(read_clipboard_content(clipboard_))), R"({"text":"","files":[]})");
  }
}

TEST_F(SystemClipboard, AWrittenPictureIsPastedElsewhereAsPngAndBitmapPixelForPixel) {
  const ClipboardImage picture = gradient(23, 7);
  ASSERT_TRUE(clipboard_.write_image(picture));

  const std::string targets = shell_output("xclip -selection clipboard -o -t TARGETS");
  EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;
  EXPECT_NE(targets.find("image/bmp"), std::string::npos) << targets;
  EXPECT_EQ(targets.find("UTF8_STRING"), std::string::npos) << targets;

  const std::string png = shell_output("xclip -selection clipboard -o -t image/png");
  auto pasted = decode_png(reinterpret_cast<const std::uint8_t*>(png.data()), png.size());
  ASSERT_TRUE(pasted) << pasted.error();
  EXPECT_EQ(pasted->width, 23u);
  EXPECT_EQ(pasted->height, 7u);
  EXPECT_EQ(pasted->pixels, picture.pixels);

  const std::string bmp = shell_output("xclip -selection clipboard -o -t image/bmp");
  const std::vector<std::uint8_t> expected_bmp = encode_bmp(picture);
  EXPECT_EQ(std::vector<std::uint8_t>(bmp.begin(), bmp.end()), expected_bmp);

  // Our own reading sees it too, without a round trip through the X server.
  auto read_back = read_image(clipboard_);
  ASSERT_TRUE(read_back);
  EXPECT_EQ(read_back->pixels, picture.pixels);
}

TEST_F(SystemClipboard, AnEmptyClipboardReadsAsNothing) {
  ClipboardContent content = read_clipboard_content(clipboard_);
  EXPECT_EQ(json::write_compact(to_json(content)), R"({"text":"","files":[]})");
  EXPECT_FALSE(read_text(clipboard_));
}

// An owner that never answers (a stopped process) is waited out once. Reads sent at once wait for
// nothing inside the call; those that asked it end with the time-out, and once it has let one pass,
// those still waiting for a place, and later reads of every kind (the menu's paste too), answer at
// once, asking it nothing. Its late answers let reads through again, as does another program
// taking the clipboard.
TEST_F(SystemClipboard, ASilentOwnerIsWaitedOutOnceAndThenAskedNothingMore) {
  ASSERT_NO_FATAL_FAILURE(hold("held text"));
  ::kill(owner_, SIGSTOP);

  GtkSystemClipboard impatient(std::chrono::milliseconds(300));
  auto loop_turned = std::make_shared<bool>(false);
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE, [](gpointer turned) { return *static_cast<bool*>(turned) = true, G_SOURCE_REMOVE; },
      new std::shared_ptr<bool>(loop_turned),
      [](gpointer turned) { delete static_cast<std::shared_ptr<bool>*>(turned); });
  constexpr std::size_t kReads = 300;
  auto contents = no_answers<std::string>();
  for (std::size_t i = 0; i < kReads; ++i) {
    read_clipboard_content(impatient, [contents](ClipboardContent content) { contents->push_back(content_json(content)); });
  }
  EXPECT_FALSE(*loop_turned);
  EXPECT_TRUE(contents->empty());
  const std::size_t asked = kClipboardOwnerRequestsInFlight - 1;  // the page's places
  EXPECT_EQ(impatient.requests_in_flight(), asked);
  EXPECT_TRUE(iterate_until([&] { return contents->size() == kReads; }, std::chrono::seconds(30))) << contents->size();
  EXPECT_EQ(*contents, std::vector<std::string>(contents->size(), kNothing));
  // Each read that asked did so once; the toolkit still waits on those requests (for much longer).
  EXPECT_EQ(impatient.requests_in_flight(), asked);

  auto silent = no_answers<std::string>();
  auto note = [silent](const auto& answer) { silent->push_back(answer ? std::string("answered") : answer.error()); };
  impatient.read_uri_list(note);
  impatient.read_text(note);
  impatient.read_image(note);
  const std::shared_ptr<GtkSystemClipboard> menu = impatient.menu_reader();
  read_clipboard_content(*menu, [silent](ClipboardContent content) { silent->push_back(content_json(content)); });
  const std::string nobody(kClipboardOwnerSilent);
  EXPECT_EQ(*silent, (std::vector<std::string>{nobody, nobody, nobody, kNothing}));
  EXPECT_EQ(impatient.requests_in_flight(), asked);

  // The owner wakes and answers what it was asked, late: it is read again.
  ::kill(owner_, SIGCONT);
  EXPECT_TRUE(iterate_until([&] { return impatient.requests_in_flight() == 0; })) << impatient.requests_in_flight();
  // (A read that still timed out on a loaded machine would be answered late, and the next go through.)
  EXPECT_TRUE(iterate_until([&] { return read_clipboard_text(impatient) == "held text"; }));

  // Silent again; another program takes the clipboard: it is asked at once.
  ::kill(owner_, SIGSTOP);
  EXPECT_EQ(read_clipboard_text(impatient), "");
  xclip_copy("UTF8_STRING", "copied anew");
  EXPECT_TRUE(iterate_until([&] { return read_clipboard_text(impatient) == "copied anew"; }));
}

// The page's reads waiting on a slow owner hold up no paste from the Edit menu: its request starts
// at once, in the place kept for it.
TEST_F(SystemClipboard, TheMenusPasteDoesNotWaitBehindThePagesReads) {
  ASSERT_NO_FATAL_FAILURE(hold("held text"));
  ::kill(owner_, SIGSTOP);

  GtkSystemClipboard patient(std::chrono::seconds(20));  // the owner answers well before
  const std::size_t page_reads = kClipboardOwnerRequestsInFlight + 3;
  auto texts = no_answers<std::string>();
  for (std::size_t i = 0; i < page_reads; ++i) {
    read_clipboard_text(patient, [texts](std::string text) { texts->push_back(std::move(text)); });
  }
  EXPECT_EQ(patient.requests_in_flight(), kClipboardOwnerRequestsInFlight - 1);
  const std::shared_ptr<GtkSystemClipboard> menu = patient.menu_reader();  // outlives its reads
  auto pasted = no_answers<std::string>();
  read_clipboard_content(*menu, [pasted](ClipboardContent content) { pasted->push_back(content.text); });
  EXPECT_EQ(patient.requests_in_flight(), kClipboardOwnerRequestsInFlight);

  ::kill(owner_, SIGCONT);
  EXPECT_TRUE(iterate_until([&] { return texts->size() == page_reads && pasted->size() == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(*pasted, std::vector<std::string>{"held text"});
  EXPECT_EQ(*texts, std::vector<std::string>(texts->size(), "held text"));
}

// A busy main loop (a flood of page calls, a loaded machine) turns slowly, and the toolkit takes
// one X event a turn: an owner that answers at once still has its answers queued behind a few
// hundred events (the windows made for the requests) when the time-out fires. They count as
// answered; an owner that does not answer is still given up on after the time-out.
TEST_F(SystemClipboard, AnswersQueuedBehindABusyLoopAreReadAndSilenceStillEnds) {
  ASSERT_NO_FATAL_FAILURE(hold("held text"));

  GtkSystemClipboard impatient(std::chrono::milliseconds(200));
  // Work always ready at the events' priority, a quarter of the time-out a turn.
  const guint busy = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer) -> gboolean {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return G_SOURCE_CONTINUE;
      },
      nullptr, nullptr);
  auto read_all = [&] {
    auto texts = no_answers<std::string>();
    for (std::size_t i = 0; i < kClipboardOwnerRequestsInFlight; ++i) {
      read_clipboard_text(impatient, [texts](std::string text) { texts->push_back(std::move(text)); });
    }
    EXPECT_TRUE(iterate_until([&] { return texts->size() == kClipboardOwnerRequestsInFlight; },
                              std::chrono::seconds(60)))
        << texts->size();
    return *texts;
  };
  EXPECT_EQ(read_all(), std::vector<std::string>(kClipboardOwnerRequestsInFlight, "held text"));

  ::kill(owner_, SIGSTOP);
  const auto started = Clock::now();
  EXPECT_EQ(read_all(), std::vector<std::string>(kClipboardOwnerRequestsInFlight, ""));
  // One time-out, generous for loaded machines: the first request given up on ends every read.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(15));
  g_source_remove(busy);
}

}  // namespace
}  // namespace orvanti::desktop

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under xvfb-run\n");
    return 1;
  }
  orvanti::desktop::mark_main_thread();
  return RUN_ALL_TESTS();
}
