// The menu facility on GTK 3: the application's menu as a model, rendered as a menu bar with its
// accelerators into every window built after it was set. Building, setting and rendering: main
// thread (asserted). Entries change their text and enabled state from any thread: the change is
// made on the main thread, in the model and in every rendered copy.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop_shell/app.h"
#include "desktop_shell/gtk/glib_main_queue.h"

namespace orvanti::desktop {

class GtkMenuFacility : public MenuFacility {
 public:
  // `app` receives the activations of own items; both outlive the facility.
  GtkMenuFacility(App& app, MainQueue& queue);
  ~GtkMenuFacility() override;
  GtkMenuFacility(const GtkMenuFacility&) = delete;
  GtkMenuFacility& operator=(const GtkMenuFacility&) = delete;

  Expected<std::shared_ptr<MenuEntry>> item(const std::string& id, const std::string& text,
                                            const std::string& accelerator) override;
  Expected<std::shared_ptr<MenuEntry>> submenu(const std::string& text, std::vector<MenuElement> elements) override;
  Expected<std::monostate> set_menu(std::vector<std::shared_ptr<MenuEntry>> submenus) override;
  void set_event_handler(MenuEventHandler handler) override;

  // Main thread. A new menu bar for `window`, whose standard items act on it and on `view`, with
  // the accelerators attached to the window; null while no menu is set.
  GtkWidget* render(GtkWindow* window, WebKitWebView* view);

  // Main thread, from an entry's change.
  void set_text(size_t node, const std::string& text);
  void set_enabled(size_t node, bool enabled);

  struct Node;
  struct Link;

 private:
  GtkWidget* render_node(size_t index, GtkWindow* window, WebKitWebView* view, GtkAccelGroup* group);
  Expected<size_t> node_of(const std::shared_ptr<MenuEntry>& entry) const;
  void activated(GtkWidget* widget);
  void forget(GtkWidget* widget);
  static void activate_cb(GtkWidget* widget, gpointer self);
  static void destroy_cb(GtkWidget* widget, gpointer self);

  App& app_;
  std::shared_ptr<Link> link_;
  std::vector<std::unique_ptr<Node>> nodes_;  // main thread
  std::vector<size_t> bar_;                   // main thread: the submenus set, in order
  bool menu_set_ = false;
  MenuEventHandler handler_;
};

}  // namespace orvanti::desktop
