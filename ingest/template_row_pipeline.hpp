#pragma once

// Reads a template CSV a few batches ahead, as a parallel:: task beside the
// writing, and encodes the sensor rows' extras there, so that the writing
// thread only binds and steps. Rows come out in file order, one at a time, exactly as
// next_template_row gives them; a reader error stands in the place of the
// row it stopped at, and nothing is read after it.
//
//   TemplateRowPipeline rows(reader);
//   for (auto row = rows.next(); row && *row; row = rows.next())
//     sink.push_encoded_row((*row)->row, (*row)->extras);

#include <expected>
#include <memory>

#include "ingest/errors/ingest_error.hpp"
#include "ingest/template_csv_reader.hpp"
#include "storage/extras_codec.hpp"
#include "storage/layer_row.hpp"

namespace korv {

struct PipedRow {
  LayerRow row;
  // Only meaningful for a sensor row that has extras.
  EncodedExtras extras;
};

class TemplateRowPipeline {
 public:
  // Starts reading at once where a helper is free; `reader` must outlive
  // the pipeline.
  explicit TemplateRowPipeline(TemplateCsvReader& reader);
  // Stops the reading (after its current record) and waits for it.
  ~TemplateRowPipeline();
  TemplateRowPipeline(const TemplateRowPipeline&) = delete;
  TemplateRowPipeline& operator=(const TemplateRowPipeline&) = delete;

  // The next row, valid until the next call; nullptr at the end of the
  // file. After an error or the end every call answers the end.
  std::expected<const PipedRow*, IngestError> next();

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace korv
