/*
 * Builds a PDF in memory: drawing calls append operators to a page's content string, and nothing
 * is numbered or compressed until the document is saved. A font or layer handle is an index into
 * the document's own vectors, so it means something only to the document that gave it. Text goes
 * from UTF-8 to one-byte WinAnsi codes and then into an escaped literal. On saving, object numbers
 * are worked out from the counts of fonts and pages, so references can be written before the
 * objects they point to.
 */
#include "app/commands/export/pdf_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "core/json_write.hpp"
#include "core/utf8.hpp"

namespace korv {
namespace {

constexpr std::array<std::string_view, 14> kStandardFonts = {
    "Times-Roman",  "Times-Bold",        "Times-Italic",      "Times-BoldItalic",
    "Helvetica",    "Helvetica-Bold",    "Helvetica-Oblique", "Helvetica-BoldOblique",
    "Courier",      "Courier-Bold",      "Courier-Oblique",   "Courier-BoldOblique",
    "Symbol",       "ZapfDingbats"};

// The characters CP1252 places at 0x80..0x9F; 0 where it places none.
constexpr std::array<char32_t, 32> kWinAnsiHigh = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

char win_ansi_byte(char32_t scalar) {
  // Here the code and the scalar value are the same. 0x7F..0x9F are left out because Unicode has
  // controls there, while WinAnsi puts other characters on those bytes.
  if ((scalar >= 0x20 && scalar < 0x7F) || (scalar >= 0xA0 && scalar <= 0xFF)) {
    return static_cast<char>(scalar);
  }
  // The position in the table gives the byte: U+20AC at index 0 becomes 0x80, U+2022 at index 21
  // becomes 0x95.
  const auto found = std::find(kWinAnsiHigh.begin(), kWinAnsiHigh.end(), scalar);
  // The empty slots hold 0, so without this test a NUL would match index 1 and come out as 0x81.
  if (scalar != 0 && found != kWinAnsiHigh.end()) {
    return static_cast<char>(0x80 + (found - kWinAnsiHigh.begin()));
  }
  return '?';
}

// Fixed decimals with trailing zeros, and a bare point, dropped.
std::string trimmed_decimal(double value, int decimals) {
  std::string text = json::fixed_decimal(value, decimals);
  // Zeros are stripped only behind a point, so "100" stays whole while "1.500" becomes "1.5" and
  // "2.000" becomes "2".
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  // A small negative value can round to zero and leave its sign behind.
  return text == "-0" ? "0" : text;
}

// An inch is 72 points or 25.4 mm: 210 mm gives 595.276 and 297 mm gives 841.89.
std::string points(float mm) { return trimmed_decimal(static_cast<double>(mm) * 72.0 / 25.4, 3); }

// Parentheses and backslashes delimit or escape inside a PDF string, so each gets a backslash:
// a(b) is written as (a\(b\)).
void append_literal(std::string& out, std::string_view win_ansi) {
  out += '(';
  for (const char c : win_ansi) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  out += ')';
}

std::expected<std::string, std::string> deflated(std::string_view bytes) {
  // The bound covers the worst case, so the output buffer is large enough even for bytes that do
  // not compress. compress2 then replaces size with the length really used, and the string is cut
  // to it.
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(size, '\0');
  const int status = compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                               reinterpret_cast<const Bytef*>(bytes.data()),
                               static_cast<uLong>(bytes.size()), Z_BEST_COMPRESSION);
  if (status != Z_OK) return std::unexpected(std::string("content stream compression failed: ") + zError(status));
  out.resize(size);
  return out;
}

std::string reference(std::size_t object) { return std::to_string(object) + " 0 R"; }

// Objects numbered from 1, each remembered at its offset.
class ObjectWriter {
 public:
  // Slot 0 stands for the free entry that heads the cross-reference table, hence one more than the
  // count.
  explicit ObjectWriter(std::size_t count) : offsets_(count + 1, 0) {
    // The second line is a comment of bytes above 127, which tells transfer tools that the file is
    // binary.
    out_ = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
  }
  void object(std::size_t number, std::string_view body) {
    // Taken before anything is appended, since the table must point at the object's number. Each
    // number up to the count has to be written before finish(), or its entry keeps offset 0.
    offsets_[number] = out_.size();
    out_ += std::to_string(number) + " 0 obj\n";
    out_ += body;
    out_ += "\nendobj\n";
  }
  std::string finish(std::size_t root, std::size_t info) {
    const std::size_t xref = out_.size();
    out_ += "xref\n0 " + std::to_string(offsets_.size()) + "\n0000000000 65535 f \n";
    char entry[24];
    for (std::size_t number = 1; number < offsets_.size(); ++number) {
      // Readers find an entry by multiplication, so it must be exactly 20 bytes; the blank before
      // the newline is part of that.
      std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offsets_[number]);
      out_ += entry;
    }
    out_ += "trailer\n<< /Size " + std::to_string(offsets_.size()) + " /Root " + reference(root) +
            " /Info " + reference(info) + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    // The buffer is given away, so the writer is finished after this call.
    return std::move(out_);
  }

 private:
  std::vector<std::size_t> offsets_;
  std::string out_;
};

}  // namespace

std::string win_ansi_from_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const Utf8Scalar& scalar : utf8_scalars(text)) out += win_ansi_byte(scalar.value);
  return out;
}

PdfDocument::PdfDocument(std::string title, float width_mm, float height_mm, std::string layer_name)
    : title_(std::move(title)) {
  add_page(width_mm, height_mm, std::move(layer_name));
}

PdfLayerRef PdfDocument::add_page(float width_mm, float height_mm, std::string layer_name) {
  pages_.push_back({width_mm, height_mm, std::move(layer_name), {}});
  return {pages_.size() - 1};
}

std::expected<PdfFontRef, std::string> PdfDocument::add_builtin_font(std::string_view base_font) {
  if (std::find(kStandardFonts.begin(), kStandardFonts.end(), base_font) == kStandardFonts.end()) {
    return std::unexpected("not a standard Type 1 font: " + std::string(base_font));
  }
  // Names are not looked up first: adding the same font twice gives two entries and two handles.
  fonts_.emplace_back(base_font);
  return PdfFontRef{fonts_.size() - 1};
}

void PdfDocument::set_fill_color(PdfLayerRef layer, PdfColor color) {
  // The colour stays in force for the later runs of this page only; another page has its own
  // content and starts from the PDF default, black.
  std::string& content = pages_[layer.page].content;
  content += trimmed_decimal(color.r, 4) + ' ' + trimmed_decimal(color.g, 4) + ' ' +
             trimmed_decimal(color.b, 4) + " rg\n";
}

void PdfDocument::write_text(PdfLayerRef layer, PdfFontRef font, float size_pt, float x_mm,
                             float y_mm, std::string_view text) {
  std::string& content = pages_[layer.page].content;
  // Index 0 is named /F1, the same naming the font resources use on saving. BT resets the text
  // position, so Td counts from the page corner and not from the previous run.
  content += "BT /F" + std::to_string(font.index + 1) + ' ' + json::plain_number(size_pt) + " Tf " +
             points(x_mm) + ' ' + points(y_mm) + " Td ";
  append_literal(content, win_ansi_from_utf8(text));
  content += " Tj ET\n";
}

std::expected<std::string, std::string> PdfDocument::save_to_bytes() const {
  // 1 catalog, 2 page tree, 3 info, then the fonts, then page, content and
  // group for each page.
  const std::size_t first_font = 4;
  const std::size_t first_page = first_font + fonts_.size();
  // With three fonts the first page is object 7, its content 8 and its group 9; the second page
  // starts at 10. For two pages the highest number is 7 + 6 - 1 = 12.
  const auto page_object = [&](std::size_t page) { return first_page + 3 * page; };
  ObjectWriter writer(first_page + 3 * pages_.size() - 1);

  std::string groups, kids;
  for (std::size_t page = 0; page < pages_.size(); ++page) {
    groups += (page ? " " : "") + reference(page_object(page) + 2);
    kids += (page ? " " : "") + reference(page_object(page));
  }
  // Each group is listed under /ON, so the layers are visible when the document is opened.
  writer.object(1, "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [" + groups +
                       "] /D << /ON [" + groups + "] /Order [" + groups + "] >> >> >>");
  writer.object(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages_.size()) + " >>");
  std::string info = "<< /Title ";
  append_literal(info, win_ansi_from_utf8(title_));
  writer.object(3, info + " >>");

  std::string font_resources;
  for (std::size_t font = 0; font < fonts_.size(); ++font) {
    writer.object(first_font + font, "<< /Type /Font /Subtype /Type1 /BaseFont /" + fonts_[font] +
                                         " /Encoding /WinAnsiEncoding >>");
    font_resources += " /F" + std::to_string(font + 1) + ' ' + reference(first_font + font);
  }

  for (std::size_t page = 0; page < pages_.size(); ++page) {
    const Page& at = pages_[page];
    const std::size_t object = page_object(page);
    writer.object(object, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + points(at.width_mm) + ' ' +
                              points(at.height_mm) + "] /Resources << /Font <<" + font_resources +
                              " >> /Properties << /OC1 " + reference(object + 2) +
                              " >> >> /Contents " + reference(object + 1) + " >>");
    // The page's whole content sits inside its optional group. Each operator line ends in a
    // newline, so EMC starts a line of its own even on an empty page.
    auto stream = deflated("/OC /OC1 BDC\n" + at.content + "EMC");
    if (!stream) return std::unexpected(std::move(stream.error()));
    // /Length counts the compressed bytes only, not the newline before endstream.
    writer.object(object + 1, "<< /Length " + std::to_string(stream->size()) +
                                  " /Filter /FlateDecode >>\nstream\n" + *stream + "\nendstream");
    std::string group = "<< /Type /OCG /Name ";
    append_literal(group, win_ansi_from_utf8(at.layer_name));
    writer.object(object + 2, group + " >>");
  }
  return writer.finish(1, 3);
}

}  // namespace korv
