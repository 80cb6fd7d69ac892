#pragma once

// qc_export_pdf: one sensor quality-control result laid out on A4 pages as a
// text-only PDF. It reads nothing but its arguments and changes no state;
// the chosen file is replaced only by a whole report.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/bus.hpp"
#include "app/commands/export/pdf_writer.hpp"
#include "core/app_error.hpp"
#include "core/qc_result.hpp"

namespace korv {

struct ReportFonts {
  PdfFontRef regular, bold, oblique;
};

// Where the report is being drawn: the document, its fonts and the page
// that receives the text.
struct ReportPage {
  PdfDocument& document;
  ReportFonts fonts;
  PdfLayerRef layer;
};

// Words split at runs of Unicode white space, joined by single blanks into
// lines of at most 90 scalar values; a longer word stands alone, unbroken.
std::vector<std::string> wrap_report_text(std::string_view text);

// The maker line at the foot of `page`.
void draw_report_footer(const ReportPage& page);

// Footer on the page being left, a fresh A4 page, and the cursor at its top.
void start_new_report_page(ReportPage& page, float& y);

std::expected<void, AppError> render_qc_report_pdf(const QcResult& result,
                                                   std::string_view generated_at,
                                                   const std::string& output_path);

// qc_export_pdf.
std::vector<CommandRow> qc_report_command_rows();

}  // namespace korv
