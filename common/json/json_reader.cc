// A linear-time recursive-descent reader. Recursion is bounded by kMaxDepth, so the stack
// stays small; objects are collected with a hash index over their keys so that an object
// with many keys costs no more than its size.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/json/json.h"
#include "common/text/utf8.h"

namespace orvanti::json {
namespace {

using Member = std::pair<std::string, Value>;

// Objects up to this many keys find repeats by a linear scan; larger ones build a hash
// index, keeping the whole read linear.
constexpr std::size_t kLinearScanLimit = 8;

// Hashes and compares member indices by the key they hold, so the index owns no copies.
struct MemberKeyHash {
  const std::vector<Member>* members;
  std::size_t operator()(std::size_t i) const { return std::hash<std::string>{}((*members)[i].first); }
};
struct MemberKeyEqual {
  const std::vector<Member>* members;
  bool operator()(std::size_t a, std::size_t b) const { return (*members)[a].first == (*members)[b].first; }
};

// One step from the top value down to the value being read: a member's key or an element's index.
struct PathStep {
  const std::string* key;  // nullptr for an array element
  std::size_t index;
};

void append_pointer_token(std::string& out, std::string_view token) {
  out += '/';
  for (const char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
}

}  // namespace

namespace detail {

class Reader {
 public:
  // With `repeated`, the reader lists repeated keys and keeps the path that leads to their objects.
  Reader(std::string_view text, RepeatedKeys* repeated) : text_(text), repeated_(repeated) {}

  Expected<Value> run() {
    if (repeated_ != nullptr) {
      repeated_->steps_.assign(1, RepeatedKeys::Step{0, {}});
      repeated_->listed_.clear();
    }
    Value value;
    skip_white_space();
    if (!read_value(value, 0)) return Unexpected{error_text()};
    skip_white_space();
    if (pos_ != text_.size()) {
      fail("trailing characters");
      return Unexpected{error_text()};
    }
    if (repeated_ != nullptr) drop_replaced();
    return value;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  // Records the first fault only; every caller returns false straight after.
  bool fail(const char* what) {
    if (error_ == nullptr) {
      error_ = at_end() ? "unexpected end of input" : what;
      error_pos_ = pos_;
    }
    return false;
  }

  std::string error_text() const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < error_pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return std::string(error_) + " at line " + std::to_string(line) + " column " +
           std::to_string(error_pos_ - line_start + 1);
  }

  void skip_white_space() {
    while (!at_end()) {
      const char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool expect_literal(std::string_view literal) {
    if (text_.substr(pos_, literal.size()) != literal) {
      // Point at the first byte that differs, or at the end of the text.
      for (std::size_t i = 0; i < literal.size(); ++i, ++pos_) {
        if (at_end() || peek() != literal[i]) break;
      }
      return fail("invalid literal");
    }
    pos_ += literal.size();
    return true;
  }

  bool read_value(Value& out, int depth) {
    if (at_end()) return fail("expected value");
    switch (peek()) {
      case 'n':
        out = nullptr;
        return expect_literal("null");
      case 't':
        out = true;
        return expect_literal("true");
      case 'f':
        out = false;
        return expect_literal("false");
      case '"': {
        std::string text;
        if (!read_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case '[':
        return read_array(out, depth + 1);
      case '{':
        return read_object(out, depth + 1);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return read_number(out);
        return fail("expected value");
    }
  }

  bool read_array(Value& out, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    ++pos_;  // '['
    Array elements;
    skip_white_space();
    if (!at_end() && peek() == ']') {
      ++pos_;
      out = Value(std::move(elements));
      return true;
    }
    for (;;) {
      skip_white_space();
      if (repeated_ != nullptr) path_.push_back(PathStep{nullptr, elements.size()});
      if (!read_value(elements.emplace_back(), depth)) return false;
      if (repeated_ != nullptr) leave_step();
      skip_white_space();
      if (at_end()) return fail("expected ',' or ']'");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        out = Value(std::move(elements));
        return true;
      }
      return fail("expected ',' or ']'");
    }
  }

  bool read_object(Value& out, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    ++pos_;  // '{'
    std::vector<Member> members;
    std::unordered_set<std::size_t, MemberKeyHash, MemberKeyEqual> index(
        0, MemberKeyHash{&members}, MemberKeyEqual{&members});
    // While listing repeats: for each member, the listings that its latest value holds.
    std::vector<std::pair<std::size_t, std::size_t>> listed_in;
    skip_white_space();
    if (!at_end() && peek() == '}') {
      ++pos_;
      out = Value::object();
      return true;
    }
    for (;;) {
      skip_white_space();
      if (at_end() || peek() != '"') return fail("key must be a string");
      std::string key;
      if (!read_string(key)) return false;
      skip_white_space();
      if (at_end() || peek() != ':') return fail("expected ':'");
      ++pos_;
      skip_white_space();

      // A repeated key keeps its first position and takes the later value.
      std::size_t slot = members.size();
      members.emplace_back(std::move(key), Value());
      if (members.size() <= kLinearScanLimit) {
        for (std::size_t i = 0; i + 1 < members.size(); ++i) {
          if (members[i].first == members.back().first) {
            slot = i;
            break;
          }
        }
      } else {
        if (index.empty()) {
          for (std::size_t i = 0; i + 1 < members.size(); ++i) index.insert(i);
        }
        const auto [it, inserted] = index.insert(slot);
        if (!inserted) slot = *it;
      }
      if (slot != members.size() - 1) {
        members.pop_back();
        if (repeated_ != nullptr) {
          // The member's earlier value is dropped, and with it whatever was listed inside it.
          replaced_.push_back(listed_in[slot]);
          note_repeat(members[slot].first);
        }
      } else if (repeated_ != nullptr) {
        listed_in.emplace_back();
      }
      members[slot].second = Value();
      const std::size_t first_listed = repeated_ != nullptr ? repeated_->listed_.size() : 0;
      if (repeated_ != nullptr) path_.push_back(PathStep{&members[slot].first, 0});
      if (!read_value(members[slot].second, depth)) return false;
      if (repeated_ != nullptr) {
        leave_step();
        listed_in[slot] = {first_listed, repeated_->listed_.size()};
      }

      skip_white_space();
      if (at_end()) return fail("expected ',' or '}'");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        break;
      }
      return fail("expected ',' or '}'");
    }
    out = Value::object();
    auto& object = out.get_ref<Object&>();
    object.reserve(members.size());
    // The vector's own emplace_back: our index already removed repeats, so the ordered
    // map's searching insert (linear per key) is not needed.
    for (auto& [key, value] : members) object.emplace_back(std::move(key), std::move(value));
    return true;
  }

  void leave_step() {
    path_.pop_back();
    if (linked_.size() > path_.size()) linked_.pop_back();
  }

  // The step that stands for the value the path leads to. Only steps not linked yet are added,
  // so each step of the text is copied at most once however many repeats lie below it.
  std::size_t link_path() {
    auto& steps = repeated_->steps_;
    std::size_t at = linked_.empty() ? 0 : linked_.back();
    for (std::size_t i = linked_.size(); i < path_.size(); ++i) {
      const PathStep& step = path_[i];
      steps.push_back(RepeatedKeys::Step{at, step.key != nullptr ? *step.key : std::to_string(step.index)});
      at = steps.size() - 1;
      linked_.push_back(at);
    }
    return at;
  }

  // Lists `key` repeated in the object that the path leads to.
  void note_repeat(const std::string& key) { repeated_->listed_.push_back(RepeatedKeys::Listed{link_path(), key}); }

  // Removes the listings that lay inside replaced values, in one pass over the list.
  void drop_replaced() {
    if (replaced_.empty()) return;
    auto& listed = repeated_->listed_;
    std::vector<int> opened(listed.size() + 1, 0);
    for (const auto& [first, end] : replaced_) {
      ++opened[first];
      --opened[end];
    }
    int covering = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < listed.size(); ++i) {
      covering += opened[i];
      if (covering != 0) continue;
      if (kept != i) listed[kept] = std::move(listed[i]);
      ++kept;
    }
    listed.erase(listed.begin() + static_cast<std::ptrdiff_t>(kept), listed.end());
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads the four hex digits after "\u"; pos_ points at the first digit.
  bool read_hex4(char32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail("unexpected end of input");
      const int digit = hex_digit(peek());
      if (digit < 0) return fail("invalid unicode escape");
      out = (out << 4) | static_cast<char32_t>(digit);
      ++pos_;
    }
    return true;
  }

  bool read_escape(std::string& out) {
    ++pos_;  // '\\'
    if (at_end()) return fail("unexpected end of input");
    const char c = peek();
    ++pos_;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default:
        --pos_;
        return fail("invalid escape");
    }
    const std::size_t escape_start = pos_ - 2;
    char32_t cp;
    if (!read_hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      pos_ = escape_start;
      return fail("lone trailing surrogate in hex escape");
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") {
        pos_ = escape_start;
        return fail("lone leading surrogate in hex escape");
      }
      pos_ += 2;
      char32_t low;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) {
        pos_ = escape_start;
        return fail("lone leading surrogate in hex escape");
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8::append(out, cp);
    return true;
  }

  // pos_ points at the opening quotation mark.
  bool read_string(std::string& out) {
    ++pos_;
    for (;;) {
      // Copy the longest run that needs no attention in one go.
      const std::size_t run_start = pos_;
      while (!at_end()) {
        const auto c = static_cast<unsigned char>(peek());
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(text_.substr(run_start, pos_ - run_start));
      if (at_end()) return fail("unexpected end of input");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!read_escape(out)) return false;
      } else if (c < 0x20) {
        return fail("control character in string");
      } else {
        const std::size_t start = pos_;
        if (!utf8::decode_next(text_, pos_)) return fail("invalid UTF-8 in string");
        out.append(text_.substr(start, pos_ - start));
      }
    }
  }

  bool read_digits() {
    if (at_end() || peek() < '0' || peek() > '9') return fail("invalid number");
    while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    return true;
  }

  bool read_number(Value& out) {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end()) return fail("invalid number");
    if (peek() == '0') {
      ++pos_;
    } else if (!read_digits()) {
      return false;
    }
    const std::size_t integer_end = pos_;
    bool is_integer = true;
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (!read_digits()) return false;
      is_integer = false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!read_digits()) return false;
      is_integer = false;
    }
    const std::string_view literal = text_.substr(start, pos_ - start);

    if (is_integer) {
      const std::string_view digits = text_.substr(negative ? start + 1 : start, integer_end - start - negative);
      std::uint64_t magnitude = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      (void)end;
      if (ec == std::errc()) {
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        if (!negative) {
          out = magnitude;
          return true;
        }
        // -0 is not a negative integer: it stays a double so that its sign survives.
        if (magnitude != 0 && magnitude <= kMinMagnitude) {
          out = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude);
          return true;
        }
      }
      // Too large for 64 bits (or -0): a double.
    }

    double value = 0;
    const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    (void)end;
    if (ec == std::errc::result_out_of_range) {
      // from_chars reports underflow and overflow alike; strtod tells them apart.
      value = std::strtod(std::string(literal).c_str(), nullptr);
      if (std::isinf(value)) {
        pos_ = start;
        return fail("number out of range");
      }
    } else if (ec != std::errc()) {
      pos_ = start;
      return fail("invalid number");
    }
    out = value;
    return true;
  }

  std::string_view text_;
  RepeatedKeys* repeated_;
  // Kept only while listing repeats: the path to the value being read, the steps already added
  // for its leading part, and the listing ranges [first, end) that replaced values held.
  std::vector<PathStep> path_;
  std::vector<std::size_t> linked_;
  std::vector<std::pair<std::size_t, std::size_t>> replaced_;
  std::size_t pos_ = 0;
  const char* error_ = nullptr;
  std::size_t error_pos_ = 0;
};

}  // namespace detail

Expected<Value> parse(std::string_view text) { return detail::Reader(text, nullptr).run(); }

Expected<Value> parse(std::string_view text, RepeatedKeys& repeated) { return detail::Reader(text, &repeated).run(); }

std::string RepeatedKeys::object(std::size_t i) const {
  std::vector<std::size_t> chain;
  for (std::size_t at = listed_[i].object; at != 0; at = steps_[at].parent) chain.push_back(at);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) append_pointer_token(out, steps_[*it].token);
  return out;
}

bool RepeatedKeys::object_is(std::size_t i, std::string_view pointer) const {
  // Walks up from the object, matching each token, escaped, against the end of `pointer`; every
  // match uses up part of `pointer`, so the walk costs no more than its length.
  std::size_t end = pointer.size();
  const auto ends_with = [&](std::string_view part) {
    if (part.size() > end || pointer.substr(end - part.size(), part.size()) != part) return false;
    end -= part.size();
    return true;
  };
  for (std::size_t at = listed_[i].object; at != 0; at = steps_[at].parent) {
    const std::string& token = steps_[at].token;
    for (auto c = token.rbegin(); c != token.rend(); ++c) {
      const std::string_view escaped = *c == '~' ? "~0" : *c == '/' ? "~1" : std::string_view(&*c, 1);
      if (!ends_with(escaped)) return false;
    }
    if (!ends_with("/")) return false;
  }
  return end == 0;
}

const Value* find(const Value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  for (const auto& [name, member] : value.get_ref<const Object&>()) {
    if (name == key) return &member;
  }
  return nullptr;
}

}  // namespace orvanti::json
