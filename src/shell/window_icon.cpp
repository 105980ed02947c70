#include "shell/window_icon.hpp"

#include <gio/gio.h>

#include <string_view>

namespace zorvane {
namespace shell_asset {
// The PNG file src/shell/icon.png, embedded at build time.
extern const std::string_view icon_png;
}  // namespace shell_asset

namespace {
constexpr int ICON_SIDE = 32;
constexpr gsize ICON_PIXEL_BYTES = ICON_SIDE * ICON_SIDE * 4;
}  // namespace

GdkPixbuf* decode_window_icon(GError** error) {
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_data(
      shell_asset::icon_png.data(), static_cast<gssize>(shell_asset::icon_png.size()), nullptr);
  g_autoptr(GdkPixbuf) icon = gdk_pixbuf_new_from_stream(stream, nullptr, error);
  if (!icon) return nullptr;
  // A differently shaped image would still show, scaled or without
  // transparency; catch a wrong file here rather than on someone's desktop.
  if (gdk_pixbuf_get_width(icon) != ICON_SIDE || gdk_pixbuf_get_height(icon) != ICON_SIDE ||
      gdk_pixbuf_get_n_channels(icon) != 4 || !gdk_pixbuf_get_has_alpha(icon) ||
      gdk_pixbuf_get_bits_per_sample(icon) != 8 ||
      gdk_pixbuf_get_byte_length(icon) != ICON_PIXEL_BYTES) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                "the built-in icon is %dx%d with %d channels, not 32x32 RGBA",
                gdk_pixbuf_get_width(icon), gdk_pixbuf_get_height(icon),
                gdk_pixbuf_get_n_channels(icon));
    return nullptr;
  }
  return static_cast<GdkPixbuf*>(g_steal_pointer(&icon));
}

}  // namespace zorvane
