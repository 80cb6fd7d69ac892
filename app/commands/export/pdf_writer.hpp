#pragma once

// A small PDF writer for text-only documents: pages with one named optional
// content group each, text runs in the standard Type 1 fonts (named, not
// embedded, WinAnsi-encoded), and the RGB fill colour. Positions are given
// in millimetres from the bottom-left corner and written in points.
//
// Output is PDF 1.5 with compressed content streams, a title in /Info and
// no dates or /ID, so equal documents serialise to equal bytes.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace korv {

struct PdfColor {
  float r = 0, g = 0, b = 0;
};

struct PdfFontRef {
  std::size_t index = 0;
};

// The one optional content group of a page.
struct PdfLayerRef {
  std::size_t page = 0;
};

// UTF-8 as WinAnsiEncoding bytes: printable ASCII, U+00A0..U+00FF and the
// 27 characters at 0x80..0x9F keep their codes; every other scalar value,
// control characters included, becomes one '?'.
std::string win_ansi_from_utf8(std::string_view text);

class PdfDocument {
 public:
  PdfDocument(std::string title, float width_mm, float height_mm, std::string layer_name);

  PdfLayerRef first_layer() const { return {0}; }
  PdfLayerRef add_page(float width_mm, float height_mm, std::string layer_name);
  PdfLayerRef layer_of_page(std::size_t page) const { return {page}; }
  std::size_t page_count() const { return pages_.size(); }

  // One of the 14 standard Type 1 fonts; any other name is refused.
  std::expected<PdfFontRef, std::string> add_builtin_font(std::string_view base_font);

  // For the text runs that follow on this layer.
  void set_fill_color(PdfLayerRef layer, PdfColor color);
  void write_text(PdfLayerRef layer, PdfFontRef font, float size_pt, float x_mm, float y_mm,
                  std::string_view text);

  std::expected<std::string, std::string> save_to_bytes() const;

 private:
  struct Page {
    float width_mm;
    float height_mm;
    std::string layer_name;
    std::string content;  // uncompressed operators between BDC and EMC
  };

  std::string title_;
  std::vector<Page> pages_;
  std::vector<std::string> fonts_;
};

}  // namespace korv
