// The GTK menu facility: a model of entries, rendered per window as a GtkMenuBar.
#include "desktop_shell/gtk/gtk_menu.h"

#include <gdk/gdkkeysyms.h>

#include <cstdlib>
#include <variant>

namespace orvanti::desktop {

// Shared by the facility and its entries: an entry that outlives the facility changes nothing.
struct GtkMenuFacility::Link {
  // Cleared by the destructor; a posted change tests it when it runs on the main thread, so a
  // change that arrives after the facility is gone does nothing.
  GtkMenuFacility* facility;  // main thread; null once the facility is gone
  // Used by entries to post changes made off the main thread.
  MainQueue* queue;
};

// Each call to item or submenu appends one node, and nodes_ only grows here, so the index an entry
// holds keeps naming the same node.
struct GtkMenuFacility::Node {
  bool is_submenu = false;
  // Passed to the event handler when the item is activated; left empty for submenus, which are
  // never connected to activate.
  std::string id;  // own items only
  std::string text;
  std::optional<Accelerator> accelerator;
  bool enabled = true;
  // A size_t is an index into nodes_ for an entry of this facility; standard items and separators
  // are rendered directly without a node.
  std::vector<std::variant<size_t, StandardMenuItem, MenuSeparator>> children;  // submenus only
  // One widget per render of this node, so set_text and set_enabled can update every open window;
  // forget removes a widget when it is destroyed.
  std::vector<GtkWidget*> widgets;  // the rendered copies still alive
};

namespace {

// Stored as index + 1 so that a widget without the key reads back as null and fails the bounds
// check in activated and forget. Standard items reuse the key for their enum value instead.
constexpr const char* kNodeKey = "orvanti-menu-node";      // index + 1 of a rendered node
constexpr const char* kViewKey = "orvanti-menu-web-view";  // the web view a standard item acts on

// The handle callers receive. It keeps the shared Link alive, so an entry may outlive the facility
// without touching freed memory.
class GtkMenuEntry : public MenuEntry {
 public:
  GtkMenuEntry(std::shared_ptr<GtkMenuFacility::Link> link, size_t node) : link_(std::move(link)), node_(node) {}
  size_t node() const { return node_; }
  const GtkMenuFacility::Link* link() const { return link_.get(); }

  Expected<std::monostate> set_text(const std::string& text) override {
    return on_main([text](GtkMenuFacility& facility, size_t node) { facility.set_text(node, text); });
  }
  Expected<std::monostate> set_enabled(bool enabled) override {
    return on_main([enabled](GtkMenuFacility& facility, size_t node) { facility.set_enabled(node, enabled); });
  }

 private:
  // The change is made on the main thread: at once there, else posted without waiting, so that a
  // caller on another thread never blocks on the loop.
  template <class Fn>
  Expected<std::monostate> on_main(Fn fn) {
    // The Link is captured by shared_ptr and facility is read only when the task runs, so a task
    // posted before destruction and run after it is a no-op.
    auto task = [link = link_, node = node_, fn] {
      if (link->facility != nullptr) fn(*link->facility, node);
    };
    // On the main thread the change is applied before returning, so the caller sees it at once.
    if (on_main_thread()) {
      task();
      return std::monostate{};
    }
    // Success means only that the change was queued; it is applied later, when the main loop runs
    // the task.
    if (!link_->queue->post(std::move(task))) return Unexpected{"the application has ended"};
    return std::monostate{};
  }

  std::shared_ptr<GtkMenuFacility::Link> link_;
  size_t node_;
};

// How a standard item is labelled and which accelerator it gets in every window.
struct StandardItemInfo {
  const char* mnemonic;  // GTK's mnemonic form of the facility's text
  guint key;
  GdkModifierType modifiers;
};

// Every enumerator returns from the switch; only a value outside the enum reaches the abort.
StandardItemInfo standard_info(StandardMenuItem item) {
  switch (item) {
    case StandardMenuItem::close_window:
      return {"Close", GDK_KEY_w, GDK_CONTROL_MASK};
    case StandardMenuItem::undo:
      return {"Undo", GDK_KEY_z, GDK_CONTROL_MASK};
    case StandardMenuItem::redo:
      // Because Shift is set, add also registers the keysym Shift gives this key, such as Z on a
      // layout where Shift+z gives Z.
      return {"Redo", GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)};
    case StandardMenuItem::cut:
      return {"Cu_t", GDK_KEY_x, GDK_CONTROL_MASK};
    case StandardMenuItem::copy:
      return {"_Copy", GDK_KEY_c, GDK_CONTROL_MASK};
    case StandardMenuItem::select_all:
      return {"Select _All", GDK_KEY_a, GDK_CONTROL_MASK};
    case StandardMenuItem::toggle_full_screen:
      return {"Toggle Full Screen", GDK_KEY_F11, GdkModifierType(0)};
  }
  std::abort();
}

// A key of "F" plus digits becomes a function key: "F5" gives atoi("5") = 5, so GDK_KEY_F1 + 4. A
// single "F" has size 1 and takes the character path below.
guint keyval_of(const Accelerator& accelerator) {
  if (accelerator.key.size() > 1 && accelerator.key[0] == 'F') {
    return GDK_KEY_F1 + static_cast<guint>(std::atoi(accelerator.key.c_str() + 1) - 1);
  }
  // Cast through unsigned char so a byte above 127 is not sign-extended into a huge code point.
  return gdk_unicode_to_keyval(static_cast<unsigned char>(accelerator.key[0]));
}

// Alt maps to GDK_MOD1_MASK, the modifier GDK uses for Alt on X11.
GdkModifierType modifiers_of(const Accelerator& accelerator) {
  int mods = 0;
  if (accelerator.control) mods |= GDK_CONTROL_MASK;
  if (accelerator.shift) mods |= GDK_SHIFT_MASK;
  if (accelerator.alt) mods |= GDK_MOD1_MASK;
  if (accelerator.super) mods |= GDK_SUPER_MASK;
  return GdkModifierType(mods);
}

// Workaround: GTK 3 does not match a Shift accelerator written with the unshifted key ("Ctrl+Shift+=")
// against the key event, which carries the shifted keysym ("plus"). The same accelerator is also
// registered under the keysym the keyboard map gives that key with Shift. Remove when the toolkit
// matches such accelerators by key code.
namespace shifted_accelerator_workaround {

// The keysym that `keyval`'s key gives with Shift in the current keyboard map, or 0.
guint shifted_keyval(guint keyval) {
  // Takes the first key the keymap lists for keyval and asks what it yields with Shift held in
  // that key's group.
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (keymap == nullptr || !gdk_keymap_get_entries_for_keyval(keymap, keyval, &keys, &count) || count == 0) return 0;
  guint shifted = 0;
  if (!gdk_keymap_translate_keyboard_state(keymap, keys[0].keycode, GDK_SHIFT_MASK, keys[0].group, &shifted, nullptr,
                                           nullptr, nullptr)) {
    shifted = 0;
  }
  g_free(keys);
  // Returns 0 when Shift leaves the keysym unchanged, so add registers no duplicate accelerator.
  return shifted == keyval ? 0 : shifted;
}

// The written key is registered as visible so it appears in the label. A second registration with
// no flags stays hidden: for Ctrl+Shift+= on a layout where Shift+= gives plus, plus is also
// registered with Ctrl+Shift.
void add(GtkWidget* widget, GtkAccelGroup* group, guint keyval, GdkModifierType modifiers) {
  gtk_widget_add_accelerator(widget, "activate", group, keyval, modifiers, GTK_ACCEL_VISIBLE);
  // Only Shift accelerators need the second registration, because only then does the event carry a
  // different keysym.
  if ((modifiers & GDK_SHIFT_MASK) == 0) return;
  if (guint shifted = shifted_keyval(keyval); shifted != 0) {
    gtk_widget_add_accelerator(widget, "activate", group, shifted, modifiers, GtkAccelFlags(0));
  }
}

}  // namespace shifted_accelerator_workaround

// Connected with the window as user data; the web view and the item kind come from data set on the
// widget during render_node.
void run_standard(GtkMenuItem* widget, gpointer window_pointer) {
  require_main_thread("menu standard item");
  auto* window = GTK_WINDOW(window_pointer);
  auto* view = static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(widget), kViewKey));
  // Here kNodeKey holds the enum value itself, not index + 1. These widgets are never connected to
  // activate_cb or destroy_cb, so the two meanings never meet.
  const auto item = static_cast<StandardMenuItem>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), kNodeKey)));
  switch (item) {
    case StandardMenuItem::close_window:
      gtk_window_close(window);
      return;
    case StandardMenuItem::undo:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_UNDO);
      return;
    case StandardMenuItem::redo:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_REDO);
      return;
    case StandardMenuItem::cut:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT);
      return;
    case StandardMenuItem::copy:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY);
      return;
    case StandardMenuItem::select_all:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      return;
    case StandardMenuItem::toggle_full_screen: {
      GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
      // A window not yet realized has no GdkWindow and counts as not full screen, so the toggle
      // fullscreens it.
      const bool full = surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      if (full) {
        gtk_window_unfullscreen(window);
      } else {
        gtk_window_fullscreen(window);
      }
      return;
    }
  }
}

}  // namespace

// The Link points back at this facility until the destructor clears it.
GtkMenuFacility::GtkMenuFacility(App& app, MainQueue& queue)
    : app_(app), link_(std::make_shared<Link>(Link{this, &queue})) {}

// The link is cleared first, so tasks still queued find no facility. Only handlers connected with
// this as data are removed; run_standard's connection uses the window and stays.
GtkMenuFacility::~GtkMenuFacility() {
  link_->facility = nullptr;
  // Widgets of windows that are still open must not call back into a facility that is gone.
  for (const auto& node : nodes_) {
    for (GtkWidget* widget : node->widgets) g_signal_handlers_disconnect_by_data(widget, this);
  }
}

// A bad accelerator returns before any node is added, so a failed call leaves nodes_ unchanged.
Expected<std::shared_ptr<MenuEntry>> GtkMenuFacility::item(const std::string& id, const std::string& text,
                                                           const std::string& accelerator) {
  require_main_thread("MenuFacility::item");
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return Unexpected{parsed.error()};
  auto node = std::make_unique<Node>();
  node->id = id;
  node->text = text;
  node->accelerator = *parsed;
  nodes_.push_back(std::move(node));
  // The new node was just appended, so its index is size - 1.
  return std::shared_ptr<MenuEntry>(std::make_shared<GtkMenuEntry>(link_, nodes_.size() - 1));
}

// Rejects null entries, entries of another MenuEntry type, and entries from another facility,
// which hold a different Link.
Expected<size_t> GtkMenuFacility::node_of(const std::shared_ptr<MenuEntry>& entry) const {
  auto* own = dynamic_cast<const GtkMenuEntry*>(entry.get());
  if (own == nullptr || own->link() != link_.get()) return Unexpected{"the menu entry was not built by this menu"};
  return own->node();
}

// Children must be entries that already exist, so every child index is smaller than the submenu's
// own index. That rules out cycles, so render_node's recursion ends. One entry may appear under
// several submenus; each appearance gets its own widget.
Expected<std::shared_ptr<MenuEntry>> GtkMenuFacility::submenu(const std::string& text,
                                                              std::vector<MenuElement> elements) {
  require_main_thread("MenuFacility::submenu");
  auto node = std::make_unique<Node>();
  node->is_submenu = true;
  node->text = text;
  for (const MenuElement& element : elements) {
    if (const auto* entry = std::get_if<std::shared_ptr<MenuEntry>>(&element)) {
      auto index = node_of(*entry);
      if (!index) return Unexpected{index.error()};
      node->children.emplace_back(*index);
    } else if (const auto* standard = std::get_if<StandardMenuItem>(&element)) {
      node->children.emplace_back(*standard);
    } else {
      node->children.emplace_back(MenuSeparator{});
    }
  }
  // Reached only after every child resolved; on an error the unique_ptr drops the node and nothing
  // is appended.
  nodes_.push_back(std::move(node));
  return std::shared_ptr<MenuEntry>(std::make_shared<GtkMenuEntry>(link_, nodes_.size() - 1));
}

// All entries are checked before bar_ is replaced, so a failed call keeps the previous bar. An
// empty list is accepted and renders an empty bar.
Expected<std::monostate> GtkMenuFacility::set_menu(std::vector<std::shared_ptr<MenuEntry>> submenus) {
  require_main_thread("MenuFacility::set_menu");
  std::vector<size_t> bar;
  for (const auto& entry : submenus) {
    auto index = node_of(entry);
    if (!index) return Unexpected{index.error()};
    if (!nodes_[*index]->is_submenu) return Unexpected{"a menu bar holds submenus only"};
    bar.push_back(*index);
  }
  bar_ = std::move(bar);
  menu_set_ = true;
  return std::monostate{};
}

void GtkMenuFacility::set_event_handler(MenuEventHandler handler) {
  require_main_thread("MenuFacility::set_event_handler");
  handler_ = std::move(handler);
}

// Returns null until set_menu has succeeded once. Each call makes a fresh accelerator group for
// that window.
GtkWidget* GtkMenuFacility::render(GtkWindow* window, WebKitWebView* view) {
  require_main_thread("MenuFacility::render");
  if (!menu_set_) return nullptr;
  GtkAccelGroup* group = gtk_accel_group_new();
  gtk_window_add_accel_group(window, group);
  GtkWidget* bar = gtk_menu_bar_new();
  for (size_t index : bar_) gtk_menu_shell_append(GTK_MENU_SHELL(bar), render_node(index, window, view, group));
  // gtk_window_add_accel_group took its own reference, so the group lives as long as the window.
  g_object_unref(group);  // the window holds it
  return bar;
}

GtkWidget* GtkMenuFacility::render_node(size_t index, GtkWindow* window, WebKitWebView* view, GtkAccelGroup* group) {
  Node& node = *nodes_[index];
  // Own texts are shown as they are: an underscore in a label is not a mnemonic.
  GtkWidget* widget = gtk_menu_item_new_with_label(node.text.c_str());
  gtk_widget_set_sensitive(widget, node.enabled);
  // Lets activated and forget find the node from the widget alone.
  g_object_set_data(G_OBJECT(widget), kNodeKey, GSIZE_TO_POINTER(index + 1));
  // Keeps node.widgets from holding a destroyed widget that set_text or set_enabled would later
  // touch.
  g_signal_connect(widget, "destroy", G_CALLBACK(&GtkMenuFacility::destroy_cb), this);
  node.widgets.push_back(widget);
  if (!node.is_submenu) {
    g_signal_connect(widget, "activate", G_CALLBACK(&GtkMenuFacility::activate_cb), this);
    if (node.accelerator) {
      shifted_accelerator_workaround::add(widget, group, keyval_of(*node.accelerator),
                                          modifiers_of(*node.accelerator));
    }
    return widget;
  }
  GtkWidget* menu = gtk_menu_new();
  // The submenu uses the window's group so its items display and respond to their accelerators.
  gtk_menu_set_accel_group(GTK_MENU(menu), group);
  for (const auto& child : node.children) {
    GtkWidget* entry = nullptr;
    if (const auto* own = std::get_if<size_t>(&child)) {
      entry = render_node(*own, window, view, group);
    } else if (const auto* standard = std::get_if<StandardMenuItem>(&child)) {
      const StandardItemInfo info = standard_info(*standard);
      entry = gtk_menu_item_new_with_mnemonic(info.mnemonic);
      // The plain enum value that run_standard reads back.
      g_object_set_data(G_OBJECT(entry), kNodeKey, GINT_TO_POINTER(static_cast<int>(*standard)));
      g_object_set_data(G_OBJECT(entry), kViewKey, view);
      // The item lives in the window it acts on, so the window outlives the connection.
      g_signal_connect(entry, "activate", G_CALLBACK(&run_standard), window);
      shifted_accelerator_workaround::add(entry, group, info.key, info.modifiers);
    } else {
      entry = gtk_separator_menu_item_new();
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), menu);
  return widget;
}

void GtkMenuFacility::set_text(size_t index, const std::string& text) {
  require_main_thread("MenuEntry::set_text");
  // at() throws on a bad index; indexes reach here only from this facility's entries, which hold
  // indexes of existing nodes.
  Node& node = *nodes_.at(index);
  node.text = text;
  // Future renders read node.text; widgets already shown are relabelled here.
  for (GtkWidget* widget : node.widgets) gtk_menu_item_set_label(GTK_MENU_ITEM(widget), text.c_str());
}

void GtkMenuFacility::set_enabled(size_t index, bool enabled) {
  require_main_thread("MenuEntry::set_enabled");
  Node& node = *nodes_.at(index);
  node.enabled = enabled;
  for (GtkWidget* widget : node.widgets) gtk_widget_set_sensitive(widget, enabled);
}

void GtkMenuFacility::activate_cb(GtkWidget* widget, gpointer self) {
  static_cast<GtkMenuFacility*>(self)->activated(widget);
}

void GtkMenuFacility::activated(GtkWidget* widget) {
  require_main_thread("menu item activation");
  // A missing key reads as null and wraps to SIZE_MAX, which the bounds check below rejects.
  const size_t index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(widget), kNodeKey)) - 1;
  if (index >= nodes_.size() || !handler_) return;
  // A copy: the handler may replace itself.
  MenuEventHandler handler = handler_;
  // Submenus are never connected to activate, so the id passed here is always an item's own id.
  handler(app_, nodes_[index]->id);
}

void GtkMenuFacility::destroy_cb(GtkWidget* widget, gpointer self) { static_cast<GtkMenuFacility*>(self)->forget(widget); }

// Called on destroy: drops the widget from its node's list and disconnects this facility's
// remaining handlers from it.
void GtkMenuFacility::forget(GtkWidget* widget) {
  const size_t index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(widget), kNodeKey)) - 1;
  if (index >= nodes_.size()) return;
  auto& widgets = nodes_[index]->widgets;
  std::erase(widgets, widget);
  g_signal_handlers_disconnect_by_data(widget, this);
}

}  // namespace orvanti::desktop
