/*
 * Decodes a PNG into tightly packed RGBA bytes, derives a dimmed variant from it and writes such
 * images back out as PNG files. `TrayIcons::from_png` decodes once and halves the alpha of a copy,
 * so both icons share size and colours. GdkPixbuf does the format work in both directions, and its
 * objects are released before each function ends. The failures detected here are thrown as
 * `TrayError`.
 */
#include "shell/tray/icons.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "core/foundation/base/file.hpp"

namespace app::tray {

namespace {

// Takes over the error: the text is copied before the error is freed, and the fallback serves when
// GDK gave no error or no message.
std::string take_message(GError* err, const char* fallback) {
  std::string msg = err && err->message ? err->message : fallback;
  if (err) g_error_free(err);
  return msg;
}

}  // namespace

TrayImage decode_png(std::span<const unsigned char> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) throw TrayError("the PNG loader is not available");
  GError* err = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &err);
  if (ok) ok = gdk_pixbuf_loader_close(loader, &err);
  else gdk_pixbuf_loader_close(loader, nullptr);
  if (!ok) {
    g_object_unref(loader);
    throw TrayError(fmt::format("cannot decode the tray image: {}", take_message(err, "invalid PNG")));
  }
  // The pixbuf belongs to the loader, so the loader is kept until the pixels have been copied.
  GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!pix || gdk_pixbuf_get_bits_per_sample(pix) != 8 || gdk_pixbuf_get_colorspace(pix) != GDK_COLORSPACE_RGB) {
    g_object_unref(loader);
    throw TrayError("cannot decode the tray image: unsupported pixel format");
  }
  TrayImage img;
  img.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pix));
  img.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pix));
  const int channels = gdk_pixbuf_get_n_channels(pix);
  const bool alpha = gdk_pixbuf_get_has_alpha(pix);
  const int stride = gdk_pixbuf_get_rowstride(pix);
  const guchar* px = gdk_pixbuf_read_pixels(pix);
  img.rgba.reserve(std::size_t(img.width) * img.height * 4);
  for (std::uint32_t y = 0; y < img.height; ++y) {
    // Rows are found by stride, since they may be padded: five RGB pixels take 15 bytes, but the
    // next row may start at byte 16.
    const guchar* row = px + std::size_t(y) * stride;
    for (std::uint32_t x = 0; x < img.width; ++x) {
      const guchar* p = row + std::size_t(x) * channels;
      // The output has four bytes per pixel even for a source without alpha, which becomes fully
      // opaque.
      img.rgba.insert(img.rgba.end(), {p[0], p[1], p[2], alpha ? p[3] : guchar(255)});
    }
  }
  g_object_unref(loader);
  return img;
}

TrayImage halve_alpha(TrayImage image) {
  // Alpha sits at offsets 3, 7, 11 and so on. The shift rounds down, so 255 becomes 127 and 1
  // becomes 0; the colours stay as they are.
  for (std::size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = static_cast<std::uint8_t>(image.rgba[i] >> 1);
  return image;
}

void write_png(const TrayImage& image, const std::filesystem::path& file) {
  // GDK reads the buffer by the stated dimensions, so a shorter one would be read past its end.
  // Zero width needs its own test because an empty buffer would match it.
  if (image.rgba.size() != std::size_t(image.width) * image.height * 4 || image.width == 0)
    throw TrayError("cannot write the tray image: its pixels do not match its size");
  // The pixbuf borrows the pixels without copying or freeing them, so `image` has to outlive it.
  GdkPixbuf* pix = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                            int(image.height), int(image.width * 4), nullptr, nullptr);
  gchar* buf = nullptr;
  gsize len = 0;
  GError* err = nullptr;
  bool ok = gdk_pixbuf_save_to_buffer(pix, &buf, &len, "png", &err, nullptr);
  g_object_unref(pix);
  if (!ok) throw TrayError(fmt::format("cannot encode the tray image: {}", take_message(err, "encoding failed")));
  std::string bytes(buf, len);
  g_free(buf);
  auto tmp = file;
  // The temporary name stays in the target's directory, and the process id keeps two processes
  // from sharing it.
  tmp += fmt::format(".tmp-{}", ::getpid());
  try {
    core::file::replace_file(file, tmp, bytes);
  } catch (const std::exception& e) {
    throw TrayError(fmt::format("cannot write {}: {}", file.string(), e.what()));
  }
}

TrayIcons TrayIcons::from_png(std::span<const unsigned char> png) {
  TrayIcons icons;
  icons.normal = decode_png(png);
  // `halve_alpha` takes its image by value, so it works on a copy and `normal` keeps its full
  // alpha.
  icons.hibernated = halve_alpha(icons.normal);
  return icons;
}

}  // namespace app::tray
