#include "agent_runtime/wire/provider_records.h"

#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include "agent_runtime/wire/json_fields.h"
#include "common/text/utf8.h"

namespace orvanti::agent {
namespace {

constexpr std::array<std::pair<std::string_view, ProviderErrorKind>, 6> kKindWords = {{
    {"transport", ProviderErrorKind::transport},
    {"rate_limit", ProviderErrorKind::rate_limit},
    {"context_overflow", ProviderErrorKind::context_overflow},
    {"auth", ProviderErrorKind::auth},
    {"invalid_request", ProviderErrorKind::invalid_request},
    {"server", ProviderErrorKind::server},
}};

// Bytes that end a plain run inside a JSON string: the quotation mark, the backslash and
// the control characters.
constexpr std::array<bool, 256> kStringStops = [] {
  std::array<bool, 256> stops{};
  for (int c = 0; c < 0x20; ++c) stops[static_cast<std::size_t>(c)] = true;
  stops['"'] = true;
  stops['\\'] = true;
  return stops;
}();

// True when `text` is the literal `word`; the length is known at compile time, so the
// comparison needs no call.
template <std::size_t N>
bool is_word(std::string_view text, const char (&word)[N]) {
  return text.size() == N - 1 && std::memcmp(text.data(), word, N - 1) == 0;
}

// A cursor over a frame's text for scan_plain_chunk_frame. Every method returns false on
// anything it does not take, and the scan then gives the frame to the full reader. The
// loops run on a local position: a member written in a loop that reads chars would be
// stored back on every byte, since a char may alias it.
class FrameScanner {
 public:
  explicit FrameScanner(std::string_view text) : text_(text) {}

  void skip_space() {
    std::size_t pos = pos_;
    // Most separators have no white space at all, or one blank after them.
    while (pos < text_.size() &&
           (text_[pos] == ' ' || text_[pos] == '\t' || text_[pos] == '\n' || text_[pos] == '\r')) {
      ++pos;
    }
    pos_ = pos;
  }
  bool take(char c) {
    skip_space();
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool at_end() {
    skip_space();
    return pos_ == text_.size();
  }
  bool take_null() {
    skip_space();
    if (!is_word(text_.substr(pos_, 4), "null")) return false;
    pos_ += 4;
    return true;
  }

  // Takes `"word"` at the cursor when it is written plainly, without an escape, as the
  // keys of a provider's frames are: a match of fixed length instead of a scan.
  template <std::size_t N>
  bool take_plain(const char (&word)[N]) {
    constexpr std::size_t length = N - 1;
    skip_space();
    if (text_.size() - pos_ < length + 2 || text_[pos_] != '"' || text_[pos_ + length + 1] != '"' ||
        std::memcmp(text_.data() + pos_ + 1, word, length) != 0) {
      return false;
    }
    pos_ += length + 2;
    return true;
  }

  // A JSON string, escapes decoded: a view of the frame's own text when the string has no
  // escape (the usual case, which copies nothing), else of `scratch`. Lone surrogates and
  // invalid UTF-8 are left to the full reader.
  bool take_string(std::string& scratch, std::string_view& out) {
    if (!take('"')) return false;
    const std::size_t start = pos_;
    std::size_t pos = start;
    unsigned char high_bits = 0;  // any byte >= 0x80 sets the top bit
    while (pos < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos]);
      if (kStringStops[c]) break;
      high_bits |= c;
      ++pos;
    }
    if (pos < text_.size() && text_[pos] == '"') {
      out = text_.substr(start, pos - start);
      pos_ = pos + 1;
      return (high_bits & 0x80) == 0 || utf8::is_valid(out);
    }
    if (!take_escaped_rest(scratch)) return false;
    out = scratch;
    return true;
  }

 private:
  // The rest of a string that holds an escape, from just after its opening quotation mark.
  bool take_escaped_rest(std::string& out) {
    out.clear();
    for (;;) {
      const std::size_t run = pos_;
      while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\\' &&
             static_cast<unsigned char>(text_[pos_]) >= 0x20) {
        ++pos_;
      }
      out.append(text_.data() + run, pos_ - run);
      if (pos_ >= text_.size() || static_cast<unsigned char>(text_[pos_]) < 0x20) return false;
      if (text_[pos_++] == '"') return utf8::is_valid(out);
      if (pos_ >= text_.size()) return false;
      const char escape = text_[pos_++];
      switch (escape) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t unit = 0;
          if (!take_hex4(unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            char32_t low = 0;
            if (text_.substr(pos_, 2) != "\\u") return false;
            pos_ += 2;
            if (!take_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8::append(out, unit);
          break;
        }
        default:
          return false;
      }
    }
  }

  bool take_hex4(char32_t& unit) {
    if (text_.size() - pos_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      unit <<= 4;
      if (c >= '0' && c <= '9') {
        unit |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        unit |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        unit |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Which of `words` the string at the cursor is: its index, or -1 for any other string or
// none. Each word is first tried as written plainly, then the string is read in full.
template <std::size_t... N>
int take_word(FrameScanner& scanner, std::string& scratch, const char (&... words)[N]) {
  int index = 0;
  if (((scanner.take_plain(words) || (++index, false)) || ...)) return index;
  std::string_view text;
  if (!scanner.take_string(scratch, text)) return -1;
  index = 0;
  if (((is_word(text, words) || (++index, false)) || ...)) return index;
  return -1;
}

// The chunk object's members, each key at most once.
bool scan_chunk_members(FrameScanner& scanner, StreamChunk& chunk) {
  if (!scanner.take('{')) return false;
  if (scanner.take('}')) return true;
  std::string scratch;
  std::optional<std::string>* const fields[] = {&chunk.content_delta, &chunk.reasoning_delta, &chunk.finish_reason};
  bool seen[3] = {false, false, false};
  do {
    const int index = take_word(scanner, scratch, "content_delta", "reasoning_delta", "finish_reason");
    if (index < 0 || !scanner.take(':')) return false;
    if (seen[index]) return false;
    seen[index] = true;
    if (!scanner.take_null()) {
      std::string_view value;
      if (!scanner.take_string(scratch, value)) return false;
      fields[index]->emplace(value);
    }
  } while (scanner.take(','));
  return scanner.take('}');
}

}  // namespace

namespace {

// scan_plain_chunk_frame, filling `chunk` (fresh) in place: true when it took the frame.
bool scan_plain_chunk_frame_into(std::string_view reply, StreamChunk& chunk) {
  FrameScanner scanner(reply);
  bool kind_seen = false;
  bool chunk_seen = false;
  std::string scratch;
  if (!scanner.take('{')) return false;
  do {
    const int key = take_word(scanner, scratch, "kind", "chunk");
    if (key < 0 || !scanner.take(':')) return false;
    if (key == 0 && !kind_seen) {
      kind_seen = true;
      if (take_word(scanner, scratch, "chunk") != 0) return false;
    } else if (key == 1 && !chunk_seen) {
      chunk_seen = true;
      if (!scan_chunk_members(scanner, chunk)) return false;
    } else {
      return false;
    }
  } while (scanner.take(','));
  return scanner.take('}') && scanner.at_end() && kind_seen && chunk_seen;
}

}  // namespace

std::optional<StreamChunk> scan_plain_chunk_frame(std::string_view reply) {
  std::optional<StreamChunk> chunk(std::in_place);
  if (!scan_plain_chunk_frame_into(reply, *chunk)) chunk.reset();
  return chunk;
}

std::string_view provider_error_kind_word(ProviderErrorKind kind) {
  for (const auto& [word, k] : kKindWords) {
    if (k == kind) return word;
  }
  return "unknown";
}

ProviderError composed_provider_error(std::string message) {
  ProviderError error;
  error.message = std::move(message);
  return error;
}

ProviderError classify_provider_error(const json::Value& reply, std::string_view default_message) {
  ProviderError error;
  // "kind" is consulted only when "error_kind" is missing altogether.
  const json::Value* kind = json::find(reply, "error_kind");
  if (kind == nullptr) kind = json::find(reply, "kind");
  if (kind != nullptr && kind->is_string()) {
    for (const auto& [word, k] : kKindWords) {
      if (kind->get_ref<const std::string&>() == word) error.kind = k;
    }
  }
  error.message = string_at(reply, "error").value_or(std::string(default_message));
  if (const json::Value* status = json::find(reply, "status_code");
      status != nullptr && status->is_number_unsigned() && status->get<std::uint64_t>() <= 0xFFFF) {
    error.status_code = static_cast<std::uint16_t>(status->get<std::uint64_t>());
  }
  error.provider = string_at(reply, "provider");
  if (const json::Value* retry = json::find(reply, "retry_after_ms"); retry != nullptr && retry->is_number_unsigned()) {
    error.retry_after_ms = retry->get<std::uint64_t>();
  }
  error.proxy = string_at(reply, "proxy");
  return error;
}

json::Value provider_error_to_json(const ProviderError& error) {
  json::Value out = json::Value::object();
  out["message"] = error.message;
  out["kind"] = std::string(provider_error_kind_word(error.kind));
  out["status_code"] = error.status_code ? json::Value(*error.status_code) : json::Value(nullptr);
  out["provider"] = string_or_null(error.provider);
  out["retry_after_ms"] = error.retry_after_ms ? json::Value(*error.retry_after_ms) : json::Value(nullptr);
  out["proxy"] = string_or_null(error.proxy);
  return out;
}

}  // namespace orvanti::agent

namespace orvanti::agent {

std::string completion_request_json(const std::vector<ChatMessage>& transcript, bool tools_enabled,
                                    const std::optional<std::string>& tool_choice) {
  std::string out = "{\"messages\":";
  append_messages_compact(out, transcript);
  out += tools_enabled ? ",\"tools_enabled\":true,\"tool_choice\":" : ",\"tools_enabled\":false,\"tool_choice\":";
  if (tool_choice) {
    json::append_string_literal(out, *tool_choice);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

namespace {

bool ok_is_false(const json::Value& reply) {
  const json::Value* ok = json::find(reply, "ok");
  return ok != nullptr && ok->is_boolean() && !ok->get<bool>();
}

std::string prefixed(std::string_view provider_name, std::string_view text) {
  std::string out(provider_name);
  out += ": ";
  out += text;
  return out;
}

}  // namespace

std::variant<std::string, ProviderError> read_start_reply(std::string_view provider_name, std::string_view reply) {
  auto value = json::parse(reply);
  if (!value) return composed_provider_error(prefixed(provider_name, "invalid callback response: " + value.error()));
  if (ok_is_false(*value)) return classify_provider_error(*value, "provider callback failed");
  if (const json::Value* id = json::find(*value, "stream_id"); id != nullptr && id->is_string()) {
    return id->get<std::string>();
  }
  return composed_provider_error(prefixed(provider_name, "callback omitted stream_id"));
}

namespace {

StreamFrameReading read_full_stream_frame(std::string_view provider_name, std::string_view reply);

}  // namespace

StreamFrameReading read_stream_frame(std::string_view provider_name, std::string_view reply) {
  // The usual frame is scanned into the result itself, which is returned without a copy.
  StreamFrameReading reading(std::in_place_type<StreamChunk>);
  if (!scan_plain_chunk_frame_into(reply, std::get<StreamChunk>(reading))) {
    reading = read_full_stream_frame(provider_name, reply);
  }
  return reading;
}

namespace {

StreamFrameReading read_full_stream_frame(std::string_view provider_name, std::string_view reply) {
  auto value = json::parse(reply);
  if (!value) return composed_provider_error(prefixed(provider_name, "invalid stream frame: " + value.error()));
  if (ok_is_false(*value)) return classify_provider_error(*value, "provider stream failed");
  const json::Value* k = json::find(*value, "kind");
  const std::string* kind = k != nullptr && k->is_string() ? &k->get_ref<const std::string&>() : nullptr;
  if (kind != nullptr && *kind == "done") return StreamEnd{};
  if (kind != nullptr && *kind == "error") return classify_provider_error(*value, "provider stream failed");
  if (kind != nullptr && *kind == "chunk") {
    static const json::Value null_chunk;
    const json::Value* chunk = json::find(*value, "chunk");
    auto parsed = parse_stream_chunk(chunk != nullptr ? *chunk : null_chunk);
    if (!parsed) return composed_provider_error(prefixed(provider_name, "invalid callback chunk: " + parsed.error()));
    return std::move(parsed).value();
  }
  return composed_provider_error(prefixed(provider_name, "unknown stream frame " +
                                                         frame_kind_debug_form(kind != nullptr
                                                                                   ? std::optional<std::string>(*kind)
                                                                                   : std::nullopt)));
}

}  // namespace

std::string frame_kind_debug_form(const std::optional<std::string>& kind) {
  if (!kind) return "None";
  std::string out = "Some(\"";
  for (const char c : *kind) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (static_cast<unsigned char>(c) >= 0x10) out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
          out.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
          out += "}";
        } else {
          out.push_back(c);
        }
    }
  }
  out += "\")";
  return out;
}

}  // namespace orvanti::agent
