// The pure parts of the updates: versions, the release reader and endpoint, minisign, the
// snapshot's form, the message cut and the progress rule.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <type_traits>

#include "desktop_shell/update/minisign.h"
#include "desktop_shell/update/release.h"
#include "desktop_shell/update/semver.h"
#include "desktop_shell/update/testing/test_signer.h"
#include "desktop_shell/update/update_state.h"
#include "desktop_shell/update/updater.h"

namespace orvanti::desktop::update {
namespace {

// Parses `text` and records a test failure if it does not parse. On failure it returns a default
// SemVer, so the calling test can go on without reading an empty result.
SemVer version(std::string_view text) {
  auto parsed = parse_semver(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : SemVer{};
}

// The rows fix the edge cases. Leading zeros are refused in a core number ("01.0.0") and in a
// numeric pre-release part ("1.0.0-01"), but "0" alone is allowed ("1.0.0-0.3.7"). A trailing "-"
// or "+", an empty part ("a..b"), a non-ASCII byte and surrounding text are all refused.
// "18446744073709551616" is one past UINT64_MAX, so it overflows and is refused.
TEST(SemVerTest, ParsesTheStandardFormAndRefusesTheRest) {
  struct Row {
    std::string_view text;
    bool valid;
  };
  const Row rows[] = {
      {"0.2.43", true},         {"1.0.0-alpha.1+build.5", true}, {"1.0.0-0.3.7", true},
      {"1.0.0-x-y-z.--", true}, {"1.0.0+001", true},             {"01.0.0", false},
      {"1.0", false},           {"1.0.0.0", false},              {"v1.0.0", false},
      {" 1.0.0", false},        {"1.0.0-", false},               {"1.0.0-01", false},
      {"1.0.0-a..b", false},    {"1.0.0+", false},               {"18446744073709551616.0.0", false},
      {"", false},              {"1.0.0-é", false},
  };
  // Only success or refusal is checked here; the error texts are pinned by the next test.
  for (const Row& row : rows) EXPECT_EQ(parse_semver(row.text).has_value(), row.valid) << row.text;
  // The round trip shows that both the pre-release and the build part are kept as written.
  EXPECT_EQ(to_string(version("1.2.3-rc.1+b.7")), "1.2.3-rc.1+b.7");
  // The largest value a 64-bit major can hold still parses, so the overflow check refuses only
  // what does not fit.
  EXPECT_EQ(version("18446744073709551615.0.0").major, UINT64_MAX);
}

// The raw string shows the expected escaping. The newline becomes a backslash and "n", and each
// inner quote becomes \". That keeps the refused text from starting a forged second log line.
TEST(SemVerTest, ARefusalQuotesTheTextOnOneLine) {
  // A release server's version reaches the one-line status and the stderr line.
  EXPECT_EQ(parse_semver("1.0\n[updater] installed \"2.0.0\"").error(),
            R"(invalid version "1.0\n[updater] installed \"2.0.0\"": expected MAJOR.MINOR.PATCH)");
  // A number check failing after the shape check names the part that failed.
  EXPECT_EQ(parse_semver("1.x.0").error(), R"(invalid version "1.x.0": minor is not a number)");
}

TEST(SemVerTest, PrecedenceFollowsTheStandardOrder) {
  // The order exercises each rule. Numeric identifiers compare as numbers (beta.2 < beta.11),
  // numeric sorts before alphanumeric (alpha.1 < alpha.beta), a shorter set of identifiers sorts
  // before a longer one with the same start (alpha < alpha.1), and a pre-release sorts below its
  // release.
  const char* ascending[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.0.1",            "1.1.0",         "1.10.0",           "2.0.0"};
  // Each adjacent pair is checked in both directions, so a comparison that answered the same sign
  // either way would fail.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_TRUE(compare_precedence(version(ascending[i]), version(ascending[i + 1])) < 0)
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(compare_precedence(version(ascending[i + 1]), version(ascending[i])) > 0);
  }
  // Build metadata takes no part in precedence: "+a" and "+b" compare equal.
  EXPECT_TRUE(compare_precedence(version("1.0.0+a"), version("1.0.0+b")) == 0);
}

TEST(ReleaseTest, TheUpdaterAsksForThisSystemsLinuxPackage) {
  const UpdateTarget running = running_update_target();
  EXPECT_EQ(running.target, "linux");
  EXPECT_EQ(running.bundle_type, "appimage");
  // The build's machine, which is the one uname names where the tests run.
  utsname system{};
  ASSERT_EQ(::uname(&system), 0);
  // The architecture must be the one uname reports on the test machine, for example "x86_64" or
  // "aarch64".
  EXPECT_EQ(running.arch, std::string(system.machine));
  EXPECT_EQ(UpdaterConfig().platform.target, "linux") << "the updater's default is this system";
}

// A deadline left at a default of zero would cut every transfer at its first byte.
static_assert(!std::is_default_constructible_v<TransferDeadline>);

// The deadline is built as {base time, floor in bytes per second}, and the allowed time is the
// base plus the received bytes divided by the floor, in seconds. For example, 163,840 bytes at
// 16,384 B/s adds 10 s, giving 130,000 ms. Likewise 2 bytes at 1,000 B/s adds 2 ms, and 2^30 bytes
// adds 65,536 s. A floor of 0 leaves the base as a fixed total.
TEST(TransferDeadlineTest, TheTimeAllowedGrowsWithTheBytesReceivedAtTheFloorRate) {
  using std::chrono::milliseconds;
  // The saturating row expects this largest millisecond count instead of a wrapped value.
  constexpr auto kMax = std::numeric_limits<milliseconds::rep>::max();
  struct Row {
    const char* name;
    TransferDeadline deadline;
    std::uint64_t received;
    milliseconds allowed;
  };
  const Row rows[] = {
      {"no floor: a total deadline", {milliseconds(120'000), 0}, 1'000'000, milliseconds(120'000)},
      {"nothing received yet", {milliseconds(120'000), 16'384}, 0, milliseconds(120'000)},
      {"one second per floor's worth", {milliseconds(120'000), 16'384}, 16'384 * 10, milliseconds(130'000)},
      {"part of a second", {milliseconds(1'000), 1'000}, 2, milliseconds(1'002)},
      {"the largest package at the shipped floor", {milliseconds(120'000), 16'384}, std::uint64_t{1} << 30,
       milliseconds(120'000 + 65'536'000)},
      {"saturates", {milliseconds(1), 1}, std::numeric_limits<std::uint64_t>::max(), milliseconds(kMax)},
  };
  for (const Row& row : rows) {
    // Comparing the raw counts makes a failure print plain numbers.
    EXPECT_EQ(transfer_time_allowed(row.deadline, row.received).count(), row.allowed.count()) << row.name;
  }
}

// Placeholders are replaced whether they are written as {{...}} or percent-encoded as
// %7B%7B...%7D%7D. The substituted version is itself percent-encoded, so "1.0.0+b.1" becomes
// "1.0.0%2Bb.1".
TEST(ReleaseTest, EndpointPlaceholdersAreReplacedAsWrittenAndPercentEncoded) {
  const UpdateTarget platform{"linux", "aarch64", "appimage"};
  EXPECT_EQ(resolve_endpoint("https://u.example/nuvari/latest/x/{{target}}-{{arch}}.json", version("0.2.43"), platform),
            "https://u.example/nuvari/latest/x/linux-aarch64.json");
  EXPECT_EQ(resolve_endpoint("https://u.example/%7B%7Btarget%7D%7D/{{current_version}}/{{bundle_type}}",
                             version("1.0.0+b.1"), platform),
            "https://u.example/linux/1.0.0%2Bb.1/appimage");
}

// read_release yields an error, an empty result ("no update"), or the release. The entry is chosen
// by the key "target-arch", here "linux-x86_64", out of three platforms.
TEST(ReleaseTest, ReadsTheRecordForThisPlatformOnlyWhenNewer) {
  const SemVer current = version("0.2.43");
  const UpdateTarget platform{"linux", "x86_64", "appimage"};
  const std::string newer =
      R"({"version":"0.3.0","notes":"n","platforms":{"linux-aarch64":{"url":"https://a/a","signature":"A"},)"
      R"("linux-x86_64":{"url":"https://a/l","signature":"L"},)"
      R"("windows-x86_64":{"url":"https://a/w","signature":"W"}}})";
  auto found = read_release(newer, current, platform);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.3.0");
  EXPECT_EQ((*found)->url, "https://a/l");
  EXPECT_EQ((*found)->signature, "L");

  struct Row {
    const char* name;
    std::string text;
    // `ok` compares with has_value() of the outer result. Rows that are ok must also carry no
    // release (checked below).
    bool ok;  // false: an error; true: no update
  };
  // A version that is not newer means no update, even without a usable platforms table. A
  // pre-release of 0.2.43 ranks below it. Once a newer version is announced, a missing, empty,
  // unsigned or plain-http entry for this platform is an error rather than "no update".
  const Row rows[] = {
      {"same version", R"({"version":"0.2.43"})", true},
      {"older version", R"({"version":"0.2.9","platforms":{}})", true},
      {"pre-release of the same", R"({"version":"0.2.43-rc.1"})", true},
      {"not JSON", "<html>", false},
      {"not an object", "[]", false},
      {"no version", R"({"platforms":{}})", false},
      {"bad version", R"({"version":"0.3"})", false},
      {"newer for other platforms only",
       R"({"version":"0.3.0","platforms":{"windows-x86_64":{"url":"https://a/w","signature":"W"},)"
       R"("linux-aarch64":{"url":"https://a/a","signature":"A"}}})",
       false},
      {"newer with an empty entry", R"({"version":"0.3.0","platforms":{"linux-x86_64":{}}})", false},
      {"newer without a signature", R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://a"}}})",
       false},
      {"newer over plain http",
       R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"http://a","signature":"s"}}})", false},
  };
  for (const Row& row : rows) {
    auto result = read_release(row.text, current, platform);
    EXPECT_EQ(result.has_value(), row.ok) << row.name;
    if (result) {
      EXPECT_FALSE(result->has_value()) << row.name;
    }
  }
}

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(UPDATE_TESTDATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  EXPECT_TRUE(in.good() || in.eof()) << name;
  return buffer.str();
}

// These fixtures come from the minisign tool itself, so the parsers are checked against its real
// output and not only against the test signer.
TEST(MinisignTest, SignaturesMadeByTheMinisignToolVerify) {
  const std::string package = read_fixture("package.bin");
  const std::string key_file = read_fixture("minisign.pub");
  // The built-in form: 152 characters of Base64 of the two-line key file.
  const std::string builtin = testing::base64(key_file);
  EXPECT_EQ(builtin.size(), 152u);
  auto key = parse_public_key_base64(builtin);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key_id_text(key->key_id), "F0381B0CB684F863");
  // Only the fixture named "package.bin.minisig" uses the pre-hashed algorithm; the legacy file
  // signs the plain bytes. Both must verify.
  for (const char* name : {"package.bin.minisig", "package.bin.legacy.minisig"}) {
    auto signature = parse_signature_file(read_fixture(name));
    ASSERT_TRUE(signature) << name << ": " << signature.error();
    EXPECT_EQ(signature->prehashed, std::string_view(name) == "package.bin.minisig");
    EXPECT_TRUE(verify_minisign(*key, *signature, package)) << name;
    // One appended byte must make either form fail.
    EXPECT_FALSE(verify_minisign(*key, *signature, package + "x")) << name;
  }
}

// Two independent test keys: `signer` is trusted and `other` is not. Each tampering is tried under
// both algorithms.
TEST(MinisignTest, EveryTamperingIsRefusedWithItsReason) {
  const testing::TestSigner signer;
  const testing::TestSigner other;
  const std::string package = "the package";
  auto key = parse_public_key_base64(signer.public_key_base64());
  ASSERT_TRUE(key) << key.error();

  for (bool prehashed : {false, true}) {
    auto good = parse_signature_file(signer.signature_file(package, prehashed));
    ASSERT_TRUE(good) << good.error();
    EXPECT_TRUE(verify_minisign(*key, *good, package));

    // A copy is tampered so that `good` stays intact for the later cases. A single added space
    // must be caught by the check over the trusted comment.
    auto comment_changed = *good;
    comment_changed.trusted_comment += " ";
    auto refused = verify_minisign(*key, comment_changed, package);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("trusted comment"), std::string::npos) << refused.error();

    // A one-letter change in the package gives the exact mismatch text.
    refused = verify_minisign(*key, *good, "the packagE");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the signature does not match the package");

    auto by_other = parse_signature_file(other.signature_file(package, prehashed));
    ASSERT_TRUE(by_other);
    refused = verify_minisign(*key, *by_other, package);
    ASSERT_FALSE(refused);
    // A signature by an unknown key is refused with that key's id in hex, so the log shows which
    // key signed.
    EXPECT_NE(refused.error().find(other.hex_id()), std::string::npos) << refused.error();

    // Another key that claims our key id still fails on the signature itself.
    auto forged = *by_other;
    forged.key_id = key->key_id;
    EXPECT_FALSE(verify_minisign(*key, forged, package));

    // The algorithm byte is covered: a plain signature read as pre-hashed (or back) fails.
    auto switched = *good;
    switched.prehashed = !prehashed;
    EXPECT_FALSE(verify_minisign(*key, switched, package));
  }
}

TEST(MinisignTest, MalformedKeysAndSignaturesAreRefused) {
  const testing::TestSigner signer;
  const std::string key_file = signer.public_key_file();
  const std::string signature = signer.signature_file("x");
  // In the well-known minisign key layout of "Ed", an 8-byte id and a 32-byte key, these cases
  // stand out. "Ed12345678" is too short. Forty-two "x" bytes have the right length but the wrong
  // algorithm tag. The other rows break the line count, the header prefix or the Base64.
  const std::string bad_inputs[] = {
      "",
      "untrusted comment: k\n",
      key_file + "extra line\n",
      "untrusted: k\n" + key_file.substr(key_file.find('\n') + 1),
      "untrusted comment: k\n" + testing::base64("Ed12345678") + "\n",
      "untrusted comment: k\n" + testing::base64(std::string(42, 'x')) + "\n",
      "untrusted comment: k\nnot base64!\n",
  };
  for (const std::string& text : bad_inputs) EXPECT_FALSE(parse_public_key_file(text)) << text;
  EXPECT_FALSE(parse_public_key_base64("not Base64"));
  // Bytes above 0x7F are no Base64 digits, though libsodium's decoder takes some for letters.
  for (const char* text : {"dW50cn\xff\xff\xff\xffVk", "dW50\xc1\xc2", "\xe1\xe2\xe3\xe4"}) {
    EXPECT_FALSE(decode_base64(text)) << text;
  }
  // CRLF line ends and a missing final line end are accepted.
  std::string crlf = key_file;
  crlf.insert(crlf.find('\n'), "\r");
  crlf.pop_back();
  EXPECT_TRUE(parse_public_key_file(crlf));

  // line(n) returns the n-th line of the signature file without its newline, counting from 0.
  auto line = [&](int n) {
    std::size_t start = 0;
    for (int i = 0; i < n; ++i) start = signature.find('\n', start) + 1;
    return signature.substr(start, signature.find('\n', start) - start);
  };
  // The rows drop the fourth line and rename the trusted-comment prefix. They also give a
  // signature line of the right length (2+8+64 bytes) with an unknown algorithm tag, and shorten
  // the global signature.
  const std::string bad_signatures[] = {
      line(0) + "\n" + line(1) + "\n" + line(2) + "\n",
      line(0) + "\n" + line(1) + "\n" + "comment: x\n" + line(3) + "\n",
      line(0) + "\n" + testing::base64("Xx" + std::string(72, 'a')) + "\n" + line(2) + "\n" + line(3) + "\n",
      line(0) + "\n" + line(1) + "\n" + line(2) + "\n" + testing::base64("short") + "\n",
  };
  for (const std::string& text : bad_signatures) EXPECT_FALSE(parse_signature_file(text)) << text;
}

TEST(UpdateSnapshotTest, OptionalKeysAreLeftOutAndPercentZeroIsWritten) {
  // The fields are, in order: version, enabled, phase, available version, percent, message.
  UpdateSnapshot snapshot{"0.2.43", true, "idle", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(json::write_compact(snapshot_json(snapshot)), R"({"version":"0.2.43","enabled":true,"phase":"idle"})");
  // A 0 percent and an empty message are present values, so they are written rather than dropped
  // like the nullopt fields.
  snapshot = UpdateSnapshot{"0.2.43", true, "downloading", "0.3.0", 0, ""};
  EXPECT_EQ(json::write_compact(snapshot_json(snapshot)),
            R"({"version":"0.2.43","enabled":true,"phase":"downloading","availableVersion":"0.3.0","percent":0,)"
            R"("message":""})");
}

// The limit counts code points, not bytes. 180 characters of three bytes each (540 bytes) are kept
// whole, and a 181st causes a cut with "…" appended. A 0xFF byte is replaced by U+FFFD, whose
// UTF-8 form is EF BF BD.
TEST(UpdateMessageTest, CutAfter180Characters) {
  const std::string chinese_180 = [] {
    std::string out;
    for (int i = 0; i < 180; ++i) out += "错";
    return out;
  }();
  struct Row {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Row rows[] = {
      {"empty", "", ""},
      {"exactly 180", std::string(180, 'a'), std::string(180, 'a')},
      {"181", std::string(181, 'a'), std::string(180, 'a') + "…"},
      {"180 Chinese characters (540 bytes)", chinese_180, chinese_180},
      {"181 Chinese characters", chinese_180 + "误", chinese_180 + "…"},
      {"ill-formed bytes", "a\xff" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const Row& row : rows) EXPECT_EQ(truncate_update_message(row.text), row.expected) << row.name;
}

// on_chunk returns a percent only when it has moved at least five points since the last report, or
// when it first reaches 100. For 33 chunks of 30 the percent goes 3, 6, 9, 12…, so 6, 12 … 96 are
// reported. At 990 bytes (99%) nothing is reported, and the final 10 bytes give 100.
TEST(ProgressStepsTest, ReportsStepsOfFivePointsAndTheFinalHundred) {
  struct Row {
    const char* name;
    std::optional<std::uint64_t> total;
    std::vector<std::uint64_t> chunks;
    std::vector<int> expected;
  };
  std::vector<int> every_five;
  for (int p = 5; p <= 100; p += 5) every_five.push_back(p);
  std::vector<int> every_sixth;
  for (int p = 6; p <= 96; p += 6) every_sixth.push_back(p);
  every_sixth.push_back(100);
  std::vector<std::uint64_t> thirty_three(33, 30);
  thirty_three.push_back(10);
  // More than announced is capped at 100 and reported once. Without a total, or with a total of 0,
  // nothing is reported. For the huge row, 100 × (UINT64_MAX/2) saturates to UINT64_MAX. Dividing
  // that by UINT64_MAX/50 gives 50. The second chunk leaves the count saturated, so the percent
  // stays at 50.
  const Row rows[] = {
      {"1000 bytes in chunks of 10", 1000, std::vector<std::uint64_t>(100, 10), every_five},
      {"999 then 1", 1000, {999, 1}, {99, 100}},
      {"more than announced", 1000, {600, 600, 600}, {60, 100}},
      {"33 chunks of 30 and one of 10", 1000, thirty_three, every_sixth},
      {"no total", std::nullopt, {10, 10, 10}, {}},
      {"total 0", 0, {10, 10}, {}},
      // The count and the product saturate instead of wrapping around.
      {"huge counts saturate", UINT64_MAX / 50, {UINT64_MAX / 2, UINT64_MAX}, {50}},
  };
  for (const Row& row : rows) {
    // A fresh ProgressSteps for each row, because it remembers the last percent it reported.
    ProgressSteps steps;
    std::vector<int> reported;
    for (std::uint64_t chunk : row.chunks) {
      if (auto percent = steps.on_chunk(chunk, row.total)) reported.push_back(*percent);
    }
    EXPECT_EQ(reported, row.expected) << row.name;
  }
}

}  // namespace
}  // namespace orvanti::desktop::update
