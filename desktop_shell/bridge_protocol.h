// The page side of the bridge: the script injected at document start into a window's top frame,
// the messages it posts, and the scripts that carry answers and events back. Pure; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "desktop_shell/access_control.h"
#include "desktop_shell/commands.h"
#include "desktop_shell/dispatcher.h"

namespace orvanti::desktop {

// The name of the message channel that the injected script posts to.
inline constexpr std::string_view kBridgeHandlerName = "velmoraBridge";

// The script that gives the page `window.velmora.invoke(command, args)` and
// `window.velmora.listen(event, callback)`. `secret` is the page's own key: every message the
// script posts carries it, and the script accepts answers and events only with it.
std::string bridge_script(std::string_view secret);

struct BridgeCall {
  std::uint64_t id = 0;
  std::string command;
  json::Value args;
  json::RepeatedKeys repeated_keys;  // keys written twice in the arguments' text
};

// A message as received from the channel. The script posts one text per call: a header line,
// {"secret": s, "id": n, "kind": "invoke", "command": c}, then a line feed and the arguments'
// JSON text. The header carries nothing the page can make unreadable, so a call whose arguments
// cannot be read is still answered by its id.
struct BridgeMessage {
  enum class Kind {
    call,        // a well-formed invocation carrying the page's secret
    malformed,   // carries the secret but is not a valid invocation; answer `id` when known
    foreign,     // a readable header without the page's secret: not from this page's bridge
    unreadable,  // no readable header at all: not a bridge envelope
  };
  Kind kind = Kind::foreign;
  BridgeCall call;
  std::optional<std::uint64_t> id;
  std::string error;
};

BridgeMessage read_bridge_message(std::string_view text, std::string_view secret);

// A JSON text with every escaped lone surrogate (\uD800 to \uDFFF not in a valid pair) replaced by
// the escape of U+FFFD, as a page's text cut inside a character sends it; everything else is kept.
std::string replace_lone_surrogate_escapes(std::string_view text);

// Script that settles invocation `id` of the page holding `secret`. A result that cannot be
// written as JSON rejects with the writer's text instead.
std::string answer_script(std::string_view secret, std::uint64_t id, const CommandResult& outcome);

// Script that delivers `event` with `payload` to the page's listeners.
std::string event_script(std::string_view secret, std::string_view event, const json::Value& payload);

// The access check and the hand-over for one call from the window `window_label` showing
// `page_url`: an admitted framework command ("plugin:…") goes to `framework`, an admitted own
// command to `invoke`. Answers refusals itself: a key that no grant admits with not_allowed_text,
// an admitted name that `invoke` does not know with not_found_text.
void route_bridge_call(const AccessControl& access, const std::function<bool(Invocation)>& invoke,
                       const std::function<void(Invocation)>& framework, Invocation invocation);

// Compares two secrets in time that depends only on their lengths.
bool secrets_equal(std::string_view a, std::string_view b);

}  // namespace orvanti::desktop
