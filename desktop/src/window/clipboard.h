// The clipboard reader filled from GTK 3's CLIPBOARD selection: requests run on the default main
// context's loop, the waiting and the decoding on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "clipboard/reader.h"

namespace morvellan::window {

// A picture larger than this is refused before its pixels are allocated.
inline constexpr std::uint64_t kMaxClipboardPixels = 64ull * 1000 * 1000;

// For a shell whose GTK main loop runs already (the window's).
std::shared_ptr<clipboard::Reader> gtk_clipboard_reader();

// For a shell without a window: GTK set up on a "gtk-clipboard" thread that runs the loop; none when
// no display opens.
std::shared_ptr<clipboard::Reader> start_gtk_clipboard();

// The image GdkPixbuf makes of a selection's bytes in `mime_type`, as RGBA; none when it cannot or
// the picture has more than kMaxClipboardPixels.
std::optional<clipboard::Image> decode_image(std::string_view mime_type, std::string_view bytes);

}  // namespace morvellan::window
