#include "window/asset_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace morvellan::window {

namespace {

// A GInputStream over [at, at + left) of a descriptor it owns.
struct SpanStream {
    GInputStream parent;
    int fd;
    guint64 at;
    guint64 left;
};
struct SpanStreamClass {
    GInputStreamClass parent_class;
};

GType span_stream_get_type();
G_DEFINE_TYPE(SpanStream, span_stream, G_TYPE_INPUT_STREAM)

gssize span_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
    auto* self = reinterpret_cast<SpanStream*>(stream);
    count = static_cast<gsize>(std::min<guint64>(count, self->left));
    if (count == 0) return 0;
    ssize_t n = 0;
    do {
        n = ::pread(self->fd, buffer, count, static_cast<off_t>(self->at));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        const int number = errno;
        g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(number), std::strerror(number));
        return -1;
    }
    // A file that shrank ends early.
    self->left = n == 0 ? 0 : self->left - static_cast<guint64>(n);
    self->at += static_cast<guint64>(n);
    return n;
}

void close_fd(SpanStream* self) {
    if (self->fd >= 0) ::close(self->fd);
    self->fd = -1;
}

gboolean span_close(GInputStream* stream, GCancellable*, GError**) {
    close_fd(reinterpret_cast<SpanStream*>(stream));
    return TRUE;
}

void span_finalize(GObject* object) {
    close_fd(reinterpret_cast<SpanStream*>(object));
    G_OBJECT_CLASS(span_stream_parent_class)->finalize(object);
}

void span_stream_class_init(SpanStreamClass* type) {
    G_OBJECT_CLASS(type)->finalize = span_finalize;
    G_INPUT_STREAM_CLASS(type)->read_fn = span_read;
    G_INPUT_STREAM_CLASS(type)->close_fn = span_close;
}

void span_stream_init(SpanStream* self) {
    self->fd = -1;
    self->at = 0;
    self->left = 0;
}

GInputStream* span_stream(morvellan_server::system::process::Fd fd, shell::ByteSpan span) {
    auto* self = static_cast<SpanStream*>(g_object_new(span_stream_get_type(), nullptr));
    self->fd = fd.release();
    self->at = span.first;
    self->left = span.length;
    return G_INPUT_STREAM(self);
}

}  // namespace

AssetResponse asset_response(const shell::AssetScope& scope, std::string_view url, std::string_view range) {
    AssetResponse response;
    shell::OpenedAsset opened = shell::open_asset(scope, url);
    response.status = opened.status;
    if (opened.status != 200) return response;
    const shell::RangeAnswer asked = shell::answer_range(range, opened.size);
    const std::string size = std::to_string(opened.size);
    response.status = asked.status;
    response.mime = opened.mime;
    response.headers.emplace_back("Accept-Ranges", "bytes");
    if (asked.status == 416) {
        response.headers.emplace_back("Content-Range", "bytes */" + size);
        response.stream.reset(span_stream(std::move(opened.fd), {}));
        return response;
    }
    if (asked.status == 206) {
        response.headers.emplace_back("Content-Range", "bytes " + std::to_string(asked.span.first) + "-" +
                                                           std::to_string(asked.span.first + asked.span.length - 1) +
                                                           "/" + size);
    }
    response.length = static_cast<std::int64_t>(asked.span.length);
    response.stream.reset(span_stream(std::move(opened.fd), asked.span));
    return response;
}

}  // namespace morvellan::window
