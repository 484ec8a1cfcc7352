// The bridge on WebKitGTK's user content manager and policy signals.
#include "desktop_shell/gtk/wk_bridge.h"

#include <cstdio>
#include <random>

#include "desktop_shell/access_control.h"
#include "desktop_shell/bridge_protocol.h"

namespace orvanti::desktop {
namespace {

// 128 random bits as hex, new for every page load.
std::string new_secret() {
  std::random_device device;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string secret;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = device();
    for (int j = 0; j < 8; ++j) {
      secret.push_back(kHex[word & 0xF]);
      word >>= 4;
    }
  }
  return secret;
}

// Documents that inherit their parent's origin and load nothing from the network.
bool is_local_blank(std::string_view url) { return url == "about:blank" || url == "about:srcdoc"; }

}  // namespace

std::shared_ptr<WkBridge> WkBridge::attach(WebKitWebView* view, WebKitUserContentManager* content, std::string label,
                                           MainQueue& main_queue, CallRouter router, NavigationGuard guard) {
  require_main_thread("WkBridge::attach");
  std::shared_ptr<WkBridge> bridge(
      new WkBridge(view, content, std::move(label), main_queue, std::move(router), std::move(guard)));
  WkBridge* self = bridge.get();
  const std::string detailed = "script-message-received::" + std::string(kBridgeHandlerName);
  g_signal_connect(content, detailed.c_str(), G_CALLBACK(&WkBridge::message_cb), self);
  webkit_user_content_manager_register_script_message_handler(content, std::string(kBridgeHandlerName).c_str());
  g_signal_connect(view, "load-changed", G_CALLBACK(&WkBridge::load_changed_cb), self);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&WkBridge::decide_policy_cb), self);
  g_signal_connect(self->web_context_, "download-started", G_CALLBACK(&WkBridge::download_started_cb), self);
  self->attached_ = true;
  self->install_new_secret();
  return bridge;
}

WkBridge::WkBridge(WebKitWebView* view, WebKitUserContentManager* content, std::string label, MainQueue& main_queue,
                   CallRouter router, NavigationGuard guard)
    : view_(view),
      content_(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content))),
      web_context_(webkit_web_view_get_context(view)),
      label_(std::move(label)),
      main_queue_(main_queue),
      router_(std::move(router)),
      guard_(std::move(guard)) {}

WkBridge::~WkBridge() {
  detach();
  if (script_ != nullptr) webkit_user_script_unref(script_);
  g_object_unref(content_);
}

void WkBridge::detach() {
  if (!attached_) return;
  require_main_thread("WkBridge::detach");
  attached_ = false;
  g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(web_context_, this);
  webkit_user_content_manager_unregister_script_message_handler(content_, std::string(kBridgeHandlerName).c_str());
  committed_secret_.clear();
  pending_secret_.clear();
  view_ = nullptr;
}

void WkBridge::install_new_secret() {
  require_main_thread("WkBridge::install_new_secret");
  pending_secret_ = new_secret();
  if (script_ != nullptr) {
    webkit_user_content_manager_remove_script(content_, script_);
    webkit_user_script_unref(script_);
  }
  const std::string source = bridge_script(pending_secret_);
  script_ = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script_);
}

void WkBridge::message_cb(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);  // borrowed
  if (value == nullptr || !jsc_value_is_string(value)) {
    std::fprintf(stderr, "[bridge] ignored a message that is not text\n");
    return;
  }
  char* text = jsc_value_to_string(value);
  std::string copy = text != nullptr ? text : "";
  g_free(text);
  static_cast<WkBridge*>(self)->on_message(copy);
}

void WkBridge::on_message(const std::string& text) {
  require_main_thread("WkBridge::on_message");
  const BridgeMessage message = read_bridge_message(text, committed_secret_);
  switch (message.kind) {
    case BridgeMessage::Kind::unreadable:
      std::fprintf(stderr, "[bridge] ignored a message that is not a bridge envelope: %s\n", message.error.c_str());
      return;
    case BridgeMessage::Kind::foreign:
      // Not from this page's bridge (a sub-frame, or a page already replaced): no answer.
      std::fprintf(stderr, "[bridge] ignored a message without the page's secret\n");
      return;
    case BridgeMessage::Kind::malformed:
      if (message.id) {
        answer(committed_secret_, *message.id, Unexpected{message.error});
      } else {
        std::fprintf(stderr, "[bridge] cannot answer a message with the page's secret: %s\n", message.error.c_str());
      }
      return;
    case BridgeMessage::Kind::call:
      break;
  }
  std::weak_ptr<WkBridge> weak = weak_from_this();
  MainQueue* queue = &main_queue_;
  const std::string secret = committed_secret_;
  const std::uint64_t id = message.call.id;
  auto responder = std::make_shared<Responder>([weak, queue, secret, id](CommandResult outcome) {
    // Any thread: the answer is written into the page on the main thread, if the page is still there.
    auto shared_outcome = std::make_shared<CommandResult>(std::move(outcome));
    (void)queue->post([weak, secret, id, shared_outcome] {
      if (auto bridge = weak.lock()) bridge->answer(secret, id, *shared_outcome);
    });
  });
  router_(Invocation{message.call.command, message.call.args, label_, committed_url_, std::move(responder),
                     message.call.repeated_keys});
}

void WkBridge::answer(const std::string& secret, std::uint64_t id, const CommandResult& outcome) {
  require_main_thread("WkBridge::answer");
  // An answer for a page that has been replaced meanwhile has no one to go to.
  if (!attached_ || secret.empty() || secret != committed_secret_) return;
  send_to_page(answer_script(secret, id, outcome));
}

void WkBridge::send_to_page(const std::string& script) {
  // Each script evaluated on its own costs a round trip to the web process; thousands of
  // concurrent answers took seconds that way.
  if (outbox_secret_ != committed_secret_) {
    outbox_.clear();
    outbox_secret_ = committed_secret_;
  }
  outbox_ += script;
  outbox_ += '\n';
  if (flush_posted_) return;
  std::weak_ptr<WkBridge> weak = weak_from_this();
  flush_posted_ = main_queue_.post([weak] {
    if (auto bridge = weak.lock()) bridge->flush_outbox();
  });
}

void WkBridge::flush_outbox() {
  require_main_thread("WkBridge::flush_outbox");
  flush_posted_ = false;
  std::string script;
  script.swap(outbox_);
  // Queued for a page that has been replaced meanwhile: no one to deliver to.
  if (!attached_ || script.empty() || outbox_secret_ != committed_secret_) return;
  run_script(script);
}

VoidResult WkBridge::emit(const std::string& event, const json::Value& payload) {
  require_main_thread("WkBridge::emit");
  if (!attached_) return Unexpected{"the window is gone"};
  if (committed_secret_.empty()) return Unexpected{"no page is loaded"};
  send_to_page(event_script(committed_secret_, event, payload));
  return ok();
}

void WkBridge::run_script(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void WkBridge::load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  static_cast<WkBridge*>(self)->on_load_changed(event);
}

void WkBridge::on_load_changed(WebKitLoadEvent event) {
  require_main_thread("WkBridge::on_load_changed");
  if (event == WEBKIT_LOAD_STARTED) {
    // The next document gets a fresh secret; the current page keeps its own until the commit.
    install_new_secret();
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    committed_secret_ = pending_secret_;
    const char* uri = webkit_web_view_get_uri(view_);
    committed_url_ = uri != nullptr ? uri : "";
  }
}

gboolean WkBridge::decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self) {
  return static_cast<WkBridge*>(self)->on_decide_policy(decision, type) ? TRUE : FALSE;
}

bool WkBridge::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  require_main_thread("WkBridge::on_decide_policy");
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The application shows one window per label; a page cannot open unmanaged ones.
    webkit_policy_decision_ignore(decision);
    return true;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri != nullptr ? uri : "";
    if (guard_ && !guard_(target)) {
      webkit_policy_decision_ignore(decision);
      return true;
    }
    return false;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response_decision));
    const std::string target = uri != nullptr ? uri : "";
    // What the view cannot show it would save to disk by default: a download, refused here too.
    if (!webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
      std::fprintf(stderr, "[bridge] refused a download of %s\n", target.c_str());
      webkit_policy_decision_ignore(decision);
      return true;
    }
    if (webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return false;
    // A sub-frame's document: only from the top page's own origin.
    if (is_local_blank(target)) return false;
    const auto frame_origin = url_origin(target);
    const auto top_origin = url_origin(committed_url_);
    if (!frame_origin || !top_origin || *frame_origin != *top_origin) {
      std::fprintf(stderr, "[bridge] refused a sub-frame from another origin\n");
      webkit_policy_decision_ignore(decision);
      return true;
    }
  }
  return false;
}

// The window saves nothing on a page's behalf: the web UI saves files through its commands, which
// ask the user where. A download of any kind (a link with `download`, an attachment, a type the
// view cannot show) would otherwise land, named by the page, in the user's folders unasked.
void WkBridge::download_started_cb(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* self = static_cast<WkBridge*>(data);
  require_main_thread("WkBridge::download_started");
  // The context is shared by every view: only this bridge's view is its concern.
  if (!self->attached_ || webkit_download_get_web_view(download) != self->view_) return;
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  std::fprintf(stderr, "[bridge] refused a download of %s\n", uri != nullptr ? uri : "");
  webkit_download_cancel(download);
}

}  // namespace orvanti::desktop
