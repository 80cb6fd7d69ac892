// korv-glyphs FONT_FILE STACK_NAME OUT_DIR FIRST-LAST...
// Writes OUT_DIR/FIRST-LAST.pbf for each range: the map's label glyphs as
// signed-distance fields (24 px em, 3 px buffer, 8 px radius, cutoff 0.25) in
// the glyph protocol-buffer format {stacks {name, range, glyphs {id, bitmap,
// width, height, left, top, advance}}}.

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <protozero/pbf_writer.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kEmPixels = 24;
constexpr int kBuffer = 3;
constexpr double kRadius = 8.0;
constexpr double kCutoff = 0.25;
// Straight segments per curve; the work per sampled pixel grows with it, since each pixel is
// measured against every segment.
constexpr int kCurveSteps = 8;

struct Point {
  double x;
  double y;
};

// The outline as closed rings of straight segments, in pixels, y up.
struct Rings {
  // The edge from a ring's last point back to its first is implied, so the first point need not be
  // repeated.
  std::vector<std::vector<Point>> rings;
  // Where the last segment ended. FreeType passes a curve's control and end points only, so the
  // curve callbacks take their start from here.
  Point pen{0, 0};

  void line_to(Point to) {
    rings.back().push_back(to);
    pen = to;
  }
};

// FreeType outlines hold 26.6 fixed-point numbers, 64 units to the pixel: 96 becomes 1.5.
Point pixels(const FT_Vector* v) { return {v->x / 64.0, v->y / 64.0}; }

// The four callbacks receive the Rings through the user pointer. They return 0 because any other
// value makes FT_Outline_Decompose stop with an error.
int move_to(const FT_Vector* to, void* user) {
  auto* rings = static_cast<Rings*>(user);
  rings->rings.emplace_back();
  rings->pen = pixels(to);
  rings->rings.back().push_back(rings->pen);
  return 0;
}

int line_to(const FT_Vector* to, void* user) {
  static_cast<Rings*>(user)->line_to(pixels(to));
  return 0;
}

int conic_to(const FT_Vector* control, const FT_Vector* to, void* user) {
  auto* rings = static_cast<Rings*>(user);
  // The start is copied before the loop because line_to moves the pen at each step.
  const Point p0 = rings->pen, p1 = pixels(control), p2 = pixels(to);
  // Starts at 1, as the start point is already in the ring; at the last step t is exactly 1, so
  // the curve ends on its given end point.
  for (int step = 1; step <= kCurveSteps; ++step) {
    const double t = double(step) / kCurveSteps, u = 1 - t;
    rings->line_to({u * u * p0.x + 2 * u * t * p1.x + t * t * p2.x,
                    u * u * p0.y + 2 * u * t * p1.y + t * t * p2.y});
  }
  return 0;
}

int cubic_to(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
  auto* rings = static_cast<Rings*>(user);
  const Point p0 = rings->pen, p1 = pixels(c1), p2 = pixels(c2), p3 = pixels(to);
  for (int step = 1; step <= kCurveSteps; ++step) {
    const double t = double(step) / kCurveSteps, u = 1 - t;
    const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
    rings->line_to(
        {a * p0.x + b * p1.x + c * p2.x + d * p3.x, a * p0.y + b * p1.y + c * p2.y + d * p3.y});
  }
  return 0;
}

// Projects p onto the line through a and b and clamps the foot to the segment. For a = (0,0), b =
// (4,0), p = (6,0), t is 1.5, clamped to 1, and the distance is 2. A segment of no length keeps t
// at 0 and measures to a.
double segment_distance(Point p, Point a, Point b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double length2 = dx * dx + dy * dy;
  double t = length2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / length2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// Unsigned distance to the outline and the non-zero winding number at p.
std::pair<double, int> distance_and_winding(const Rings& outline, Point p) {
  double nearest = 1e9;
  int winding = 0;
  for (const auto& ring : outline.rings) {
    for (std::size_t i = 0; i < ring.size(); ++i) {
      const Point a = ring[i], b = ring[(i + 1) % ring.size()];
      nearest = std::min(nearest, segment_distance(p, a, b));
      const double side = (b.x - a.x) * (p.y - a.y) - (p.x - a.x) * (b.y - a.y);
      // Counts edges crossing a ray from p to the right, up as +1 and down as -1. One end of the
      // height test is inclusive and the other strict, so a vertex level with p is not counted
      // twice, and horizontal edges count for neither.
      if (a.y <= p.y && b.y > p.y && side > 0) ++winding;
      if (a.y > p.y && b.y <= p.y && side < 0) --winding;
    }
  }
  return {nearest, winding};
}

struct Glyph {
  std::uint32_t id = 0;
  std::string bitmap;  // (width + 2 buffer) × (height + 2 buffer), rows top down
  // The outline's box in whole pixels, without the buffer that the bitmap adds on each side.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t advance = 0;
};

// Samples the signed distance at each pixel centre, negative inside, and maps it to a byte that
// falls with distance. On the outline the value is 255 - 63.75, stored as 191; from 2 px inside it
// is 255, and from 6 px outside it is 0.
std::string distance_field(const Rings& outline, int x_min, int y_max, int width, int height) {
  const int columns = width + 2 * kBuffer, rows = height + 2 * kBuffer;
  std::string field(std::size_t(columns) * rows, '\0');
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      // Outline y grows upwards while rows run down, so row 0 lies half a pixel below the buffered
      // top. With x_min = 2, column 0 is sampled at x = -0.5.
      const Point centre{x_min - kBuffer + column + 0.5, y_max + kBuffer - row - 0.5};
      auto [distance, winding] = distance_and_winding(outline, centre);
      const double outside = winding == 0 ? distance : -distance;
      const double value = 255.0 - 255.0 * (outside / kRadius + kCutoff);
      field[std::size_t(row) * columns + column] = char(std::lround(std::clamp(value, 0.0, 255.0)));
    }
  }
  return field;
}

std::optional<Glyph> render_glyph(FT_Face face, std::uint32_t code_point) {
  const FT_UInt index = FT_Get_Char_Index(face, code_point);
  // Index 0 is the font's missing-glyph entry, so an unmapped code point yields nothing instead of
  // a placeholder box. Hinting and embedded bitmaps are off, as the field needs the plain outline.
  if (index == 0 || FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0)
    return std::nullopt;
  Glyph glyph;
  glyph.id = code_point;
  glyph.advance = std::uint32_t(std::lround(face->glyph->metrics.horiAdvance / 64.0));
  FT_Outline& outline = face->glyph->outline;
  if (outline.n_points == 0) return glyph;  // a space: advance only

  Rings rings;
  // The trailing zeros are shift and delta; both must stay 0 for pixels() to receive unchanged
  // 26.6 coordinates.
  const FT_Outline_Funcs funcs{move_to, line_to, conic_to, cubic_to, 0, 0};
  if (FT_Outline_Decompose(&outline, &funcs, &rings) != 0) return std::nullopt;
  FT_BBox box;
  // The control box also encloses off-curve points, so it may be larger than the shape but does
  // not cut it. Rounding outwards keeps partly covered pixels: xMin = -10 and xMax = 650 give -1
  // and 11, a width of 12 and 18 bitmap columns.
  FT_Outline_Get_CBox(&outline, &box);
  const int x_min = int(std::floor(box.xMin / 64.0)), x_max = int(std::ceil(box.xMax / 64.0));
  const int y_min = int(std::floor(box.yMin / 64.0)), y_max = int(std::ceil(box.yMax / 64.0));
  glyph.width = std::uint32_t(x_max - x_min);
  glyph.height = std::uint32_t(y_max - y_min);
  glyph.left = x_min;
  // Measured down from the ascender line, as the map's text layout places it.
  glyph.top = y_max - int(std::lround(face->size->metrics.ascender / 64.0));
  glyph.bitmap = distance_field(rings, x_min, y_max, x_max - x_min, y_max - y_min);
  return glyph;
}

bool is_control(std::uint32_t code_point) {
  return code_point < 0x20 || (code_point >= 0x7f && code_point < 0xa0);
}

// Builds one font stack message, leaving out control characters and code points that render_glyph
// cannot supply. Each glyph entry is closed by its destructor at the end of its loop pass, before
// the next is opened on the same parent.
std::string range_message(FT_Face face, std::string_view stack, std::uint32_t first,
                          std::uint32_t last) {
  std::string data;
  protozero::pbf_writer message(data);
  protozero::pbf_writer font_stack(message, 1);
  font_stack.add_string(1, std::string(stack));
  font_stack.add_string(2, std::to_string(first) + "-" + std::to_string(last));
  for (std::uint32_t code_point = first; code_point <= last; ++code_point) {
    if (is_control(code_point)) continue;
    auto glyph = render_glyph(face, code_point);
    if (!glyph) continue;
    protozero::pbf_writer entry(font_stack, 3);
    entry.add_uint32(1, glyph->id);
    if (!glyph->bitmap.empty()) entry.add_bytes(2, glyph->bitmap);
    entry.add_uint32(3, glyph->width);
    entry.add_uint32(4, glyph->height);
    // left and top can be negative; the zigzag form of sint32 keeps small negative numbers to a
    // byte or so.
    entry.add_sint32(5, glyph->left);
    entry.add_sint32(6, glyph->top);
    entry.add_uint32(7, glyph->advance);
  }
  // The nested writer fills in its length on commit, so this must come before data is handed back.
  font_stack.commit();
  return data;
}

// Both ends must be plain decimal numbers filling their side of the first dash. "0-255" passes;
// "255-0", "-5" and "1-2-3" fail. The outputs may be partly set on failure.
bool parse_range(std::string_view text, std::uint32_t& first, std::uint32_t& last) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return false;
  auto a = std::from_chars(text.data(), text.data() + dash, first);
  auto b = std::from_chars(text.data() + dash + 1, text.data() + text.size(), last);
  return a.ec == std::errc() && a.ptr == text.data() + dash && b.ec == std::errc() &&
         b.ptr == text.data() + text.size() && first <= last;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: korv-glyphs FONT_FILE STACK_NAME OUT_DIR FIRST-LAST...\n");
    return 2;
  }
  FT_Library library;
  FT_Face face;
  // Evaluated left to right, since each call needs the result of the one before. A width of 0
  // means the same as the height.
  if (FT_Init_FreeType(&library) != 0 || FT_New_Face(library, argv[1], 0, &face) != 0 ||
      FT_Set_Pixel_Sizes(face, 0, kEmPixels) != 0) {
    std::fprintf(stderr, "korv-glyphs: cannot load %s\n", argv[1]);
    return 1;
  }
  for (int arg = 4; arg < argc; ++arg) {
    std::uint32_t first = 0, last = 0;
    if (!parse_range(argv[arg], first, last)) {
      std::fprintf(stderr, "korv-glyphs: bad range %s\n", argv[arg]);
      return 2;
    }
    // The range text as given names the file; parse_range has already limited it to digits and one
    // dash.
    const std::string path = std::string(argv[3]) + "/" + argv[arg] + ".pbf";
    std::ofstream out(path, std::ios::binary);
    out << range_message(face, argv[2], first, last);
    // A stream that failed to open is also false here, so one test covers opening and writing.
    // Files of earlier ranges stay in place.
    if (!out) {
      std::fprintf(stderr, "korv-glyphs: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  FT_Done_Face(face);
  FT_Done_FreeType(library);
  return 0;
}
