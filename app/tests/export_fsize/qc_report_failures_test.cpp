// A QC report whose file cannot be written whole, each case in a process of
// its own: the lowered file-size limit makes the write fail for real, and
// the earlier file stays as it was, with no temporary beside it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "app/commands/export/export_output.hpp"
#include "app/commands/export/qc_report.hpp"
#include "app/tests/export_fsize/file_size_limit.hpp"
#include "app/tests/export_testing.hpp"
#include "app/tests/qc_report_testing.hpp"

namespace korv::testing {
namespace {

TEST(QcReportFailures, WriteFailsAndLeavesTheEarlierFile) {
  QcResult result = qc_fixture("mixed.json");
  // Digits that do not repeat, so the compressed file spans several blocks.
  std::uint32_t digits = 12345;
  for (int copy = 0; copy < 600; ++copy) {
    QcCheck check = qc_check("Wind", "Wind check " + std::to_string(copy), QcStatus::Warning);
    for (int at = 0; at < 40; ++at) {
      digits = digits * 1664525u + 1013904223u;
      check.observation += static_cast<char>('0' + (digits >> 24) % 10);
    }
    result.checks.push_back(std::move(check));
  }
  TempDir out_dir;
  const std::filesystem::path full = out_dir / "full.pdf";
  ASSERT_TRUE(render_qc_report_pdf(result, "now", full.string()));
  const auto size = std::filesystem::file_size(full);
  ASSERT_GT(size, 2 * kExportBufferBytes) << "the failure comes after a whole block";
  std::filesystem::remove(full);

  const std::filesystem::path earlier = out_dir / "earlier.pdf";
  for (const rlim_t limit : {rlim_t{100}, rlim_t{kExportBufferBytes + 100}}) {
    write_file(earlier, "what was there before\n");
    const auto before = folder_listing(out_dir.path());
    std::expected<void, AppError> outcome;
    {
      FileSizeLimit lowered(limit);
      outcome = render_qc_report_pdf(result, "now", earlier.string());
    }
    ASSERT_FALSE(outcome) << limit;
    EXPECT_EQ(outcome.error().serialize(),
              R"json({"kind":"Internal","message":"internal: QC PDF: File too large (os error 27)"})json")
        << limit;
    EXPECT_EQ(folder_listing(out_dir.path()), before) << limit;
  }
}

}  // namespace
}  // namespace korv::testing
