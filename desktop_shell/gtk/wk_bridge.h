// The bridge between one web view's pages and the shell: the injected script with a per-page
// secret, the message channel, the answers and events sent back, and the refusal of sub-frame
// navigations to other origins and of downloads. Main thread only (asserted); answers may come from any thread
// through the main queue.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "common/json/json.h"
#include "desktop_shell/app.h"
#include "desktop_shell/dispatcher.h"
#include "desktop_shell/gtk/glib_main_queue.h"

namespace orvanti::desktop {

class WkBridge : public std::enable_shared_from_this<WkBridge> {
 public:
  // Hands each admitted call on; the bridge answers refusals and unknown names itself.
  using CallRouter = std::function<void(Invocation)>;
  // Asked before every top-level navigation; false cancels it. Empty allows all.
  using NavigationGuard = std::function<bool(std::string_view url)>;

  static std::shared_ptr<WkBridge> attach(WebKitWebView* view, WebKitUserContentManager* content, std::string label,
                                          MainQueue& main_queue, CallRouter router, NavigationGuard guard);
  ~WkBridge();
  WkBridge(const WkBridge&) = delete;
  WkBridge& operator=(const WkBridge&) = delete;

  // Disconnects from the view before the view goes away. Idempotent.
  void detach();
  // Sends an event to the current page's listeners. Fails when no page holds a secret yet.
  VoidResult emit(const std::string& event, const json::Value& payload);

 private:
  WkBridge(WebKitWebView* view, WebKitUserContentManager* content, std::string label, MainQueue& main_queue,
           CallRouter router, NavigationGuard guard);
  void install_new_secret();
  void on_message(const std::string& text);
  void on_load_changed(WebKitLoadEvent event);
  bool on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void answer(const std::string& secret, std::uint64_t id, const CommandResult& outcome);
  // Answers and events for the committed page go out together: everything queued in one pass of
  // the main loop runs in the page as one script, in the order queued.
  void send_to_page(const std::string& script);
  void flush_outbox();
  void run_script(const std::string& script);

  static void message_cb(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void download_started_cb(WebKitWebContext*, WebKitDownload* download, gpointer self);

  WebKitWebView* view_;                 // borrowed: the window owns the view
  WebKitUserContentManager* content_;   // owned reference
  WebKitWebContext* web_context_;       // borrowed: shared by the views, lives as long as the process
  std::string label_;
  MainQueue& main_queue_;
  CallRouter router_;
  NavigationGuard guard_;
  // The secret injected for the load in progress, and the secret and URL of the committed page.
  // Calls are accepted only with the committed secret and checked against the committed URL, so a
  // page being replaced cannot borrow its successor's address.
  std::string pending_secret_;
  std::string committed_secret_;
  std::string committed_url_;
  WebKitUserScript* script_ = nullptr;  // owned reference
  std::string outbox_;                  // scripts for the page holding outbox_secret_, not yet sent
  std::string outbox_secret_;
  bool flush_posted_ = false;
  bool attached_ = false;
};

}  // namespace orvanti::desktop
