/*
 * Lays a quality-control result out down A4 pages and saves it as a PDF file. The cursor y is a
 * text baseline in millimetres from the bottom edge; each row lowers it, and the check blocks
 * start a new page when they run out of room. The drawing functions share one page struct whose
 * layer changes at a page break, so they draw through it rather than keep a layer of their own.
 * The command refuses a file of the open project before rendering, and the target is opened only
 * once the complete document is in memory.
 */
#include "app/commands/export/qc_report.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "app/bus_args.hpp"
#include "app/commands/export/export_output.hpp"
#include "app/report_build_settings.hpp"
#include "app/state.hpp"
#include "core/atomic_file.hpp"
#include "core/json_write.hpp"
#include "core/utf8.hpp"

namespace korv {
namespace {

constexpr std::string_view kTitle = "Sensor data quality control";
constexpr std::string_view kLayerName = "report";
constexpr float kPageWidth = 210.0f;
constexpr float kPageHeight = 297.0f;

// Distances in millimetres: the columns from the left edge, the baselines from the bottom edge.
constexpr float kLeft = 18.0f;
constexpr float kValueColumn = 60.0f;
constexpr float kCheckTitle = 22.0f;
constexpr float kStatusWord = 170.0f;
constexpr float kFieldLines = 26.0f;
constexpr float kTop = 284.0f;
constexpr float kFirstHeaderRow = 276.5f;
// The lowest baseline for the check blocks, 12 mm above the footer's.
constexpr float kBottomLimit = 22.0f;
constexpr float kFooterBaseline = 10.0f;
// Counted in scalar values, not measured: the width of the glyphs plays no part in the wrapping.
constexpr std::size_t kWrapWidth = 90;

constexpr PdfColor kTextColor{0.1f, 0.1f, 0.1f};
constexpr PdfColor kMutedColor{0.4f, 0.4f, 0.4f};
constexpr PdfColor kGoodColor{27.0f / 255.0f, 94.0f / 255.0f, 32.0f / 255.0f};
constexpr PdfColor kWarningColor{139.0f / 255.0f, 0.0f, 0.0f};
constexpr PdfColor kSkippedColor{110.0f / 255.0f, 110.0f / 255.0f, 110.0f / 255.0f};

void draw(const ReportPage& page, PdfFontRef font, float size, PdfColor color, float x, float y,
          std::string_view text) {
  // The colour is set before each run, so no run depends on what was drawn before it or on a page
  // having just been started.
  page.document.set_fill_color(page.layer, color);
  page.document.write_text(page.layer, font, size, x, y, text);
}

// Each word with its length in scalar values.
struct ReportWord {
  std::string_view text;
  std::size_t length = 0;
};

// The words are views into the text, which must outlive them. Lengths are counted in scalar values
// because a byte count would make accented words look longer than they print.
std::vector<ReportWord> report_words(std::string_view text) {
  constexpr std::size_t kNoWord = std::string_view::npos;
  std::vector<ReportWord> words;
  std::size_t word_start = kNoWord;
  std::size_t length = 0;
  // Does nothing when no word is open, so leading blanks and runs of blanks give no empty words.
  const auto close_word = [&](std::size_t end) {
    if (word_start != kNoWord) words.push_back({text.substr(word_start, end - word_start), length});
    word_start = kNoWord;
    length = 0;
  };
  for (const Utf8Scalar& scalar : utf8_scalars(text)) {
    if (is_white_space(scalar.value)) {
      close_word(scalar.offset);
      continue;
    }
    if (word_start == kNoWord) word_start = scalar.offset;
    ++length;
  }
  // The last word has no white space behind it to close it.
  close_word(text.size());
  return words;
}

std::string two_decimals(double value) { return json::fixed_decimal(value, 2); }

std::string frequency_text(const std::optional<double>& hz) {
  return hz ? two_decimals(*hz) + " Hz" : "n/a";
}

std::string range_text(const std::optional<double>& low, const std::optional<double>& high) {
  // One missing end makes the whole range unknown; half a range is not shown.
  if (!low || !high) return "n/a";
  // The escaped bytes are an en dash in UTF-8, which WinAnsi holds as 0x96, so it survives the
  // conversion.
  return two_decimals(*low) + " \xE2\x80\x93 " + two_decimals(*high);
}

PdfColor status_color(QcStatus status) {
  switch (status) {
    case QcStatus::Good: return kGoodColor;
    case QcStatus::Warning: return kWarningColor;
    case QcStatus::Skipped: return kSkippedColor;
  }
  // Reached only by a value outside the enumerators; the switch has no default, which lets the
  // compiler warn when a new status is added.
  return kTextColor;
}

std::string_view status_word(QcStatus status) {
  switch (status) {
    case QcStatus::Good: return "OK";
    case QcStatus::Warning: return "Warning";
    case QcStatus::Skipped: return "Skipped";
  }
  return "";
}

// Title, header rows, overall line and statistics; answers the cursor.
float draw_report_head(const ReportPage& page, const QcResult& result, std::string_view generated_at) {
  const ReportFonts& fonts = page.fonts;
  draw(page, fonts.bold, 17.0f, kTextColor, kLeft, kTop, kTitle);
  float y = kFirstHeaderRow;

  // Draws at the current y and then lowers it, so the order of the calls is the order on the page.
  const auto header_row = [&](std::string_view label, std::string_view value) {
    draw(page, fonts.regular, 9.5f, kMutedColor, kLeft, y, label);
    draw(page, fonts.regular, 9.5f, kTextColor, kValueColumn, y, value);
    y -= 4.8f;
  };
  header_row("Generated", generated_at);
  header_row("Layer", result.layer_name);
  header_row("Sensor model", result.sensor_model.value_or("Unknown"));
  header_row("Sensor type", result.sensor_type_label);
  // The two times take a row only when they are known, so the head has no fixed height and all
  // that follows hangs on y. With both present, the overall line lands at 276.5 - 6 * 4.8 = 247.7.
  if (result.data_time_utc) header_row("Collected (UTC)", *result.data_time_utc);
  if (result.data_time_local) header_row("Collected (local TZ)", *result.data_time_local);

  draw(page, fonts.regular, 9.5f, kMutedColor, kLeft, y, "Overall data quality");
  if (result.overall_ok) {
    draw(page, fonts.bold, 9.5f, kGoodColor, kValueColumn, y, "Good");
  } else {
    draw(page, fonts.bold, 9.5f, kWarningColor, kValueColumn, y, "Warnings detected. Please read report");
  }
  y -= 8.0f;

  draw(page, fonts.bold, 12.0f, kTextColor, kLeft, y, "Statistics");
  y -= 6.0f;
  const auto statistics_row = [&](std::string_view label, std::string_view value) {
    draw(page, fonts.regular, 10.0f, kMutedColor, kLeft, y, label);
    draw(page, fonts.bold, 10.0f, kTextColor, kValueColumn, y, value);
    y -= 5.5f;
  };
  statistics_row("Records", std::to_string(result.total_records));
  statistics_row("Value frequency", frequency_text(result.value_frequency_hz));
  statistics_row("Value range", range_text(result.value_min, result.value_max));
  // The cursor handed to the first check, with a gap below the statistics.
  return y - 5.0f;
}

// One check's block; `last_group` is the group of the last heading drawn.
void draw_check(ReportPage& page, float& y, const QcCheck& check, const std::string*& last_group) {
  const ReportFonts& fonts = page.fonts;
  // Groups are compared by their text and only with the heading before, so checks of one group
  // must stand next to each other or the heading is drawn again. The pointer refers into the
  // result's own checks, which must stay in place during the loop.
  if (last_group == nullptr || *last_group != check.group) {
    if (y - 18.0f < kBottomLimit) start_new_report_page(page, y);
    y -= 2.0f;
    draw(page, fonts.bold, 12.5f, kTextColor, kLeft, y, check.group);
    y -= 6.5f;
    last_group = &check.group;
  }
  // Keeps the title together with its first two lines. At y = 35 the title still fits, the lines
  // follow at 30.2 and 25.8, and a third would fall to 21.4 and go to the next page.
  if (y - 13.0f < kBottomLimit) start_new_report_page(page, y);
  draw(page, fonts.bold, 11.0f, kTextColor, kCheckTitle, y, check.name);
  draw(page, fonts.bold, 11.0f, status_color(check.status), kStatusWord, y, status_word(check.status));
  y -= 4.8f;

  const auto draw_lines = [&](const std::vector<std::string>& lines, PdfFontRef font, PdfColor first,
                              PdfColor further) {
    for (std::size_t line = 0; line < lines.size(); ++line) {
      // Tested for each line, so a long text runs on over as many pages as it needs.
      if (y < kBottomLimit) start_new_report_page(page, y);
      draw(page, font, 9.5f, line == 0 ? first : further, kFieldLines, y, lines[line]);
      y -= 4.4f;
    }
  };
  // The label is wrapped with the text and counts towards the line width. It also means an empty
  // observation still gets a line, while an empty explanation below draws none.
  draw_lines(wrap_report_text("Observation: " + check.observation), fonts.regular, kTextColor, kMutedColor);
  draw_lines(wrap_report_text("Reference: " + check.reference), fonts.regular, kTextColor, kMutedColor);
  draw_lines(wrap_report_text(check.explanation), fonts.oblique, kMutedColor, kMutedColor);
  y -= 4.0f;
}

std::expected<ReportFonts, std::string> register_fonts(PdfDocument& document) {
  // The handles are needed by the first text drawn, so this runs before the head. The three become
  // /F1, /F2 and /F3 in this order.
  auto regular = document.add_builtin_font("Helvetica");
  if (!regular) return std::unexpected(std::move(regular.error()));
  auto bold = document.add_builtin_font("Helvetica-Bold");
  if (!bold) return std::unexpected(std::move(bold.error()));
  auto oblique = document.add_builtin_font("Helvetica-Oblique");
  if (!oblique) return std::unexpected(std::move(oblique.error()));
  return ReportFonts{*regular, *bold, *oblique};
}

AppError report_failure(std::string_view cause) {
  return AppError::internal("QC PDF: " + std::string(cause));
}

// Through the export buffer into a temporary that replaces the target only
// when it is whole: creating or renaming it fails as Io, writing it as
// Internal, and either way the target stays as it was.
std::expected<void, AppError> save_report(std::string_view bytes, const std::string& output_path) {
  auto file = ReplacingFile::create(output_path);
  if (!file) return std::unexpected(app_error_from_replace(file.error(), output_path));
  ExportOutput output(*file);
  while (!bytes.empty()) {
    // The report passes through in buffer-sized pieces; the flush after the loop writes what the
    // last piece left behind.
    const std::size_t piece = std::min(bytes.size(), kExportBufferBytes);
    output.text().append(bytes.substr(0, piece));
    bytes.remove_prefix(piece);
    if (auto written = output.flush_full(); !written) return std::unexpected(report_failure(written.error().display()));
  }
  if (auto flushed = output.flush(); !flushed) return std::unexpected(report_failure(flushed.error().display()));
  // The bytes must reach the disk before the new file takes the target's name; otherwise a crash
  // could leave that name on an incomplete report.
  if (auto synced = file->sync(); !synced) return std::unexpected(report_failure(synced.error().display()));
  if (auto committed = file->commit(); !committed) return std::unexpected(app_error_from_io(committed.error()));
  return {};
}

}  // namespace

std::vector<std::string> wrap_report_text(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t line_length = 0;
  for (const auto& [word, word_length] : report_words(text)) {
    // The joining blank counts too: a line of 84 takes a word of 5 to reach 90, but a word of 6
    // starts a new line.
    if (line_length > 0 && line_length + 1 + word_length <= kWrapWidth) {
      line += ' ';
      line += word;
      line_length += 1 + word_length;
      continue;
    }
    // The length test keeps an empty line from being pushed ahead of the first word. The
    // moved-from string is given new content at once by the assign.
    if (line_length > 0) lines.push_back(std::move(line));
    line.assign(word);
    line_length = word_length;
  }
  // Text without words leaves the length at 0 and so gives no lines at all.
  if (line_length > 0) lines.push_back(std::move(line));
  return lines;
}

void draw_report_footer(const ReportPage& page) {
  draw(page, page.fonts.regular, 8.0f, kMutedColor, kLeft, kFooterBaseline,
       "Generated in Korvel software, by " + std::string(build_settings::maker_web_address));
}

void start_new_report_page(ReportPage& page, float& y) {
  // The footer must come first, while the layer still names the page being left.
  draw_report_footer(page);
  page.layer = page.document.add_page(kPageWidth, kPageHeight, std::string(kLayerName));
  y = kTop;
}

std::expected<void, AppError> render_qc_report_pdf(const QcResult& result, std::string_view generated_at,
                                                   const std::string& output_path) {
  PdfDocument document(std::string(kTitle), kPageWidth, kPageHeight, std::string(kLayerName));
  auto fonts = register_fonts(document);
  if (!fonts) return std::unexpected(report_failure(fonts.error()));
  // The struct refers to the document, so both live in this function until the last page is drawn.
  ReportPage page{document, *fonts, document.first_layer()};
  float y = draw_report_head(page, result, generated_at);
  const std::string* last_group = nullptr;
  for (const QcCheck& check : result.checks) draw_check(page, y, check, last_group);
  // A page break draws the footer of the page it leaves; the last page is never left that way and
  // gets its footer here.
  draw_report_footer(page);

  auto bytes = document.save_to_bytes();
  if (!bytes) return std::unexpected(report_failure(bytes.error()));
  return save_report(*bytes, output_path);
}

namespace {

// On the command thread: the report holds no lock while it is written, and
// a long result must not hold up the window. The state only names the open
// project, whose files the report must not replace.
Reply qc_export_pdf_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto result = read_arg<QcResult>(call, "result");
  if (!result) return std::move(result.error());
  auto generated_at = read_arg<std::string>(call, "generatedAt");
  if (!generated_at) return std::move(generated_at.error());
  auto output_path = read_arg<std::string>(call, "outputPath");
  if (!output_path) return std::move(output_path.error());
  // Checked before rendering, so a refused path costs no layout and the file is not touched.
  if (auto refused = refuse_open_project_file(**state, *output_path); !refused) return app_error_reply(refused.error());
  return result_reply(render_qc_report_pdf(*result, *generated_at, *output_path));
}

}  // namespace

std::vector<CommandRow> qc_report_command_rows() {
  return {{"qc_export_pdf", CommandMode::Queued, &qc_export_pdf_command}};
}

}  // namespace korv
