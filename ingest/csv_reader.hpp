#pragma once

// The one CSV tokenizer of the ingest: the template reader and the header
// commands both read records through it.
//
// Dialect: quote '"' (two quotes inside a quoted field stand for one, text
// after a closing quote belongs to the field), no escape character, no
// comments; records end at CR, LF or CR LF; empty lines are no records;
// records may have any number of fields; a UTF-8 byte-order mark at the very
// start is skipped; every record must be valid UTF-8. The separator is one
// character, matched as its whole UTF-8 sequence outside quotes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/input_file.hpp"

namespace korv {

// One record may hold at most this many bytes, quoted line breaks included,
// so an unterminated quote or a file without line ends cannot exhaust memory.
inline constexpr std::size_t kMaxCsvRecordBytes = 16777216;

// One record: its fields without quotes, unvalidated until the reader hands
// it out. A record read by a CsvReader is valid until that reader's next read:
// a record without quotes is a view into the reader's buffer.
class CsvRecord {
 public:
  std::size_t size() const { return fields_.size(); }
  // The empty text beyond the last field.
  std::string_view field(std::size_t index) const {
    if (index >= fields_.size()) return {};
    const char* base = view_ != nullptr ? view_ : bytes_.data();
    return {base + fields_[index].begin, fields_[index].end - fields_[index].begin};
  }
  // Zero-based among the records read, the header being record 0.
  std::uint64_t index() const { return index_; }
  // Physical line (1-based) and byte offset at which the record starts.
  std::uint64_t line() const { return line_; }
  std::uint64_t byte_offset() const { return byte_offset_; }

  // The fields joined by `glue`, into `out` (cleared first).
  void join(std::string_view glue, std::string& out) const;
  // The file ended inside a quoted field of this record, which then holds
  // every line after the opening quote. Readers of whole files refuse it;
  // a look at a file's first lines may take it as it is.
  bool unterminated_quote() const { return unterminated_quote_; }

 private:
  friend class CsvReader;
  // Offsets into the record's bytes; a record holds at most a little more
  // than kMaxCsvRecordBytes.
  struct Span {
    std::uint32_t begin;
    std::uint32_t end;
  };
  void clear() {
    bytes_.clear();
    fields_.clear();
    view_ = nullptr;
    unterminated_quote_ = false;
  }
  void end_field() {
    const auto end = static_cast<std::uint32_t>(bytes_.size());
    fields_.push_back({fields_.empty() ? 0 : fields_.back().end, end});
  }

  std::string bytes_;
  std::vector<Span> fields_;
  // The reader's buffer when the fields lie there, else null (then bytes_).
  const char* view_ = nullptr;
  std::uint64_t index_ = 0;
  std::uint64_t line_ = 0;
  std::uint64_t byte_offset_ = 0;
  bool unterminated_quote_ = false;
};

// The tokenizer's own text: an I/O error, invalid UTF-8 or an overlong record.
struct CsvReadError {
  std::string message;
};

class CsvReader {
 public:
  // `separator` is the UTF-8 text of one character.
  CsvReader(InputFile file, std::string separator);

  // True with the next record in `record`, false at the end of the file.
  std::expected<bool, CsvReadError> read_record(CsvRecord& record);

 private:
  enum class FieldEnd { Separator, Record };

  // Makes at least `wanted` bytes available from pos_ unless the file ends;
  // false at the end with fewer.
  std::expected<bool, CsvReadError> fill(std::size_t wanted);
  std::expected<bool, CsvReadError> skip_empty_lines();
  enum class Plain { Read, General, PastBuffer };
  // The whole record as a view when it lies in the buffer without quotes;
  // nothing is taken otherwise. `ascii` tells whether its bytes are ASCII.
  Plain read_plain_record(CsvRecord& record, bool& ascii);
  std::expected<void, CsvReadError> read_general_record(CsvRecord& record);
  std::expected<FieldEnd, CsvReadError> read_unquoted(CsvRecord& record);
  std::expected<FieldEnd, CsvReadError> read_quoted(CsvRecord& record);
  std::expected<bool, CsvReadError> at_separator();
  void take_line_break(char byte);
  std::expected<void, CsvReadError> check_length() const;
  std::expected<void, CsvReadError> check_utf8(const CsvRecord& record, bool ascii) const;

  InputFile file_;
  std::string separator_;
  std::array<bool, 256> stops_{};
  // Room for reads and slack, then padding that block scans may look at.
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::uint64_t buffer_offset_ = 0;  // file offset of buffer_[0]
  char byte_before_buffer_ = 0;
  bool at_eof_ = false;
  bool started_ = false;
  std::uint64_t line_ = 1;
  std::uint64_t records_read_ = 0;
  std::uint64_t record_start_ = 0;
};

// "CSV parse error: record 2 (line 3, field: 1, byte: 40): invalid utf-8: ..."
std::string csv_utf8_error_text(const CsvRecord& record, std::size_t field, std::size_t valid_up_to);

}  // namespace korv
