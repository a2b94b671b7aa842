/*
 * Draws the program's icon from a character grid at compile time and offers it as raw RGBA bytes
 * or as a PNG file. render expands icon_art into one constant array that both public functions
 * use, so the two forms show the same picture. To change the icon, edit the grid and keep its
 * icon_size rows of icon_size characters.
 */
#include "desktop/window/app_icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <string_view>

namespace brindle::desktop {
namespace {

// '.' transparent, ':' half-transparent violet, 'v' violet, 'W' white.
constexpr std::string_view icon_art[icon_size] = {
    ".:vvvvvvvvvvvv:.", ":vvvvvvvvvvvvvv:", "vvvvvvvvvvvvvvvv", "vvvvvvWWWWvvvvvv",
    "vvvvvWvvvvWvvvvv", "vvvvvWvvvvWvvvvv", "vvvvvWvvvvWvvvvv", "vvvvWWWWWWWWvvvv",
    "vvvvWWWWWWWWvvvv", "vvvvWWWvvWWWvvvv", "vvvvWWWvvWWWvvvv", "vvvvWWWWWWWWvvvv",
    "vvvvWWWWWWWWvvvv", "vvvvvvvvvvvvvvvv", ":vvvvvvvvvvvvvv:", ".:vvvvvvvvvvvv:.",
};

constexpr std::array<unsigned char, icon_size * icon_size * 4> render() {
  std::array<unsigned char, icon_size * icon_size * 4> px{};
  for (int y = 0; y < icon_size; ++y)
    for (int x = 0; x < icon_size; ++x) {
      // Opaque violet is the starting value, so 'v' needs no case of its own, and a character
      // without a case is drawn violet too.
      unsigned char r = 0x7c, g = 0x4d, b = 0xd6, a = 0xff;
      switch (icon_art[y][x]) {
      case '.':
        r = g = b = a = 0;
        break;
      case ':':
        a = 0x80;
        break;
      case 'W':
        r = g = b = 0xff;
        break;
      default:
        break;
      }
      // Four bytes a pixel, row by row: x = 2, y = 1 gives (16 + 2) * 4 = 72.
      const int i = (y * icon_size + x) * 4;
      px[i] = r, px[i + 1] = g, px[i + 2] = b, px[i + 3] = a;
    }
  return px;
}

constexpr auto icon_rgba = render();

} // namespace

const std::array<unsigned char, icon_size * icon_size * 4>& app_icon_rgba() {
  return icon_rgba;
}

Result<void> write_app_icon_png(const std::filesystem::path& file) {
  // The pixbuf borrows the array instead of copying it, which works because the array lives as
  // long as the program. The two null arguments mean that nothing is called to free it.
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon_size, icon_size,
                               icon_size * 4, nullptr, nullptr);
  GError* error = nullptr;
  const gboolean ok = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!ok) {
    CoreError e = CoreError::io(error ? error->message : "the icon could not be written");
    g_clear_error(&error);
    return e;
  }
  return {};
}

} // namespace brindle::desktop
