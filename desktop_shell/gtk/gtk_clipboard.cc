// The CLIPBOARD selection through GTK 3. Reads ask the owner for one target at a time, paced by a
// queue, and go on from the toolkit's callback or from the owner time-out, never waiting inside
// the call; an owner that let a time-out pass is not asked again while it holds the clipboard
// silently; a write takes the selection with the two picture targets and serves them from memory
// until another program takes it. Main thread only.
#include "desktop_shell/gtk/gtk_clipboard.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "common/text/utf8.h"
#include "desktop_shell/clipboard/image_codec.h"
#include "desktop_shell/clipboard/owner_requests.h"
#include "desktop_shell/gtk/glib_main_queue.h"

namespace orvanti::desktop {
namespace {

GtkClipboard* system_clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// Who holds the clipboard: its owner's window on X11 (0 for none); elsewhere unknown (0), so that
// the owner's state there ends only with its answers and conversions.
ClipboardOwnerId clipboard_owner() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return 0;
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display),
                            gdk_x11_atom_to_xatom_for_display(display, GDK_SELECTION_CLIPBOARD));
}

struct Pending;
using Ticket = std::shared_ptr<Pending>;

// The clipboard's owner as the reads see it: how long each request waits for it, the queue that
// paces the requests and knows its silence, and the lane the reads go in.
struct Owner {
  std::chrono::milliseconds timeout;
  std::shared_ptr<OwnerRequestQueue> requests;
  ClipboardReadLane lane;
};

// How often a request is sent again when the owner's answer comes back as a failed conversion.
// With many reads in flight against one owner, about one conversion in ten thousand (of the
// targets, or of a target the owner offers) came back failed although the owner kept offering it,
// and the next request succeeded; a time-out is not retried (the owner had its time).
constexpr int kRefusedRequestRetries = 2;

// One request to the owner and where its answer goes. `send` hands the ticket to a toolkit call
// whose callback owns it; `target` is a static string.
struct Ask {
  Owner owner;
  void (*send)(const char* target, Ticket* ticket);
  const char* target = nullptr;
  std::function<void(Pending&)> then;
  int retries = kRefusedRequestRetries;
};

void ask_owner(Ask ask);

// One request to the clipboard's owner, answered once: by the toolkit's callback or by the
// time-out, whichever comes first. Shared between the two, since the callback may come after the
// time-out (a late owner) and the time-out after the callback (until its source is removed). It
// holds the request's place in the queue until the toolkit has ended the conversion.
struct Pending {
  std::optional<Ask> ask;  // empty once answered
  OwnerRequestQueue::PlaceRef place;
  guint timer = 0;
  // Once the time-out has passed with owners' answers still queued: the last of those, by serial.
  std::optional<unsigned long> queued_answers;
  bool timed_out = false;  // the owner did not answer in time, or is known to be silent
  bool has_data = false;
  bool refused = false;  // the owner's answer came, as a failed conversion
  std::string bytes;
  std::vector<GdkAtom> targets;

  void finish() {
    if (!ask) return;
    Ask answered = std::move(*ask);
    ask.reset();
    if (timer != 0) g_source_remove(std::exchange(timer, 0));
    // The next step runs in a toolkit callback: no exception may leave it.
    try {
      if (refused && answered.retries > 0) {
        --answered.retries;
        return ask_owner(std::move(answered));
      }
      answered.then(*this);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "[clipboard] a read ended early: %s\n", error.what());
    }
  }
};

void free_ticket(gpointer ticket) { delete static_cast<Ticket*>(ticket); }

// The toolkit has ended the request's conversion: with the owner's answer, or (long after our own
// time-out) by giving up on it. The owner is no longer asked: its place goes; a read still
// waiting has its answer. A failed conversion after the time-out may be the toolkit giving up, so
// only data counts then as the owner answering.
void conversion_ended(Pending& pending, bool got_data) {
  if (OwnerRequestQueue::PlaceRef place = std::move(pending.place)) {
    if (got_data || !place->has_timed_out()) place->answered();
  }
  pending.finish();
}

// A conversion's outcome, for a read still waiting: `take` keeps the data that came; none is the
// owner refusing the conversion, where `refusal` says so (the toolkit's text conversion also
// answers nothing for a target it could not convert).
template <class Take>
void conversion_answered(Pending& pending, bool got_data, bool refusal, Take take) {
  if (pending.ask) {
    if (got_data) {
      try {
        take();
        pending.has_data = true;
      } catch (const std::bad_alloc&) {
        pending.bytes.clear();
        pending.targets.clear();
      }
    } else {
      pending.refused = refusal;
    }
  }
  conversion_ended(pending, got_data);
}

// The callbacks own the heap copy of the ticket they were given.
void on_contents(GtkClipboard*, GtkSelectionData* data, gpointer user) {
  std::unique_ptr<Ticket> ticket(static_cast<Ticket*>(user));
  Pending& pending = **ticket;
  const gint length = gtk_selection_data_get_length(data);
  const guchar* raw = gtk_selection_data_get_data(data);
  conversion_answered(pending, length >= 0 && raw != nullptr, true, [&] {
    pending.bytes.assign(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(length));
  });
}

void on_text(GtkClipboard*, const gchar* text, gpointer user) {
  std::unique_ptr<Ticket> ticket(static_cast<Ticket*>(user));
  Pending& pending = **ticket;
  conversion_answered(pending, text != nullptr, false, [&] { pending.bytes = text; });
}

void on_targets(GtkClipboard*, GdkAtom* atoms, gint count, gpointer user) {
  std::unique_ptr<Ticket> ticket(static_cast<Ticket*>(user));
  Pending& pending = **ticket;
  conversion_answered(pending, atoms != nullptr && count > 0, true,
                      [&] { pending.targets.assign(atoms, atoms + count); });
}

// How often a time-out that found answers queued looks again whether the loop has got to them.
constexpr guint kQueuedAnswerRecheckMs = 10;

// The toolkit takes one X event per main-loop turn, at the priority of every other source. With
// the loop busy (a flood of page calls, a loaded machine), an owner's answer that came in time can
// still be queued behind a few hundred other events when the time-out fires; a read is judged by
// whether the owner answered, so the time-out gives up only once no clipboard answer that had
// reached this program by then is still queued. Which request an answer is for is the toolkit's
// secret (one window per request), so any answer for the clipboard holds the time-out: the loop
// works through them in order. An owner that never answers queues nothing and keeps the bound.
// Returns the serial of the last queued clipboard answer with a serial up to `up_to`, if any.
std::optional<unsigned long> queued_clipboard_answer(std::optional<unsigned long> up_to) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  struct Search {
    Atom selection;
    std::optional<unsigned long> up_to;
    std::optional<unsigned long> last;
  } search{gdk_x11_atom_to_xatom_for_display(display, GDK_SELECTION_CLIPBOARD), up_to, std::nullopt};
  // A predicate that never matches walks Xlib's queue, after reading what the connection holds,
  // and leaves it as it was.
  XEvent unused;
  XCheckIfEvent(
      GDK_DISPLAY_XDISPLAY(display), &unused,
      [](Display*, XEvent* event, XPointer data) -> Bool {
        auto& found = *reinterpret_cast<Search*>(data);
        if (event->type == SelectionNotify && event->xselection.selection == found.selection &&
            (!found.up_to || event->xany.serial <= *found.up_to)) {
          found.last = std::max(found.last.value_or(0), event->xany.serial);
        }
        return False;
      },
      reinterpret_cast<XPointer>(&search));
  if (search.last) return search.last;
  // The event the toolkit has taken from Xlib already and dispatches next (its serial is not
  // shown, and comes before all of Xlib's).
  bool next_is_answer = false;
  if (GdkEvent* next = gdk_display_peek_event(display)) {
    next_is_answer = next->type == GDK_SELECTION_NOTIFY && next->selection.selection == GDK_SELECTION_CLIPBOARD;
    gdk_event_free(next);
  }
  if (next_is_answer) return up_to.value_or(0);
  return std::nullopt;
}

// The timer's source owns a heap copy of the ticket, freed with the source.
gboolean on_owner_timeout(gpointer user) {
  const Ticket& ticket = *static_cast<Ticket*>(user);
  Pending& pending = *ticket;
  pending.timer = 0;  // this source ends as it returns
  if (auto queued = queued_clipboard_answer(pending.queued_answers)) {
    // Fixed at the first look: answers that arrive later hold nothing.
    if (!pending.queued_answers) pending.queued_answers = queued;
    pending.timer = g_timeout_add_full(G_PRIORITY_DEFAULT, kQueuedAnswerRecheckMs, on_owner_timeout,
                                       new Ticket(ticket), free_ticket);
    return G_SOURCE_REMOVE;
  }
  // Given up: the owner counts as silent from now on, and its place stays taken until the toolkit
  // ends the conversion.
  pending.timed_out = true;
  if (pending.place) pending.place->timed_out();
  pending.finish();
  return G_SOURCE_REMOVE;
}

// Sends the request when the queue lets it; its `then` runs with the answer, or with no data
// once the time-out has passed since the request went out, or at once, timed out, when the owner
// is known to be silent. An answer that comes back as a failed conversion sends the request again,
// up to `retries` times. Nothing waits here: the answer comes through the main loop, or at once
// when this program owns the clipboard.
void ask_owner(Ask ask) {
  const std::shared_ptr<OwnerRequestQueue> requests = ask.owner.requests;
  const ClipboardReadLane lane = ask.owner.lane;
  requests->submit(
      [ask = std::move(ask)](OwnerRequestQueue::PlaceRef place) mutable {
        Pending answer;  // when nothing can be asked
        if (!place) {
          answer.timed_out = true;
          return ask.then(answer);
        }
        Ticket pending;
        std::unique_ptr<Ticket> for_timer, for_toolkit;
        try {
          pending = std::make_shared<Pending>();
          for_timer = std::make_unique<Ticket>(pending);
          for_toolkit = std::make_unique<Ticket>(pending);
        } catch (const std::bad_alloc&) {
          return ask.then(answer);  // the place goes with this call
        }
        pending->place = std::move(place);
        pending->ask = std::move(ask);
        // The timer first: an answer given at once removes it again.
        pending->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(pending->ask->owner.timeout.count()),
                                            on_owner_timeout, for_timer.release(), free_ticket);
        pending->ask->send(pending->ask->target, for_toolkit.release());
      },
      lane);
}

// The targets the owner offers (empty when there is no owner), in `answer.targets`. Owners such as
// xclip answer any target with their one content, so a target is asked for only when it is offered.
void offered_targets(const Owner& owner, std::function<void(Pending&)> then) {
  ask_owner({owner, [](const char*, Ticket* ticket) {
               gtk_clipboard_request_targets(system_clipboard(), on_targets, ticket);
             },
             nullptr, std::move(then)});
}

bool offers(const std::vector<GdkAtom>& targets, const char* target) {
  const GdkAtom wanted = gdk_atom_intern_static_string(target);
  return std::find(targets.begin(), targets.end(), wanted) != targets.end();
}

void fetch_target(const Owner& owner, const char* target, std::function<void(Pending&)> then) {
  ask_owner({owner, [](const char* wanted, Ticket* ticket) {
               gtk_clipboard_request_contents(system_clipboard(), gdk_atom_intern_static_string(wanted), on_contents,
                                              ticket);
             },
             target, std::move(then)});
}

// A read that asked an owner who did not answer ends there, as such, whatever step it was at: the
// caller asks nothing more of that owner.
template <class T>
bool ended_by_silence(const Pending& answer, const ClipboardReadDone<T>& done) {
  if (!answer.timed_out) return false;
  done(Unexpected{std::string(kClipboardOwnerSilent)});
  return true;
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

GtkSystemClipboard::GtkSystemClipboard(std::chrono::milliseconds owner_timeout)
    : GtkSystemClipboard(owner_timeout, OwnerRequestQueue::create(clipboard_owner), ClipboardReadLane::page) {}

std::shared_ptr<GtkSystemClipboard> GtkSystemClipboard::menu_reader() const {
  return std::shared_ptr<GtkSystemClipboard>(new GtkSystemClipboard(owner_timeout_, requests_, ClipboardReadLane::menu));
}

bool GtkSystemClipboard::accepts_page_read() const {
  require_main_thread("GtkSystemClipboard::accepts_page_read");
  return requests_->accepts_page_read();
}

std::size_t GtkSystemClipboard::requests_in_flight() const {
  require_main_thread("GtkSystemClipboard::requests_in_flight");
  return requests_->in_flight();
}

void GtkSystemClipboard::read_uri_list(ClipboardReadDone<std::string> done) {
  require_main_thread("GtkSystemClipboard::read_uri_list");
  const Owner owner{owner_timeout_, requests_, lane_};
  offered_targets(owner, [owner, done = std::move(done)](Pending& offered) {
    if (ended_by_silence(offered, done)) return;
    if (!offers(offered.targets, "text/uri-list")) return done(Unexpected{"the clipboard holds no file list"});
    fetch_target(owner, "text/uri-list", [done](Pending& answer) {
      if (ended_by_silence(answer, done)) return;
      if (!answer.has_data) return done(Unexpected{"the clipboard holds no file list"});
      done(std::move(answer.bytes));
    });
  });
}

void GtkSystemClipboard::read_text(ClipboardReadDone<std::string> done) {
  require_main_thread("GtkSystemClipboard::read_text");
  const Owner owner{owner_timeout_, requests_, lane_};
  offered_targets(owner, [owner, done = std::move(done)](Pending& offered) {
    if (ended_by_silence(offered, done)) return;
    auto answered = [done](Pending& answer) {
      if (ended_by_silence(answer, done)) return;
      if (!answer.has_data) return done(Unexpected{"the clipboard holds no text"});
      const std::string& bytes = answer.bytes;
      done(utf8::to_valid(std::string_view(bytes).substr(0, bytes.find('\0'))));
    };
    std::vector<GdkAtom>& targets = offered.targets;
    if (offers(targets, "UTF8_STRING")) {
      fetch_target(owner, "UTF8_STRING", std::move(answered));
    } else if (gtk_targets_include_text(targets.data(), static_cast<gint>(targets.size()))) {
      // Owners that offer only other text targets (STRING, text/plain): the toolkit converts them.
      ask_owner({owner, [](const char*, Ticket* ticket) {
                   gtk_clipboard_request_text(system_clipboard(), on_text, ticket);
                 },
                 nullptr, std::move(answered)});
    } else {
      done(Unexpected{"the clipboard holds no text"});
    }
  });
}

void GtkSystemClipboard::read_image(ClipboardReadDone<ClipboardImage> done) {
  require_main_thread("GtkSystemClipboard::read_image");
  const Owner owner{owner_timeout_, requests_, lane_};
  offered_targets(owner, [owner, done = std::move(done)](Pending& offered) {
    if (ended_by_silence(offered, done)) return;
    if (offers(offered.targets, "image/png")) {
      return fetch_target(owner, "image/png", [done](Pending& png) {
        if (ended_by_silence(png, done)) return;
        if (!png.has_data) return done(Unexpected{"the clipboard's owner sent no picture"});
        done(decode_png(reinterpret_cast<const std::uint8_t*>(png.bytes.data()), png.bytes.size(),
                        CLIPBOARD_IMAGE_MAX_PIXELS * 4));
      });
    }
    for (const char* bitmap : {"image/bmp", "image/x-bmp", "image/x-MS-bmp"}) {
      if (!offers(offered.targets, bitmap)) continue;
      return fetch_target(owner, bitmap, [done](Pending& answer) {
        if (ended_by_silence(answer, done)) return;
        if (!answer.has_data) return done(Unexpected{"the clipboard's owner sent no picture"});
        done(decode_bitmap(answer.bytes));
      });
    }
    done(Unexpected{"the clipboard holds no picture"});
  });
}

void GtkSystemClipboard::end_reads() {
  require_main_thread("GtkSystemClipboard::end_reads");
  requests_->end();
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
