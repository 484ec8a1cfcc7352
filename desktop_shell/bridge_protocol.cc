// The bridge's injected script, its message format and the routing of a call. Pure.
#include "desktop_shell/bridge_protocol.h"

#include <algorithm>
#include <exception>

#include "common/text/utf8.h"

namespace orvanti::desktop {
namespace {

// Page side of the bridge. %SECRET% and %HANDLER% are replaced by JSON string literals.
// The channel's postMessage is taken before any page script runs, the API object is frozen and
// fixed on window, and answers and events need the secret, which only this closure holds.
constexpr std::string_view kScriptTemplate = R"JS((function () {
  'use strict';
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, 'velmora')) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers[%HANDLER%];
  if (!channel) return;
  // Everything the script calls later is captured now, before any page script can replace it.
  // The secret never enters an object or a call into page-defined code: the envelope's text is
  // built here by concatenation, and the captured serializer sees only the page's own values.
  var secret = %SECRET%;
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify;
  var PromiseCtor = Promise;
  var freeze = Object.freeze;
  var pending = Object.create(null);
  var listeners = new Map();
  var nextId = 1;
  function invoke(command, args) {
    return new PromiseCtor(function (resolve, reject) {
      if (typeof command !== 'string') { reject('command must be a string'); return; }
      var body;
      try { body = stringify(args === undefined ? {} : args); } catch (error) { reject(String(error)); return; }
      if (typeof body !== 'string') { reject('args must be a JSON-serialisable object'); return; }
      var id = nextId++;
      // The header line, then the arguments: the shell reads the secret and the id even when it
      // cannot read the arguments, and answers such a call by its id.
      var text = '{"secret":"' + secret + '","id":' + id + ',"kind":"invoke","command":' +
                 stringify(command) + '}\n' + body;
      pending[id] = { resolve: resolve, reject: reject };
      try { post(text); } catch (error) { delete pending[id]; reject(String(error)); }
    });
  }
  function listen(event, callback) {
    if (typeof event !== 'string' || typeof callback !== 'function') {
      throw new TypeError('listen(event: string, callback: function)');
    }
    var set = listeners.get(event);
    if (!set) { set = new Set(); listeners.set(event, set); }
    var entry = { callback: callback };
    set.add(entry);
    return function unlisten() { set.delete(entry); };
  }
  function answer(key, id, ok, value) {
    if (key !== secret) return;
    var entry = pending[id];
    if (!entry) return;
    delete pending[id];
    if (ok) entry.resolve(value); else entry.reject(value);
  }
  function deliver(key, event, payload) {
    if (key !== secret) return;
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set).forEach(function (entry) {
      try { entry.callback({ event: event, payload: payload }); }
      catch (error) { setTimeout(function () { throw error; }); }
    });
  }
  Object.defineProperty(window, 'velmora', {
    value: freeze({ invoke: invoke, listen: listen, __answer: answer, __event: deliver }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";

// Gives the text as a quoted JSON string literal, so it can be set into a script as a value and
// cannot change the script's code.
std::string literal(std::string_view text) {
  std::string out;
  json::append_string_literal(out, text);
  return out;
}

void replace_all(std::string& text, std::string_view token, std::string_view value) {
  // The search resumes after the inserted value, so a value that itself contains the token is
  // never expanded again.
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size())) {
    text.replace(at, token.size(), value);
  }
}

// Scripts go to the web view as UTF-8; a body's text that is not (a path from the file system, say)
// would make the whole script fail and the call go unanswered, so ill-formed bytes become U+FFFD.
std::string well_formed(const std::string& text) { return utf8::to_valid(text); }

// The largest integer a page's number holds exactly.
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

}  // namespace

// Only unequal lengths return early. Otherwise every byte pair is XORed into `diff` with no early
// exit, so the time spent does not show where the first difference lies.
bool secrets_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string bridge_script(std::string_view secret) {
  std::string script(kScriptTemplate);
  // The handler is filled in before the secret. A secret whose text happens to contain "%HANDLER%"
  // is then inserted last and is never rewritten.
  replace_all(script, "%HANDLER%", literal(kBridgeHandlerName));
  replace_all(script, "%SECRET%", literal(secret));
  return script;
}

BridgeMessage read_bridge_message(std::string_view text, std::string_view secret) {
  BridgeMessage message;
  // With no line feed, the whole text is the header and the arguments default to an empty object.
  const size_t newline = text.find('\n');
  const std::string_view header_text = text.substr(0, newline);
  // Lone surrogate escapes are replaced first, so a command name cut inside a character still
  // parses instead of making the header unreadable.
  auto header = json::parse(replace_lone_surrogate_escapes(header_text));
  if (!header || !header->is_object()) {
    message.kind = BridgeMessage::Kind::unreadable;
    message.error = header ? "the header is not a JSON object" : header.error();
    return message;
  }
  const json::Value* key = json::find(*header, "secret");
  // An empty expected secret rejects every message. The kind stays `foreign`, and no id is
  // recorded, so nothing is answered.
  if (key == nullptr || !key->is_string() || secret.empty() ||
      !secrets_equal(key->get_ref<const std::string&>(), secret)) {
    message.error = "wrong or missing secret";
    return message;
  }
  // From here the secret has matched, so any later failure is `malformed`.
  message.kind = BridgeMessage::Kind::malformed;
  const json::Value* id = json::find(*header, "id");
  // The id must be an unsigned integer no larger than 2^53 − 1, the range the page's own counter
  // holds exactly. For example 9007199254740992 is refused.
  if (id == nullptr || !id->is_number_unsigned() || id->get<std::uint64_t>() > kMaxSafeInteger) {
    message.error = "invalid bridge message: id must be a non-negative integer";
    return message;
  }
  // The id is stored before the remaining checks, so a message with an unknown kind, a bad command
  // or unreadable arguments can still be answered by its id.
  message.id = id->get<std::uint64_t>();
  const json::Value* kind = json::find(*header, "kind");
  if (kind == nullptr || !kind->is_string() || kind->get_ref<const std::string&>() != "invoke") {
    message.error = "invalid bridge message: unknown kind";
    return message;
  }
  const json::Value* command = json::find(*header, "command");
  if (command == nullptr || !command->is_string()) {
    message.error = "invalid bridge message: command must be a string";
    return message;
  }
  json::Value args = json::Value::object();
  json::RepeatedKeys repeated_keys;
  if (newline != std::string_view::npos) {
    // Keys that appear twice in the arguments' text are collected here and handed on with the
    // call.
    auto body = json::parse(replace_lone_surrogate_escapes(text.substr(newline + 1)), repeated_keys);
    if (!body) {
      message.error = "invalid bridge message: the arguments cannot be read: " + body.error();
      return message;
    }
    args = std::move(*body);
  }
  // A body that parses but is not an object, such as [] or 5, is refused.
  if (!args.is_object()) {
    message.error = "invalid bridge message: args must be an object";
    return message;
  }
  message.kind = BridgeMessage::Kind::call;
  message.call.id = *message.id;
  message.call.command = command->get<std::string>();
  message.call.args = std::move(args);
  message.call.repeated_keys = std::move(repeated_keys);
  return message;
}

std::string replace_lone_surrogate_escapes(std::string_view text) {
  // Cheap exit for the common text: no escape of a surrogate at all.
  if (text.find("\\ud") == std::string_view::npos && text.find("\\uD") == std::string_view::npos) {
    return std::string(text);
  }
  // Reads four hex digits starting at `at`. It gives nothing when fewer than four characters
  // remain or any of them is not a hex digit.
  auto hex4 = [&](size_t at) -> std::optional<unsigned> {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned value = 0;
    for (size_t i = at; i < at + 4; ++i) {
      const char c = text[i];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
      else return std::nullopt;
    }
    return value;
  };
  auto escape_at = [&](size_t at) -> std::optional<unsigned> {
    if (at + 1 >= text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    return hex4(at + 2);
  };
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    // Outside string literals every byte is copied unchanged. Only escapes inside strings are
    // examined.
    if (!in_string) {
      if (c == '"') in_string = true;
      out.push_back(c);
      ++pos;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      ++pos;
      continue;
    }
    if (c != '\\') {
      out.push_back(c);
      ++pos;
      continue;
    }
    const auto unit = escape_at(pos);
    if (!unit || *unit < 0xD800 || *unit > 0xDFFF) {
      // Any other escape is copied whole, so an escaped backslash never starts a new one.
      const size_t length = unit ? 6 : std::min<size_t>(2, text.size() - pos);
      out.append(text.substr(pos, length));
      pos += length;
      continue;
    }
    if (*unit <= 0xDBFF) {
      const auto next = escape_at(pos + 6);
      if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
        out.append(text.substr(pos, 12));
        pos += 12;
        continue;
      }
    }
    out.append("\\ufffd");
    pos += 6;
  }
  return out;
}

std::string answer_script(std::string_view secret, std::uint64_t id, const CommandResult& outcome) {
  bool ok = outcome.has_value();
  std::string value;
  if (ok) {
    // Writing the result may throw. The writer's message then becomes a rejection of the same
    // call, so the page's promise still settles.
    try {
      value = json::write_compact(*outcome);
    } catch (const std::exception& error) {
      ok = false;
      value = literal(error.what());
    }
  } else {
    value = literal(outcome.error());
  }
  // The id goes out as plain decimal, and the secret goes back as a literal for __answer to
  // compare. The whole script is made well-formed UTF-8 at the end.
  return well_formed("window.velmora.__answer(" + literal(secret) + "," + std::to_string(id) + "," +
                     (ok ? "true" : "false") + "," + value + ");");
}

std::string event_script(std::string_view secret, std::string_view event, const json::Value& payload) {
  // The payload is written as compact JSON and placed directly as the script's third argument.
  return well_formed("window.velmora.__event(" + literal(secret) + "," + literal(event) + "," +
                     json::write_compact(payload) + ");");
}

void route_bridge_call(const AccessControl& access, const std::function<bool(Invocation)>& invoke,
                       const std::function<void(Invocation)>& framework, Invocation invocation) {
  // The window shows one web view, which carries the window's label.
  if (!admits(access, invocation.command, invocation.window_label, invocation.window_label, invocation.page_url)) {
    invocation.responder->answer(Unexpected{not_allowed_text(invocation.command)});
    return;
  }
  if (is_framework_key(invocation.command)) {
    framework(std::move(invocation));
    return;
  }
  // The responder and command are copied before the invocation is moved into `invoke`. That way an
  // unknown command, which `invoke` reports by returning false, can still be answered with
  // not_found_text.
  auto responder = invocation.responder;
  const std::string command = invocation.command;
  if (!invoke(std::move(invocation))) responder->answer(Unexpected{not_found_text(command)});
}

}  // namespace orvanti::desktop
