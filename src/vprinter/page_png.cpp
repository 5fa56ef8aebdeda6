/*
 * Turns a page into PNG bytes in memory, writes them to a file and reads PNG files back as one ink
 * flag per dot. EncodePagePng and ReadPng share the libpng callbacks: an error inside libpng
 * stores its message in the caller's string and jumps back to the caller's setjmp, whose branch
 * frees the structs and reports failure. WritePagePng opens its file only once encoding has
 * succeeded, so a failed encoding leaves an existing file untouched.
 */
#include "vprinter/page_png.h"

#include <png.h>

#include <cmath>
#include <cstdio>
#include <fstream>

namespace vprinter {

namespace {

void OnPngError(png_structp png, png_const_charp msg) {
  auto* error = static_cast<std::string*>(png_get_error_ptr(png));
  if (error) *error = msg;
  // libpng requires its error handler not to return, so control leaves through the jump buffer the
  // caller armed.
  png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

void AppendBytes(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

void NoFlush(png_structp) {}

// PNG stores whole dots per metre, so both directions round: 180 dpi becomes 7087, and 7087 *
// 0.0254 = 180.01 comes back as 180.
png_uint_32 DotsPerMetre(int dpi) { return static_cast<png_uint_32>(std::lround(dpi / 0.0254)); }

int DpiOf(png_uint_32 perMetre) { return static_cast<int>(std::lround(perMetre * 0.0254)); }

}  // namespace

std::vector<uint8_t> EncodePagePng(const PageImage& page, std::string* error) {
  std::vector<uint8_t> out;
  std::string why;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &why, OnPngError, OnPngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, nullptr);
    if (error) *error = "libpng: out of memory";
    return {};
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    if (error) *error = "libpng: " + why;
    return {};
  }
  png_set_write_fn(png, &out, AppendBytes, NoFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(page.Width()), static_cast<png_uint_32>(page.Height()), 1,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_pHYs(png, info, DotsPerMetre(page.XDpi()), DotsPerMetre(page.YDpi()), PNG_RESOLUTION_METER);
  // Mostly white sheets: quick compression is small enough.
  png_set_compression_level(png, 3);
  png_write_info(png, info);
  png_set_invert_mono(png);  // 1 = ink in memory, 0 = black in a grey PNG
  for (int y = 0; y < page.Height(); ++y) png_write_row(png, const_cast<png_bytep>(page.Row(y)));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

bool WritePagePng(const PageImage& page, const std::string& path, std::string* error) {
  std::vector<uint8_t> bytes = EncodePagePng(page, error);
  if (bytes.empty()) return false;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so the one test below covers a failed open, a failed write
  // and a failed flush.
  f.close();
  if (!f) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  return true;
}

bool ReadPng(const std::string& path, PngPicture* out, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  std::string why;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &why, OnPngError, OnPngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::fclose(f);
    if (error) *error = "libpng: out of memory";
    return false;
  }
  // Declared before setjmp so that a jump back does not leave its scope and skip its destructor.
  std::vector<uint8_t> row;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    if (error) *error = "libpng: " + why;
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  // Whatever it holds, read it as 8-bit grey.
  png_set_strip_16(png);
  png_set_strip_alpha(png);
  png_set_palette_to_rgb(png);
  png_set_expand_gray_1_2_4_to_8(png);
  png_set_rgb_to_gray_fixed(png, 1, -1, -1);
  // Applies the conversions above to info, so that png_get_rowbytes below gives the size of the
  // converted row.
  png_read_update_info(png, info);
  out->width = static_cast<int>(png_get_image_width(png, info));
  out->height = static_cast<int>(png_get_image_height(png, info));
  png_uint_32 rx = 0, ry = 0;
  int unit = 0;
  out->xdpi = out->ydpi = 0;
  // A pHYs chunk without the metre unit gives only the shape of a dot, so the resolution stays 0.
  if (png_get_pHYs(png, info, &rx, &ry, &unit) && unit == PNG_RESOLUTION_METER) {
    out->xdpi = DpiOf(rx);
    out->ydpi = DpiOf(ry);
  }
  row.resize(png_get_rowbytes(png, info));
  out->ink.assign(static_cast<size_t>(out->width) * static_cast<size_t>(out->height), 0);
  for (int y = 0; y < out->height; ++y) {
    png_read_row(png, row.data(), nullptr);
    // The threshold splits the grey range in half: 127 counts as ink, 128 as paper.
    for (int x = 0; x < out->width; ++x)
      out->ink[static_cast<size_t>(y) * static_cast<size_t>(out->width) + static_cast<size_t>(x)] = row[static_cast<size_t>(x)] < 128;
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return true;
}

std::string PageFileName(uint64_t number) {
  char name[32];
  // The width pads but does not cut: 7 gives page-0007.png and 12345 gives page-12345.png, which
  // the scan in PageFolder::Open reads as well.
  std::snprintf(name, sizeof name, "page-%04llu.png", static_cast<unsigned long long>(number));
  return name;
}

}  // namespace vprinter
