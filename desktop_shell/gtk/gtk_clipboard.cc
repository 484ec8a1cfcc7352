// The CLIPBOARD selection through GTK 3. Reads ask the owner for one target and wait in a nested
// main loop, bounded by the owner time-out; a write takes the selection with the two picture
// targets and serves them from memory until another program takes it.
#include "desktop_shell/gtk/gtk_clipboard.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <new>

#include "common/text/utf8.h"
#include "desktop_shell/clipboard/image_codec.h"
#include "desktop_shell/gtk/glib_main_queue.h"

namespace orvanti::desktop {
namespace {

GtkClipboard* system_clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// One request to the clipboard's owner. Shared between the waiting reader and the toolkit's
// callback, which may come after the reader has given up (a late owner).
struct Pending {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  bool answered = false;
  bool timed_out = false;
  bool has_data = false;
  std::string bytes;
  std::vector<GdkAtom> targets;

  Pending() = default;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending() { g_main_loop_unref(loop); }
  void finish() {
    answered = true;
    g_main_loop_quit(loop);
  }
};
using Ticket = std::shared_ptr<Pending>;

// The callbacks own the heap copy of the ticket they were given; no exception leaves them.
void on_contents(GtkClipboard*, GtkSelectionData* data, gpointer user) {
  std::unique_ptr<Ticket> ticket(static_cast<Ticket*>(user));
  Pending& pending = **ticket;
  const gint length = gtk_selection_data_get_length(data);
  const guchar* raw = gtk_selection_data_get_data(data);
  if (length >= 0 && raw != nullptr) {
    try {
      pending.bytes.assign(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(length));
      pending.has_data = true;
    } catch (const std::bad_alloc&) {
      pending.bytes.clear();
    }
  }
  pending.finish();
}

void on_text(GtkClipboard*, const gchar* text, gpointer user) {
  std::unique_ptr<Ticket> ticket(static_cast<Ticket*>(user));
  Pending& pending = **ticket;
  if (text != nullptr) {
    try {
      pending.bytes = text;
      pending.has_data = true;
    } catch (const std::bad_alloc&) {
      pending.bytes.clear();
    }
  }
  pending.finish();
}

void on_targets(GtkClipboard*, GdkAtom* atoms, gint count, gpointer user) {
  std::unique_ptr<Ticket> ticket(static_cast<Ticket*>(user));
  Pending& pending = **ticket;
  if (atoms != nullptr && count > 0) {
    try {
      pending.targets.assign(atoms, atoms + count);
      pending.has_data = true;
    } catch (const std::bad_alloc&) {
      pending.targets.clear();
    }
  }
  pending.finish();
}

gboolean on_owner_timeout(gpointer user) {
  auto* pending = static_cast<Pending*>(user);
  pending->timed_out = true;
  g_main_loop_quit(pending->loop);
  return G_SOURCE_REMOVE;
}

// Starts a request with `start` (which hands the ticket to a toolkit callback) and waits for its
// answer or the time-out. The answer may arrive at once, when this program owns the clipboard.
template <class Start>
Ticket ask_owner(std::chrono::milliseconds timeout, Start start) {
  Ticket pending = std::make_shared<Pending>();
  start(new Ticket(pending));
  if (!pending->answered) {
    const guint timer = g_timeout_add(static_cast<guint>(timeout.count()), on_owner_timeout, pending.get());
    g_main_loop_run(pending->loop);
    if (!pending->timed_out) g_source_remove(timer);
  }
  return pending;
}

// The targets the owner offers; empty when there is no owner or it does not answer in time. Owners
// such as xclip answer any target with their one content, so a target is asked for only when
// it is offered.
std::vector<GdkAtom> offered_targets(std::chrono::milliseconds timeout) {
  Ticket answer = ask_owner(timeout, [](Ticket* ticket) {
    gtk_clipboard_request_targets(system_clipboard(), on_targets, ticket);
  });
  return std::move(answer->targets);
}

bool offers(const std::vector<GdkAtom>& targets, const char* target) {
  const GdkAtom wanted = gdk_atom_intern_static_string(target);
  return std::find(targets.begin(), targets.end(), wanted) != targets.end();
}

Ticket fetch_target(std::chrono::milliseconds timeout, const char* target) {
  return ask_owner(timeout, [target](Ticket* ticket) {
    gtk_clipboard_request_contents(system_clipboard(), gdk_atom_intern_static_string(target), on_contents, ticket);
  });
}

Expected<ClipboardImage> pixbuf_to_rgba(GdkPixbuf* pixbuf) {
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || (channels != 3 && channels != 4) || width < 0 || height < 0) {
    return Unexpected{"the clipboard's picture has a layout that cannot be read"};
  }
  const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
  ClipboardImage image;
  image.width = static_cast<std::size_t>(width);
  image.height = static_cast<std::size_t>(height);
  image.pixels.reserve(image.width * image.height * 4);
  for (int y = 0; y < height; ++y) {
    const guchar* row = data + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const guchar* pixel = row + static_cast<std::size_t>(x) * channels;
      image.pixels.insert(image.pixels.end(), {pixel[0], pixel[1], pixel[2], channels == 4 ? pixel[3] : guchar{0xff}});
    }
  }
  return image;
}

// The loader announces the picture's size from its header, before it allocates the pixels; a
// picture over the limit is not fed further.
struct BitmapLoad {
  bool too_large = false;
};

void on_size_prepared(GdkPixbufLoader*, gint width, gint height, gpointer user) {
  if (width < 0 || height < 0 || std::uint64_t(width) * std::uint64_t(height) > CLIPBOARD_IMAGE_MAX_PIXELS) {
    static_cast<BitmapLoad*>(user)->too_large = true;
  }
}

Expected<ClipboardImage> decode_bitmap(const std::string& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("bmp", nullptr);
  if (loader == nullptr) return Unexpected{"no bitmap loader is installed"};
  BitmapLoad load;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &load);
  constexpr std::size_t kChunk = 4096;
  bool fed = true;
  for (std::size_t at = 0; at < bytes.size() && fed && !load.too_large; at += kChunk) {
    const std::size_t size = std::min(kChunk, bytes.size() - at);
    fed = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()) + at, size, nullptr);
  }
  // Closing an unfinished load fails; that is the answer then.
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  Expected<ClipboardImage> image = Unexpected{"the clipboard's bitmap cannot be read"};
  if (load.too_large) {
    image = Unexpected{"the clipboard's bitmap has more pixels than are offered"};
  } else if (fed && closed) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) image = pixbuf_to_rgba(pixbuf);  // borrowed
  }
  g_signal_handlers_disconnect_by_data(loader, &load);
  g_object_unref(loader);
  return image;
}

// What this program offers while it owns the clipboard. The clipboard holds one reference,
// dropped when another program takes it.
struct Offer {
  std::vector<std::uint8_t> png;
  std::vector<std::uint8_t> bmp;
};
using OfferRef = std::shared_ptr<const Offer>;
enum OfferTarget : guint { kOfferPng = 0, kOfferBmp = 1 };

void on_offer_requested(GtkClipboard*, GtkSelectionData* data, guint target, gpointer owner) {
  const Offer& offer = **static_cast<OfferRef*>(owner);
  const std::vector<std::uint8_t>& bytes = target == kOfferPng ? offer.png : offer.bmp;
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, bytes.data(), static_cast<gint>(bytes.size()));
}

void on_offer_cleared(GtkClipboard*, gpointer owner) { delete static_cast<OfferRef*>(owner); }

constexpr char kUnknownError[] = "Unknown error while interacting with the clipboard: ";

}  // namespace

Expected<std::string> GtkSystemClipboard::read_uri_list() {
  require_main_thread("GtkSystemClipboard::read_uri_list");
  if (!offers(offered_targets(owner_timeout_), "text/uri-list")) return Unexpected{"the clipboard holds no file list"};
  Ticket answer = fetch_target(owner_timeout_, "text/uri-list");
  if (!answer->has_data) return Unexpected{"the clipboard holds no file list"};
  return std::move(answer->bytes);
}

Expected<std::string> GtkSystemClipboard::read_text() {
  require_main_thread("GtkSystemClipboard::read_text");
  std::vector<GdkAtom> targets = offered_targets(owner_timeout_);
  Ticket answer;
  if (offers(targets, "UTF8_STRING")) {
    answer = fetch_target(owner_timeout_, "UTF8_STRING");
  } else if (gtk_targets_include_text(targets.data(), static_cast<gint>(targets.size()))) {
    // Owners that offer only other text targets (STRING, text/plain): the toolkit converts them.
    answer = ask_owner(owner_timeout_, [](Ticket* ticket) { gtk_clipboard_request_text(system_clipboard(), on_text, ticket); });
  } else {
    return Unexpected{"the clipboard holds no text"};
  }
  if (!answer->has_data) return Unexpected{"the clipboard holds no text"};
  const std::string& bytes = answer->bytes;
  return utf8::to_valid(std::string_view(bytes).substr(0, bytes.find('\0')));
}

Expected<ClipboardImage> GtkSystemClipboard::read_image() {
  require_main_thread("GtkSystemClipboard::read_image");
  std::vector<GdkAtom> targets = offered_targets(owner_timeout_);
  if (offers(targets, "image/png")) {
    Ticket png = fetch_target(owner_timeout_, "image/png");
    if (!png->has_data) return Unexpected{"the clipboard's owner sent no picture"};
    return decode_png(reinterpret_cast<const std::uint8_t*>(png->bytes.data()), png->bytes.size(),
                      CLIPBOARD_IMAGE_MAX_PIXELS * 4);
  }
  for (const char* bitmap : {"image/bmp", "image/x-bmp", "image/x-MS-bmp"}) {
    if (!offers(targets, bitmap)) continue;
    Ticket answer = fetch_target(owner_timeout_, bitmap);
    if (!answer->has_data) return Unexpected{"the clipboard's owner sent no picture"};
    return decode_bitmap(answer->bytes);
  }
  return Unexpected{"the clipboard holds no picture"};
}

ClipboardVoid GtkSystemClipboard::write_image(const ClipboardImage& image) {
  require_main_thread("GtkSystemClipboard::write_image");
  return prepare_write_image(image)();
}

NativeClipboard::WriteStep GtkSystemClipboard::prepare_write_image(const ClipboardImage& image) {
  auto png = encode_png(image);
  if (!png) {
    return [error = std::string(kUnknownError) + png.error()]() -> ClipboardVoid { return Unexpected{error}; };
  }
  auto offer = std::make_shared<Offer>();
  offer->png = std::move(*png);
  offer->bmp = encode_bmp(image);
  return [offer = OfferRef(std::move(offer))]() -> ClipboardVoid {
    require_main_thread("GtkSystemClipboard::write_image");
    static const GtkTargetEntry kTargets[] = {
        {const_cast<gchar*>("image/png"), 0, kOfferPng},
        {const_cast<gchar*>("image/bmp"), 0, kOfferBmp},
    };
    auto owned = std::make_unique<OfferRef>(offer);
    // On success the clipboard owns `owned` and frees it through on_offer_cleared.
    if (!gtk_clipboard_set_with_data(system_clipboard(), kTargets, G_N_ELEMENTS(kTargets), on_offer_requested,
                                     on_offer_cleared, owned.get())) {
      return Unexpected{std::string(kUnknownError) + "the clipboard selection could not be taken"};
    }
    owned.release();
    return std::monostate{};
  };
}

}  // namespace orvanti::desktop
