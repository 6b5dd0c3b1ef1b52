#include "window/clipboard.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "logging/thread.h"
#include "system/channel/one_answer.h"
#include "system/lines.h"

// Xlib last, and its Status macro undone: it would rename ours.
#include <gdk/gdkx.h>
#undef Status

namespace morvellan::window {

namespace fs = std::filesystem;
using morvellan_server::system::channel::OneAnswer;

namespace {

constexpr std::string_view kLogTarget = "morvellan::window::clipboard";
constexpr const char* kUriList = "text/uri-list";
constexpr const char* kGnomeFiles = "x-special/gnome-copied-files";

// The headless shell's display, and whether its connection is gone: reads then answer as without one.
std::atomic<::Display*> g_display{nullptr};
std::atomic<bool> g_display_lost{false};
XIOErrorHandler g_previous_io = nullptr;

// GDK's own handler ends the process. Another connection's loss (the computer tools' own, whose
// handler may stand in front of or behind this one) is passed on; a loop between the two ends as
// Xlib would.
int on_io_error(::Display* display) {
    thread_local bool passing_on = false;
    if (display != g_display.load()) {
        if (passing_on || g_previous_io == nullptr) std::exit(1);
        passing_on = true;
        const int answer = g_previous_io(display);
        passing_on = false;
        return answer;
    }
    if (!g_display_lost.exchange(true))
        morvellan_server::logging::warn(kLogTarget, "the X display went away: the clipboard reads nothing from now on");
    // GDK cannot go on without its display, and Xlib exits when this returns: the loop's thread
    // stays here for good, and the rest of the shell goes on.
    for (;;) ::pause();
}

// What the owner answered for one target; empty when it answered nothing.
struct Selection {
    std::string target;
    std::string bytes;
};
using Answer = OneAnswer<Selection>;

// One read in flight on the main loop. It lives until GTK calls back, which for an owner that never
// answers may be never or long after the reader gave up; the answer slot is shared for that.
struct Request {
    std::shared_ptr<Answer> answer;
    // Picks the target to ask for from those offered, or none.
    std::string (*choose)(GdkAtom* targets, gint count);
};

bool offered(GdkAtom* targets, gint count, const char* name) {
    const GdkAtom wanted = gdk_atom_intern_static_string(name);
    for (gint i = 0; i < count; ++i)
        if (targets[i] == wanted) return true;
    return false;
}

// image/png first, then the first offered type that GdkPixbuf reads.
std::string choose_image(GdkAtom* targets, gint count) {
    if (offered(targets, count, "image/png")) return "image/png";
    std::vector<std::string> readable;
    GSList* formats = gdk_pixbuf_get_formats();
    for (GSList* f = formats; f != nullptr; f = f->next) {
        gchar** types = gdk_pixbuf_format_get_mime_types(static_cast<GdkPixbufFormat*>(f->data));
        for (gchar** t = types; t != nullptr && *t != nullptr; ++t) readable.emplace_back(*t);
        g_strfreev(types);
    }
    g_slist_free(formats);
    for (gint i = 0; i < count; ++i) {
        gchar* name = gdk_atom_name(targets[i]);
        const std::string target = name != nullptr ? name : "";
        g_free(name);
        for (const std::string& type : readable)
            if (type == target) return target;
    }
    return "";
}

std::string choose_files(GdkAtom* targets, gint count) {
    if (offered(targets, count, kUriList)) return kUriList;
    if (offered(targets, count, kGnomeFiles)) return kGnomeFiles;
    return "";
}

void on_contents(GtkClipboard*, GtkSelectionData* data, gpointer user) {
    std::unique_ptr<Request> request(static_cast<Request*>(user));
    Selection selection;
    gchar* target = gdk_atom_name(gtk_selection_data_get_target(data));
    selection.target = target != nullptr ? target : "";
    g_free(target);
    const gint length = gtk_selection_data_get_length(data);
    if (length > 0)
        selection.bytes.assign(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)),
                               static_cast<std::size_t>(length));
    request->answer->send(std::move(selection));
}

void on_targets(GtkClipboard* clipboard, GdkAtom* targets, gint count, gpointer user) {
    auto* request = static_cast<Request*>(user);
    const std::string target = targets != nullptr ? request->choose(targets, count) : "";
    if (target.empty()) {
        request->answer->send(Selection{});
        delete request;
        return;
    }
    gtk_clipboard_request_contents(clipboard, gdk_atom_intern(target.c_str(), FALSE), &on_contents, request);
}

gboolean start_request(gpointer user) {
    gtk_clipboard_request_targets(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), &on_targets, user);
    return G_SOURCE_REMOVE;
}

// Posts the read to the loop (never run in place: only the loop's thread may touch GTK) and waits.
std::optional<Selection> read_selection(std::string (*choose)(GdkAtom*, gint)) {
    if (g_display_lost.load()) return std::nullopt;
    auto answer = std::make_shared<Answer>();
    g_idle_add(&start_request, new Request{answer, choose});
    std::optional<Selection> got;
    const auto deadline = std::chrono::steady_clock::now() + clipboard::kReadWait;
    if (answer->wait_until(deadline, got) != Answer::Wait::Arrived || !got || got->bytes.empty()) return std::nullopt;
    return got;
}

void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer refused) {
    if (width > 0 && height > 0 && std::uint64_t(width) * std::uint64_t(height) <= kMaxClipboardPixels) return;
    *static_cast<bool*>(refused) = true;
    // A size of nothing makes the loaders stop before they allocate the picture.
    gdk_pixbuf_loader_set_size(loader, 0, 0);
}

clipboard::Image pack_rgba(GdkPixbuf* pixbuf) {
    clipboard::Image image;
    image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
    image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const std::size_t stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    image.rgba.resize(std::size_t{image.width} * image.height * 4);
    std::uint8_t* out = image.rgba.data();
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const guint8* row = pixels + y * stride;
        for (std::uint32_t x = 0; x < image.width; ++x, out += 4) {
            const guint8* p = row + std::size_t{x} * channels;
            out[0] = p[0];
            out[1] = p[1];
            out[2] = p[2];
            out[3] = alpha ? p[3] : 0xFF;
        }
    }
    return image;
}

// The lines of a uri-list (or of GNOME's list after its "copy" or "cut" line) that are local files.
std::vector<fs::path> file_paths(const Selection& selection) {
    std::vector<fs::path> paths;
    bool first = true;
    using morvellan_server::system::CarriageReturn;
    using morvellan_server::system::Lines;
    for (std::string_view raw : Lines(selection.bytes, CarriageReturn::Dropped)) {
        const std::string line(raw);
        const bool verb = first && selection.target == kGnomeFiles && (line == "copy" || line == "cut");
        first = false;
        if (verb || line.empty() || line[0] == '#') continue;
        gchar* host = nullptr;
        gchar* name = g_filename_from_uri(line.c_str(), &host, nullptr);
        if (name != nullptr && (host == nullptr || g_strcmp0(host, "localhost") == 0)) paths.emplace_back(name);
        g_free(name);
        g_free(host);
    }
    return paths;
}

std::shared_ptr<clipboard::Reader> make_reader() {
    auto reader = std::make_shared<clipboard::Reader>();
    reader->image = []() -> std::optional<clipboard::Image> {
        const std::optional<Selection> selection = read_selection(&choose_image);
        if (!selection) return std::nullopt;
        return decode_image(selection->target, selection->bytes);
    };
    reader->files = []() -> std::vector<fs::path> {
        const std::optional<Selection> selection = read_selection(&choose_files);
        if (!selection) return {};
        return file_paths(*selection);
    };
    return reader;
}

}  // namespace

std::optional<clipboard::Image> decode_image(std::string_view mime_type, std::string_view bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type(std::string(mime_type).c_str(), nullptr);
    if (loader == nullptr) return std::nullopt;
    bool refused = false;
    g_signal_connect(loader, "size-prepared", G_CALLBACK(&on_size_prepared), &refused);
    const bool written =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    std::optional<clipboard::Image> image;
    GdkPixbuf* pixbuf = written && closed && !refused ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf != nullptr && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 &&
        gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB && gdk_pixbuf_get_n_channels(pixbuf) >= 3)
        image = pack_rgba(pixbuf);
    g_object_unref(loader);
    return image;
}

std::shared_ptr<clipboard::Reader> gtk_clipboard_reader() { return make_reader(); }

std::shared_ptr<clipboard::Reader> start_gtk_clipboard() {
    auto opened = std::make_shared<std::promise<bool>>();
    std::future<bool> ready = opened->get_future();
    auto started = morvellan_server::logging::start_thread("gtk-clipboard", kLogTarget, [opened] {
        if (!gtk_init_check(nullptr, nullptr)) {
            opened->set_value(false);
            return;
        }
        if (GdkDisplay* display = gdk_display_get_default(); display != nullptr && GDK_IS_X11_DISPLAY(display)) {
            g_display.store(gdk_x11_display_get_xdisplay(display));
            g_previous_io = XSetIOErrorHandler(&on_io_error);
        }
        opened->set_value(true);
        gtk_main();
    });
    if (!started) return nullptr;
    started->detach();
    if (!ready.get()) return nullptr;
    return make_reader();
}

}  // namespace morvellan::window
