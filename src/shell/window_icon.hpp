#pragma once
// The default window icon, compiled into the program so that it needs no
// files at run time.

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace zorvane {

// Decodes the built-in icon. Returns a new reference to a 32 x 32 RGBA image
// with 8 bits per channel (4096 bytes of pixels), or nullptr with `error` set.
GdkPixbuf* decode_window_icon(GError** error);

}  // namespace zorvane
