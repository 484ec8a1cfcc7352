// GTK 3 / WebKitGTK 4.1 implementation of the application, its windows and dialogs.
#include "desktop_shell/gtk/gtk_app.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "desktop_shell/access_control.h"
#include "desktop_shell/bridge_protocol.h"
#include "desktop_shell/detached_tasks.h"
#include "desktop_shell/framework_commands.h"
#include "desktop_shell/gtk/gtk_menu.h"
#include "desktop_shell/gtk/wk_bridge.h"

namespace orvanti::desktop {

class GtkWebWindow;

// Native dialogs. Any thread; the dialog itself runs on the main thread, in a nested loop that
// would keep the application's loop from ending: an exit therefore ends every open dialog (as
// dismissed) and refuses new ones.
class GtkDialogs : public Dialogs {
 public:
  explicit GtkDialogs(MainQueue& queue) : queue_(queue) {}
  // Main thread: answers every open dialog as dismissed; dialogs asked for later are not shown.
  void end_all();
  MessageAnswer message(const MessageDialog& dialog) override;
  std::optional<DialogChoice> pick_folder(const FileDialog& dialog) override {
    return choose(dialog, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  }
  std::optional<std::filesystem::path> pick_file(const FileDialog& dialog) override {
    auto chosen = choose(dialog, GTK_FILE_CHOOSER_ACTION_OPEN);
    const auto* path = chosen ? std::get_if<std::filesystem::path>(&*chosen) : nullptr;
    return path ? std::optional(*path) : std::nullopt;
  }
  std::optional<DialogChoice> save_file(const FileDialog& dialog) override {
    return choose(dialog, GTK_FILE_CHOOSER_ACTION_SAVE);
  }

 private:
  std::optional<DialogChoice> choose(const FileDialog& dialog, GtkFileChooserAction action);
  // Main thread: the save dialog's question before it answers with a file that exists. Asked here
  // rather than by the toolkit's own question, whose nested loop an exit could not end.
  static GtkFileChooserConfirmation confirm_replace(GtkFileChooser* chooser, gpointer self);
  // Main thread: runs `widget` modally unless the application is ending; the response, or
  // GTK_RESPONSE_DELETE_EVENT when it was not shown or was ended by end_all.
  int run_dialog(GtkWidget* widget);

  MainQueue& queue_;
  bool ending_ = false;              // main thread
  std::vector<GtkDialog*> open_;     // main thread; innermost last
};

void GtkDialogs::end_all() {
  require_main_thread("Dialogs::end_all");
  ending_ = true;
  for (GtkDialog* dialog : std::vector<GtkDialog*>(open_)) gtk_dialog_response(dialog, GTK_RESPONSE_DELETE_EVENT);
}

int GtkDialogs::run_dialog(GtkWidget* widget) {
  require_main_thread("Dialogs::run");
  if (ending_) return GTK_RESPONSE_DELETE_EVENT;
  open_.push_back(GTK_DIALOG(widget));
  const int response = gtk_dialog_run(GTK_DIALOG(widget));
  std::erase(open_, GTK_DIALOG(widget));
  return response;
}

class GtkApp : public RunnableApp {
 public:
  // The application whose assets the local-content scheme serves (main thread).
  static inline GtkApp* local_content_owner = nullptr;

  GtkApp(AppContext context, std::unique_ptr<ManagedState> state, std::unique_ptr<PrimaryInstance> instance,
         SecondInstanceHandler second_instance, InvokeHandler invoke, SetupHook setup);
  ~GtkApp() override;

  // App
  ManagedState& state() override { return *state_; }
  bool post_to_main(std::function<void()> task) override { return queue_.post(std::move(task)); }
  bool has_ended() const override { return ended_.load(); }
  VoidResult spawn_detached(const std::string& name, std::function<void()> work) override {
    return tasks_.spawn(name, std::move(work));
  }
  void request_exit(int code) override { begin_exit(code, false); }
  void request_restart() override { begin_exit(0, true); }
  std::shared_ptr<Window> get_window(const std::string& label) override;
  Expected<std::shared_ptr<Window>> create_window(WindowOptions options) override;
  void emit_all(const std::string& event, const json::Value& payload) override;
  Dialogs& dialogs() override { return dialogs_; }
  MenuFacility& menus() override { return menus_; }
  std::filesystem::path resource_dir() const override;
  std::filesystem::path home_dir() const override;

  // RunnableApp
  RunOutcome run(RunEventHandler handler) override;

  // Main thread: called by a window whose toplevel is being destroyed.
  void window_destroyed(const std::string& label);
  MainQueue& queue() { return queue_; }
  GtkMenuFacility& menu_facility() { return menus_; }

 private:
  void begin_exit(int code, bool restart);
  void deliver(const RunEvent& event);
  Expected<std::shared_ptr<Window>> create_window_on_main(WindowOptions options);
  void route_call(Invocation invocation);
  static void serve_local_content(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_terminate_signal(gpointer self);

  AppContext context_;
  std::unique_ptr<ManagedState> state_;
  std::unique_ptr<PrimaryInstance> instance_;
  SecondInstanceHandler second_instance_;
  InvokeHandler invoke_;
  SetupHook setup_;
  RunEventHandler handler_;
  MainQueue queue_;
  GtkDialogs dialogs_{queue_};
  GtkMenuFacility menus_{*this, queue_};

  std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<GtkWebWindow>> windows_;  // guarded by windows_mutex_

  std::atomic<bool> exit_requested_{false};
  std::atomic<bool> ended_{false};  // set once the loop has ended, before the queue closes
  int exit_code_ = 0;     // main thread, set before the loop quits
  bool restart_ = false;  // main thread
  std::optional<std::string> setup_error_;
  bool running_ = false;
  std::vector<guint> sources_;
  // Last: destroyed first, though the destructor has waited for its threads before anything else.
  DetachedTasks tasks_;
};

// One toplevel window holding a web view and its bridge. Methods: any thread (marshalled).
class GtkWebWindow : public Window, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  GtkWebWindow(GtkApp& app, std::string label) : app_(app), label_(std::move(label)) {}
  ~GtkWebWindow() override;

  // Main thread: builds the widgets and starts loading `options.url`.
  VoidResult build(const WindowOptions& options, WkBridge::CallRouter router);

  const std::string& label() const override { return label_; }
  VoidResult unminimize() override {
    return on_main("unminimize", [](GtkWindow* w, WebKitWebView*) { gtk_window_deiconify(w); });
  }
  VoidResult show() override {
    return on_main("show", [](GtkWindow* w, WebKitWebView*) { gtk_widget_show(GTK_WIDGET(w)); });
  }
  VoidResult set_focus() override {
    return on_main("set_focus", [](GtkWindow* w, WebKitWebView* view) {
      gtk_window_present_with_time(w, GDK_CURRENT_TIME);
      gtk_widget_grab_focus(GTK_WIDGET(view));
    });
  }
  VoidResult set_title(const std::string& title) override {
    return on_main("set_title", [title](GtkWindow* w, WebKitWebView*) { gtk_window_set_title(w, title.c_str()); });
  }
  VoidResult set_inner_size(int width, int height) override {
    return on_main("set_inner_size", [=](GtkWindow* w, WebKitWebView*) { gtk_window_resize(w, width, height); });
  }
  VoidResult set_min_size(int width, int height) override {
    return on_main("set_min_size", [=](GtkWindow* w, WebKitWebView*) {
      GdkGeometry hints{};
      hints.min_width = width;
      hints.min_height = height;
      gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    });
  }
  VoidResult set_zoom(double factor) override {
    return on_main("set_zoom",
                   [factor](GtkWindow*, WebKitWebView* view) { webkit_web_view_set_zoom_level(view, factor); });
  }
  VoidResult emit(const std::string& event, const json::Value& payload) override {
    auto self = shared_from_this();
    return app_.queue().call<std::monostate>([self, event, payload]() -> VoidResult {
      require_main_thread("Window::emit");
      if (self->bridge_ == nullptr) return Unexpected{"the window is gone"};
      return self->bridge_->emit(event, payload);
    });
  }
  VoidResult close() override {
    return on_main("close", [](GtkWindow* w, WebKitWebView*) { gtk_window_close(w); });
  }

 private:
  template <class Fn>
  VoidResult on_main(const char* what, Fn fn) {
    auto self = shared_from_this();
    return app_.queue().call<std::monostate>([self, what, fn]() -> VoidResult {
      require_main_thread(what);
      if (self->window_ == nullptr) return Unexpected{"the window is gone"};
      fn(self->window_, self->view_);
      return ok();
    });
  }
  static void destroy_cb(GtkWidget*, gpointer self);

  GtkApp& app_;
  std::string label_;
  GtkWindow* window_ = nullptr;  // owned by GTK's toplevel list until destroyed
  WebKitWebView* view_ = nullptr;  // child of window_
  std::shared_ptr<WkBridge> bridge_;
};

// --- GtkWebWindow ---------------------------------------------------------------------------

GtkWebWindow::~GtkWebWindow() {
  // Normally the toplevel is gone already (window_destroyed dropped the map's reference). When the
  // application ends with the window open, it is destroyed here, without its destroy handler. The
  // bridge and the widgets are WebKit/GTK objects: released on the main thread whoever drops us.
  const void* self = this;
  auto release = [self, window = window_, bridge = std::move(bridge_)] {
    if (bridge) bridge->detach();
    if (window != nullptr) {
      g_signal_handlers_disconnect_by_data(window, const_cast<void*>(self));
      gtk_widget_destroy(GTK_WIDGET(window));
    }
  };
  if (on_main_thread()) {
    release();
  } else {
    (void)app_.queue().post(std::move(release));
  }
}

VoidResult GtkWebWindow::build(const WindowOptions& options, WkBridge::CallRouter router) {
  require_main_thread("GtkWebWindow::build");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  // A page restored from the back-forward cache would keep a secret that is no longer current.
  webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(view_), FALSE);
  bridge_ = WkBridge::attach(view_, content, label_, app_.queue(), std::move(router), options.navigation_guard);
  g_object_unref(content);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, options.title.c_str());
  gtk_window_set_default_size(window_, options.inner_width, options.inner_height);
  if (options.min_width > 0 || options.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = options.min_width;
    hints.min_height = options.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // The application's menu bar, when one is set, sits above the page.
  if (GtkWidget* menu_bar = app_.menu_facility().render(window_, view_)) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), menu_bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
  } else {
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  }
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWebWindow::destroy_cb), this);
  webkit_web_view_load_uri(view_, options.url.c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
  return ok();
}

void GtkWebWindow::destroy_cb(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  require_main_thread("GtkWebWindow::destroy");
  // Disconnect everything that points at us before the widgets go.
  g_signal_handlers_disconnect_by_data(self->window_, self);
  if (self->bridge_) self->bridge_->detach();
  self->window_ = nullptr;
  self->view_ = nullptr;
  self->app_.window_destroyed(self->label_);  // may drop the last owner of *self: nothing after this
}

// --- GtkDialogs -----------------------------------------------------------------------------

MessageAnswer GtkDialogs::message(const MessageDialog& dialog) {
  auto run = [this, dialog]() -> Expected<MessageAnswer> {
    require_main_thread("Dialogs::message");
    GtkMessageType type = dialog.kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                          : dialog.kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                                : GTK_MESSAGE_INFO;
    GtkWidget* widget = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                               dialog.text.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    auto label = [&](size_t i, const char* fallback) {
      return i < dialog.labels.size() ? dialog.labels[i].c_str() : fallback;
    };
    switch (dialog.buttons) {
      case MessageButtons::ok:
        gtk_dialog_add_button(GTK_DIALOG(widget), label(0, "_OK"), GTK_RESPONSE_OK);
        break;
      case MessageButtons::ok_cancel:
        gtk_dialog_add_button(GTK_DIALOG(widget), label(0, "_OK"), GTK_RESPONSE_OK);
        gtk_dialog_add_button(GTK_DIALOG(widget), label(1, "_Cancel"), GTK_RESPONSE_CANCEL);
        break;
      case MessageButtons::yes_no:
        gtk_dialog_add_button(GTK_DIALOG(widget), label(0, "_Yes"), GTK_RESPONSE_YES);
        gtk_dialog_add_button(GTK_DIALOG(widget), label(1, "_No"), GTK_RESPONSE_NO);
        break;
    }
    const int response = run_dialog(widget);
    gtk_widget_destroy(widget);
    switch (response) {
      case GTK_RESPONSE_OK:
        return MessageAnswer::ok;
      case GTK_RESPONSE_CANCEL:
        return MessageAnswer::cancel;
      case GTK_RESPONSE_YES:
        return MessageAnswer::yes;
      case GTK_RESPONSE_NO:
        return MessageAnswer::no;
      default:
        return MessageAnswer::closed;
    }
  };
  auto answer = queue_.call<MessageAnswer>(run);
  return answer ? *answer : MessageAnswer::closed;
}

std::optional<DialogChoice> GtkDialogs::choose(const FileDialog& dialog, GtkFileChooserAction action) {
  using Chosen = std::optional<DialogChoice>;
  auto run = [this, dialog, action]() -> Expected<Chosen> {
    require_main_thread("Dialogs::choose");
    const bool saving = action == GTK_FILE_CHOOSER_ACTION_SAVE;
    GtkWidget* widget = gtk_file_chooser_dialog_new(dialog.title ? dialog.title->c_str() : nullptr, nullptr, action,
                                                    "_Cancel", GTK_RESPONSE_CANCEL, saving ? "_Save" : "_Open",
                                                    GTK_RESPONSE_ACCEPT, nullptr);
    if (saving) {
      // The proposed name may name an existing file, even by an absolute path: answering with it
      // must not replace that file unasked.
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(widget), TRUE);
      g_signal_connect(widget, "confirm-overwrite", G_CALLBACK(&GtkDialogs::confirm_replace), this);
      if (dialog.proposed_name) {
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(widget), dialog.proposed_name->c_str());
      }
    }
    Chosen chosen;
    if (run_dialog(widget) == GTK_RESPONSE_ACCEPT) {
      char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(widget));
      if (file != nullptr) {
        chosen = std::filesystem::path(file);
      } else if (char* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(widget)); uri != nullptr) {
        chosen = NonLocalChoice{uri};
        g_free(uri);
      }
      g_free(file);
    }
    gtk_widget_destroy(widget);
    return chosen;
  };
  auto chosen = queue_.call<Chosen>(run);
  return chosen ? *chosen : Chosen{};
}

GtkFileChooserConfirmation GtkDialogs::confirm_replace(GtkFileChooser* chooser, gpointer self) {
  char* file = gtk_file_chooser_get_filename(chooser);
  gchar* name = file != nullptr ? g_filename_display_basename(file) : g_strdup("");
  g_free(file);
  GtkWidget* parent = gtk_widget_get_toplevel(GTK_WIDGET(chooser));
  GtkWidget* question =
      gtk_message_dialog_new(GTK_IS_WINDOW(parent) ? GTK_WINDOW(parent) : nullptr,
                             GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_QUESTION,
                             GTK_BUTTONS_NONE, "A file named \u201c%s\u201d already exists. Replace it?", name);
  g_free(name);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(question), "Replacing it overwrites what it holds.");
  gtk_window_set_title(GTK_WINDOW(question), "Replace file");
  gtk_dialog_add_button(GTK_DIALOG(question), "_Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(question), "_Replace", GTK_RESPONSE_ACCEPT);
  // A second Return keeps the file: replacing takes a deliberate choice.
  gtk_dialog_set_default_response(GTK_DIALOG(question), GTK_RESPONSE_CANCEL);
  // An exit ends this question like any open dialog (as declined), and then the chooser itself.
  const int response = static_cast<GtkDialogs*>(self)->run_dialog(question);
  gtk_widget_destroy(question);
  return response == GTK_RESPONSE_ACCEPT ? GTK_FILE_CHOOSER_CONFIRMATION_ACCEPT_FILENAME
                                         : GTK_FILE_CHOOSER_CONFIRMATION_SELECT_AGAIN;
}

// --- GtkApp ---------------------------------------------------------------------------------

GtkApp::GtkApp(AppContext context, std::unique_ptr<ManagedState> state, std::unique_ptr<PrimaryInstance> instance,
               SecondInstanceHandler second_instance, InvokeHandler invoke, SetupHook setup)
    : context_(std::move(context)),
      state_(std::move(state)),
      instance_(std::move(instance)),
      second_instance_(std::move(second_instance)),
      invoke_(std::move(invoke)),
      setup_(std::move(setup)) {
  require_main_thread("GtkApp");
  // The scheme is registered once per process on the default context; requests go to the
  // application that exists at the time.
  static bool registered = false;
  if (!registered) {
    webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), std::string(kLocalScheme).c_str(),
                                           &GtkApp::serve_local_content, nullptr, nullptr);
    registered = true;
  }
  local_content_owner = this;
  if (const auto& icon = context_.default_window_icon;
      icon && icon->rgba.size() == std::size_t{4} * icon->width * icon->height && icon->width > 0) {
    // The pixbuf refers to the icon's constant pixels; nothing is copied or freed.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(icon->width), static_cast<int>(icon->height),
                                                 static_cast<int>(icon->width * 4), nullptr, nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }
}

GtkApp::~GtkApp() {
  // Threads that hold the application give up their waits once it has ended, and every call they
  // make fails at once; nothing they may touch goes before they have returned.
  ended_ = true;
  queue_.close();
  tasks_.wait_all();
  if (instance_) instance_->stop();  // its handler posts to queue_, closed already
  if (local_content_owner == this) local_content_owner = nullptr;
  for (guint source : sources_) g_source_remove(source);
  std::map<std::string, std::shared_ptr<GtkWebWindow>> windows;
  {
    std::lock_guard lock(windows_mutex_);
    windows.swap(windows_);
  }
  windows.clear();
}

void GtkApp::serve_local_content(WebKitURISchemeRequest* request, gpointer) {
  require_main_thread("App::serve_local_content");
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path != nullptr ? raw_path : "";
  if (path.empty() || path == "/") path = "/index.html";
  // The page is decoded anew for every request; the stream owns the decoded bytes.
  std::optional<std::string> bytes;
  if (GtkApp* owner = local_content_owner; owner != nullptr && owner->context_.assets) {
    bytes = owner->context_.assets->get(path);
  }
  if (!bytes) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no local content at %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gint64 size = static_cast<gint64>(bytes->size());
  auto* owned = new std::string(std::move(*bytes));
  GBytes* data = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            [](gpointer text) { delete static_cast<std::string*>(text); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  const char* mime = path.ends_with(".html") ? "text/html" : "application/octet-stream";
  webkit_uri_scheme_request_finish(request, stream, size, mime);
  g_object_unref(stream);
}

std::shared_ptr<Window> GtkApp::get_window(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

Expected<std::shared_ptr<Window>> GtkApp::create_window(WindowOptions options) {
  return queue_.call<std::shared_ptr<Window>>(
      [this, options = std::move(options)]() mutable { return create_window_on_main(std::move(options)); });
}

Expected<std::shared_ptr<Window>> GtkApp::create_window_on_main(WindowOptions options) {
  require_main_thread("App::create_window");
  {
    std::lock_guard lock(windows_mutex_);
    if (windows_.count(options.label)) return Unexpected{"a window labelled " + options.label + " already exists"};
  }
  auto window = std::make_shared<GtkWebWindow>(*this, options.label);
  auto built = window->build(options, [this](Invocation invocation) { route_call(std::move(invocation)); });
  if (!built) return Unexpected{built.error()};
  std::lock_guard lock(windows_mutex_);
  windows_[options.label] = window;
  return std::shared_ptr<Window>(window);
}

void GtkApp::route_call(Invocation invocation) {
  require_main_thread("App::route_call");
  route_bridge_call(
      context_.access,
      [this](Invocation admitted) { return invoke_ ? invoke_(*this, std::move(admitted)) : false; },
      [this](Invocation admitted) { serve_framework_command(*this, context_, std::move(admitted)); },
      std::move(invocation));
}

void GtkApp::emit_all(const std::string& event, const json::Value& payload) {
  std::vector<std::shared_ptr<GtkWebWindow>> windows;
  {
    std::lock_guard lock(windows_mutex_);
    for (auto& [label, window] : windows_) windows.push_back(window);
  }
  for (auto& window : windows) (void)window->emit(event, payload);
}

std::filesystem::path GtkApp::resource_dir() const {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : exe.parent_path();
}

std::filesystem::path GtkApp::home_dir() const { return g_get_home_dir(); }

void GtkApp::window_destroyed(const std::string& label) {
  require_main_thread("App::window_destroyed");
  std::shared_ptr<GtkWebWindow> gone;
  {
    std::lock_guard lock(windows_mutex_);
    auto found = windows_.find(label);
    if (found != windows_.end()) {
      gone = std::move(found->second);
      windows_.erase(found);
    }
  }
  deliver(WindowDestroyedEvent{label});
  // `gone` may be the last owner; the window object ends after the event was delivered, on a
  // later turn of the loop so that its destroy handler has returned.
  if (gone) (void)queue_.post([gone] {});
}

void GtkApp::deliver(const RunEvent& event) {
  require_main_thread("App::deliver");
  if (handler_) handler_(*this, event);
}

void GtkApp::begin_exit(int code, bool restart) {
  // The first request wins; the handler sees it before the loop ends.
  if (exit_requested_.exchange(true)) return;
  (void)queue_.post([this, code, restart] {
    exit_code_ = code;
    restart_ = restart;
    // An open dialog's nested loop would hold the exit until someone dismissed it.
    dialogs_.end_all();
    deliver(ExitRequestedEvent{code});
    if (running_) gtk_main_quit();
  });
}

gboolean GtkApp::on_terminate_signal(gpointer data) {
  static_cast<GtkApp*>(data)->request_exit(0);
  return G_SOURCE_CONTINUE;
}

RunOutcome GtkApp::run(RunEventHandler handler) {
  require_main_thread("App::run");
  handler_ = std::move(handler);
  if (instance_) {
    // Hand-overs are read on the guard's own thread; the callback runs on the main thread.
    instance_->serve([this](LaunchRequest request) {
      (void)queue_.post([this, request = std::move(request)] {
        if (second_instance_) second_instance_(*this, request.args, request.cwd);
      });
    });
  }
  sources_.push_back(g_unix_signal_add(SIGTERM, &GtkApp::on_terminate_signal, this));
  sources_.push_back(g_unix_signal_add(SIGINT, &GtkApp::on_terminate_signal, this));
  (void)queue_.post([this] {
    if (setup_) {
      auto done = setup_(*this);
      if (!done) {
        setup_error_ = done.error();
        gtk_main_quit();
        return;
      }
    }
    deliver(ReadyEvent{});
  });
  running_ = true;
  gtk_main();
  running_ = false;
  ended_ = true;
  // Later launches wait in the socket's queue (and are refused when the process ends).
  if (instance_) instance_->stop();
  // Nothing posted from now on runs; waiters on the main thread are released.
  queue_.close();
  return RunOutcome{exit_code_, restart_, setup_error_};
}

// --- GtkAppBuilder --------------------------------------------------------------------------

GtkAppBuilder::GtkAppBuilder(std::unique_ptr<PrimaryInstance> instance)
    : instance_(std::move(instance)), state_(std::make_unique<ManagedState>()) {}

GtkAppBuilder::~GtkAppBuilder() = default;

Expected<std::unique_ptr<RunnableApp>> GtkAppBuilder::build(AppContext context) {
  mark_main_thread();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return Unexpected{std::string("cannot open display: ") + (display != nullptr ? display : "")};
  }
  return std::unique_ptr<RunnableApp>(std::make_unique<GtkApp>(std::move(context), std::move(state_),
                                                                std::move(instance_), std::move(second_instance_),
                                                                std::move(invoke_), std::move(setup_)));
}

namespace {

// The web view's helper processes are started by the toolkit as plain children in the
// application's own process group; every job leads a group of its own and the job guard leaves
// the session, so those are not among them. Zombies count: nothing in the next image reaps them.
std::vector<pid_t> helper_children() {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  const pid_t group = ::getpgrp();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::FILE* stat = std::fopen((entry.path() / "stat").c_str(), "re");
    if (stat == nullptr) continue;
    char buffer[512];
    const std::size_t length = std::fread(buffer, 1, sizeof buffer - 1, stat);
    std::fclose(stat);
    buffer[length] = '\0';
    // The command name may hold anything, ")" included: the fields follow its last ")".
    const char* after = std::strrchr(buffer, ')');
    char state = 0;
    int parent = 0;
    int process_group = 0;
    if (after == nullptr || std::sscanf(after + 1, " %c %d %d", &state, &parent, &process_group) != 3) continue;
    if (parent == self && process_group == group) found.push_back(static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)));
  }
  return found;
}

// Reaps the children that have ended and keeps the others; stops at `deadline`.
void reap_until(std::vector<pid_t>& children, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    std::erase_if(children, [](pid_t child) {
      const pid_t got = ::waitpid(child, nullptr, WNOHANG);
      return got == child || (got < 0 && errno != EINTR);
    });
    if (children.empty() || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Bounded, so that a restart stays prompt even when a helper hangs: asked to end, then killed.
constexpr auto kHelperGrace = std::chrono::seconds(2);
constexpr auto kHelperKillWait = std::chrono::seconds(1);

void end_helper_children() {
  std::vector<pid_t> children = helper_children();
  for (pid_t child : children) ::kill(child, SIGTERM);
  reap_until(children, std::chrono::steady_clock::now() + kHelperGrace);
  for (pid_t child : children) ::kill(child, SIGKILL);
  reap_until(children, std::chrono::steady_clock::now() + kHelperKillWait);
}

// Libraries open some descriptors without close-on-exec (the random device among them); they
// would pile up in the new image, a few more with every restart. Only the standard streams go
// across.
void close_on_exec_beyond_stdio() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const int fd = static_cast<int>(std::strtol(entry.path().filename().c_str(), nullptr, 10));
    if (fd <= STDERR_FILENO) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

std::filesystem::path current_program_path() {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : program;
}

std::string restart_current_process(const std::filesystem::path& program, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  end_helper_children();
  close_on_exec_beyond_stdio();
  std::string failure;
  if (!program.empty()) {
    ::execv(program.c_str(), args.data());
    failure = program.string() + ": " + std::strerror(errno) + "; ";
  }
  // The file is gone from its path (or its path was never known): the running image is better
  // than no restart at all.
  ::execv("/proc/self/exe", args.data());
  return "cannot restart: " + failure + std::strerror(errno);
}

}  // namespace orvanti::desktop
