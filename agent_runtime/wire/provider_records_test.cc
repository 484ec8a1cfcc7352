/*
 * Tests the provider records through tables of inputs and expected results. It covers the error
 * classifier key by key, the completion request and error record as exact text, start replies, and
 * stream frames through read_stream_frame. It also checks the quick plain-chunk scanner against a
 * reference built from the full JSON path. Each table loop tags a failure with the row's name so
 * the failing case can be found.
 */
#include "agent_runtime/wire/provider_records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvanti::agent {
namespace {

// A parse failure is reported as a test failure, but a null Value is still returned so the row
// runs on; the classifier then reads it as an empty reply.
json::Value parse_or_die(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

// Only kind and message are set. The other optionals stay empty, so the defaulted operator== also
// checks that the classifier left them absent.
ProviderError error_of(ProviderErrorKind kind, std::string message) {
  ProviderError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

TEST(ProviderRecordsTest, ClassifyReadsEachKeyByItsRule) {
  using K = ProviderErrorKind;
  ProviderError full = error_of(K::rate_limit, "slow down");
  full.status_code = 429;
  full.retry_after_ms = 1500;
  full.provider = "p";
  full.proxy = "x";
  ProviderError status_only = error_of(K::unknown, "dflt");
  status_only.status_code = 429;
  ProviderError max_status = error_of(K::unknown, "dflt");
  max_status.status_code = 65535;
  struct Row {
    const char* name;
    const char* reply;
    ProviderError expected;
  };
  // status_code is kept only as an unsigned integer up to 65535, so 70000, -1 and 429.0 are all
  // absent. A non-string error_kind still hides "kind", because "kind" is consulted only when
  // "error_kind" is missing. Words match exactly, so "Auth" and "unknown" give unknown. An object
  // "error" falls back to the default, while an empty string is kept as given.
  const std::vector<Row> rows = {
      {"every key",
       R"({"ok":false,"error":"slow down","error_kind":"rate_limit","status_code":429,"retry_after_ms":1500,"provider":"p","proxy":"x"})",
       full},
      {"nothing", R"({"ok":false})", error_of(K::unknown, "dflt")},
      {"status 70000 is absent", R"({"status_code":70000})", error_of(K::unknown, "dflt")},
      {"status -1 is absent", R"({"status_code":-1})", error_of(K::unknown, "dflt")},
      {"status 429.0 is absent", R"({"status_code":429.0})", error_of(K::unknown, "dflt")},
      {"status 65535 is kept", R"({"status_code":65535})", max_status},
      {"kind never comes from the status", R"({"status_code":429})", status_only},
      {"non-string error_kind hides kind", R"({"error_kind":5,"kind":"auth"})", error_of(K::unknown, "dflt")},
      {"kind alone", R"({"kind":"auth"})", error_of(K::auth, "dflt")},
      {"error_kind wins", R"({"error_kind":"server","kind":"auth"})", error_of(K::server, "dflt")},
      {"capitalised kind", R"({"kind":"Auth"})", error_of(K::unknown, "dflt")},
      {"the word unknown", R"({"kind":"unknown"})", error_of(K::unknown, "dflt")},
      {"object error takes the default", R"({"error":{"message":"m"},"message":"m"})", error_of(K::unknown, "dflt")},
      {"empty error is kept", R"({"error":""})", error_of(K::unknown, "")},
      {"negative and fractional retry are absent", R"({"retry_after_ms":-1})", error_of(K::unknown, "dflt")},
      {"fractional retry is absent", R"({"retry_after_ms":1.5,"kind":"transport"})", error_of(K::transport, "dflt")},
      {"not an object", R"([1])", error_of(K::unknown, "dflt")},
      {"each remaining word", R"({"kind":"context_overflow"})", error_of(K::context_overflow, "dflt")},
      {"invalid_request", R"({"kind":"invalid_request"})", error_of(K::invalid_request, "dflt")},
  };
  for (const Row& row : rows) {
    // Every row passes "dflt" as the default, so "dflt" is the expected message wherever "error"
    // is missing or not a string.
    EXPECT_EQ(classify_provider_error(parse_or_die(row.reply), "dflt"), row.expected) << row.name;
  }
}

TEST(ProviderRecordsTest, CompletionRequestAndErrorRecord) {
  std::vector<ChatMessage> transcript;
  // An empty transcript writes "messages" as [], and a missing tool_choice is written as null
  // rather than omitted.
  EXPECT_EQ(completion_request_json(transcript, false, std::nullopt),
            R"({"messages":[],"tools_enabled":false,"tool_choice":null})");
  transcript.push_back(make_text_message("user", "hi"));
  // One text message shows the compact message form: empty and absent fields are written out as []
  // and null, and the field order is fixed.
  EXPECT_EQ(completion_request_json(transcript, true, std::string("required")),
            R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}],"name":null,"tool_call_id":null,"tool_calls":[],"reasoning":null,"reasoning_details":null}],"tools_enabled":true,"tool_choice":"required"})");
  // The error record gives the kind as its word and writes each absent optional as null.
  EXPECT_EQ(json::write_compact(provider_error_to_json(error_of(ProviderErrorKind::context_overflow, "m"))),
            R"({"message":"m","kind":"context_overflow","status_code":null,"provider":null,"retry_after_ms":null,"proxy":null})");
}

TEST(ProviderRecordsTest, StartReplies) {
  struct Row {
    const char* name;
    const char* reply;
    const char* stream_id;      // expected stream, or null
    const char* error_message;  // expected failure message, or null
  };
  // Only JSON false in "ok" marks a failure, so 0 and "false" do not. Composed failures begin with
  // "prov: ". A reply whose "ok" is false goes through the classifier: it carries the reply's
  // error text or the default, with no prefix, and wins over a present stream_id.
  const std::vector<Row> rows = {
      {"id without ok", R"({"stream_id":"s1"})", "s1", nullptr},
      {"empty id", R"({"stream_id":""})", "", nullptr},
      {"ok 0 is no failure", R"({"ok":0,"stream_id":"s"})", "s", nullptr},
      {"ok string false is no failure", R"({"ok":"false","stream_id":"s"})", "s", nullptr},
      {"ok true without id", R"({"ok":true})", nullptr, "prov: callback omitted stream_id"},
      {"numeric id", R"({"stream_id":3})", nullptr, "prov: callback omitted stream_id"},
      {"array reply", R"([])", nullptr, "prov: callback omitted stream_id"},
      {"ok false wins over an id", R"({"ok":false,"stream_id":"s"})", nullptr, "provider callback failed"},
      {"failure text", R"({"ok": false, "error": "ValueError: boom"})", nullptr, "ValueError: boom"},
  };
  for (const Row& row : rows) {
    auto reply = read_start_reply("prov", row.reply);
    // A null stream_id column selects the failure branch, where only the message is compared.
    if (row.stream_id != nullptr) {
      ASSERT_TRUE(std::holds_alternative<std::string>(reply)) << row.name;
      EXPECT_EQ(std::get<std::string>(reply), row.stream_id) << row.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<ProviderError>(reply)) << row.name;
      EXPECT_EQ(std::get<ProviderError>(reply).message, row.error_message) << row.name;
    }
  }
  // An empty reply does not parse. Only the prefix is checked, since the rest is the parser's own
  // error text.
  auto invalid = read_start_reply("prov", "");
  ASSERT_TRUE(std::holds_alternative<ProviderError>(invalid));
  EXPECT_EQ(std::get<ProviderError>(invalid).message.rfind("prov: invalid callback response: ", 0), 0u);
}

TEST(ProviderRecordsTest, StreamFrames) {
  // A non-error reading maps to "<no error>", so a frame that wrongly reads as a chunk or an end
  // fails the row with a visible message.
  auto message_of = [](const StreamFrameReading& r) {
    return std::holds_alternative<ProviderError>(r) ? std::get<ProviderError>(r).message : std::string("<no error>");
  };
  EXPECT_TRUE(std::holds_alternative<StreamEnd>(read_stream_frame("p", R"({"kind":"done"})")));
  auto chunk = read_stream_frame("p", R"({"kind":"chunk","chunk":{"content_delta":"x"}})");
  ASSERT_TRUE(std::holds_alternative<StreamChunk>(chunk));
  EXPECT_EQ(std::get<StreamChunk>(chunk).content_delta, "x");

  struct Row {
    const char* name;
    const char* frame;
    const char* message;
  };
  // A missing "chunk" key passes a null value to parse_stream_chunk, which rejects it as not an
  // object. A non-string kind counts as no kind and prints as None. An escaped kind is decoded,
  // then escaped again in the debug form.
  const std::vector<Row> rows = {
      {"chunk key missing", R"({"kind":"chunk"})", "p: invalid callback chunk: chunk must be an object"},
      {"bad usage", R"({"kind":"chunk","chunk":{"usage":[]}})", "p: invalid callback chunk: usage must be an object"},
      {"capitalised done", R"({"kind":"Done"})", "p: unknown stream frame Some(\"Done\")"},
      {"empty frame", R"({})", "p: unknown stream frame None"},
      {"numeric kind", R"({"kind":1})", "p: unknown stream frame None"},
      {"escaped kind", R"({"kind":"a\"b\\c\n"})", "p: unknown stream frame Some(\"a\\\"b\\\\c\\n\")"},
      {"error frame", R"({"kind":"error","error":"down","error_kind":"server","status_code":503})", "down"},
      {"error frame default", R"({"kind":"error"})", "provider stream failed"},
      // A callable that raised answers with "ok" false; its text is kept, not lost.
      {"failure reply", R"({"ok": false, "error": "ValueError: boom"})", "ValueError: boom"},
  };
  for (const Row& row : rows) EXPECT_EQ(message_of(read_stream_frame("p", row.frame)), row.message) << row.name;
  // The row above checks only the message. Reading the frame again checks that kind and status
  // code come from error_kind and status_code.
  auto server = read_stream_frame("p", R"({"kind":"error","error":"down","error_kind":"server","status_code":503})");
  EXPECT_EQ(std::get<ProviderError>(server).kind, ProviderErrorKind::server);
  EXPECT_EQ(std::get<ProviderError>(server).status_code, 503);
  // "{" fails the quick scan and then the JSON parse, so the message carries the invalid stream
  // frame prefix.
  EXPECT_EQ(message_of(read_stream_frame("p", "{")).rfind("p: invalid stream frame: ", 0), 0u);
}

// The quick reader of plain chunk frames must give exactly what the full reader gives, and
// leave everything else to it.
TEST(ProviderRecordsTest, PlainChunkFramesReadQuicklyAsTheFullReaderReadsThem) {
  // The reference: a chunk frame as the full path reads it, requiring kind "chunk", a chunk value
  // and no "ok" key. It is nullopt for every other frame, and only accepted frames are compared
  // with it.
  auto full_reading = [](std::string_view frame) -> std::optional<StreamChunk> {
    auto value = json::parse(frame);
    if (!value || !value->is_object()) return std::nullopt;
    const json::Value* kind = json::find(*value, "kind");
    const json::Value* chunk = json::find(*value, "chunk");
    if (kind == nullptr || *kind != "chunk" || chunk == nullptr || json::find(*value, "ok") != nullptr) {
      return std::nullopt;
    }
    auto parsed = parse_stream_chunk(*chunk);
    return parsed ? std::optional<StreamChunk>(*parsed) : std::nullopt;
  };
  struct Row {
    const char* name;
    std::string frame;
    bool quick;  // taken by the quick reader
  };
  const std::vector<Row> rows = {
      {"compact", R"({"kind":"chunk","chunk":{"content_delta":"tok "}})", true},
      {"spaced, keys reversed", "{ \"chunk\" : {\"reasoning_delta\": \"r\", \"content_delta\": \"c\"},\n\t\"kind\": \"chunk\" }",
       true},
      {"nulls and finish", R"({"kind":"chunk","chunk":{"content_delta":null,"finish_reason":"stop"}})", true},
      {"empty chunk", R"({"kind":"chunk","chunk":{}})", true},
      {"escapes", R"({"kind":"chunk","chunk":{"content_delta":"a\"b\\c\/d\b\f\n\r\t\u00e9\u20AC\ud83d\ude00\u0000"}})",
       true},
      {"raw UTF-8", "{\"kind\":\"chunk\",\"chunk\":{\"content_delta\":\"\xC3\xA9\xF0\x9F\x98\x80\"}}", true},
      {"escaped key and kind", R"({"kin\u0064":"chun\u006b","chunk":{"content_delt\u0061":"x"}})", true},
      {"lone high surrogate", R"({"kind":"chunk","chunk":{"content_delta":"\ud83d"}})", false},
      {"lone low surrogate", R"({"kind":"chunk","chunk":{"content_delta":"\ude00x"}})", false},
      {"surrogate in raw UTF-8", "{\"kind\":\"chunk\",\"chunk\":{\"content_delta\":\"\xED\xA0\x80\"}}", false},
      {"invalid UTF-8", "{\"kind\":\"chunk\",\"chunk\":{\"content_delta\":\"\xC3\"}}", false},
      {"control character", "{\"kind\":\"chunk\",\"chunk\":{\"content_delta\":\"a\nb\"}}", false},
      {"bad escape", R"({"kind":"chunk","chunk":{"content_delta":"\x"}})", false},
      {"short unicode escape", R"({"kind":"chunk","chunk":{"content_delta":"\u12"}})", false},
      {"number value", R"({"kind":"chunk","chunk":{"content_delta":1}})", false},
      {"duplicate chunk key", R"({"kind":"chunk","chunk":{"content_delta":"a","content_delta":"b"}})", false},
      {"duplicate kind", R"({"kind":"done","kind":"chunk","chunk":{}})", false},
      {"other chunk key", R"({"kind":"chunk","chunk":{"usage":{"prompt_tokens":1}}})", false},
      {"key that extends a known one", R"({"kind":"chunk","chunk":{"content_deltas":"a"}})", false},
      {"kind that extends chunk", R"({"kind":"chunks","chunk":{}})", false},
      {"key cut short", R"({"kind":"chunk","chunk":{"content_delt":"a"}})", false},
      {"frame ends inside a known key", R"({"kind":"chunk","chunk":{"content_delta)", false},
      {"known key run on without its closing quote", R"({"kind":"chunk","chunk":{"content_deltax:"a"}})", false},
      {"tool call", R"({"kind":"chunk","chunk":{"tool_call_delta":{"id":"a","name":"n","arguments":{}}}})", false},
      {"ok key", R"({"ok":false,"kind":"chunk","chunk":{}})", false},
      {"other kind", R"({"kind":"done"})", false},
      {"missing chunk", R"({"kind":"chunk"})", false},
      {"chunk not an object", R"({"kind":"chunk","chunk":"x"})", false},
      {"trailing text", R"({"kind":"chunk","chunk":{}} x)", false},
      {"trailing comma", R"({"kind":"chunk","chunk":{},})", false},
      {"unterminated", R"({"kind":"chunk","chunk":{"content_delta":"x)", false},
      {"empty", "", false},
  };
  // Three checks hold per row. Quick acceptance must match the column. An accepted chunk must
  // equal the reference. Whichever path read_stream_frame takes, any chunk it yields must equal
  // the reference.
  for (const Row& row : rows) {
    const std::optional<StreamChunk> quick = scan_plain_chunk_frame(row.frame);
    EXPECT_EQ(quick.has_value(), row.quick) << row.name;
    if (quick) {
      EXPECT_EQ(quick, full_reading(row.frame)) << row.name;
    }
    // Whichever reader takes it, the frame reads the same as before.
    const StreamFrameReading reading = read_stream_frame("p", row.frame);
    if (const auto* chunk = std::get_if<StreamChunk>(&reading)) {
      EXPECT_EQ(std::optional<StreamChunk>(*chunk), full_reading(row.frame)) << row.name;
    }
  }
  // rows[4] is the escapes row. The surrogate pair combines as 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600, giving four bytes. Counting 12 one-byte escapes and letters plus 2, 3 and 4 bytes of
  // UTF-8 gives 21. The decoded zero byte is appended separately because a plain C string would
  // end there.
  const auto decoded = scan_plain_chunk_frame(rows[4].frame);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->content_delta, std::string("a\"b\\c/d\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 21) + std::string(1, '\0'));
}

}  // namespace
}  // namespace orvanti::agent
