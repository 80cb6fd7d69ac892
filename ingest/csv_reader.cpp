#include "ingest/csv_reader.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/utf8.hpp"

namespace korv {
namespace {

// Reads of 64 KiB; a few bytes more let a multi-byte separator
// be looked at whole.
constexpr std::size_t kReadChunk = 65536;
constexpr std::size_t kSlack = 8;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

CsvReadError too_long_error() {
  return {"CSV record longer than " + std::to_string(kMaxCsvRecordBytes) + " bytes"};
}

bool is_ascii(std::string_view bytes) {
  unsigned char seen = 0;
  for (const char c : bytes) seen |= static_cast<unsigned char>(c);
  return seen < 0x80;
}

// Offset of the first byte that starts no valid sequence.
std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t length = 1;
    while (length <= 4 && pos + length <= bytes.size() &&
           !is_valid_utf8(bytes.substr(pos, length))) {
      ++length;
    }
    if (length > 4 || pos + length > bytes.size()) return pos;
    pos += length;
  }
  return pos;
}

}  // namespace

void CsvRecord::join(std::string_view glue, std::string& out) const {
  out.clear();
  for (std::size_t i = 0; i < size(); ++i) {
    if (i > 0) out += glue;
    out += field(i);
  }
}

std::string csv_utf8_error_text(const CsvRecord& record, std::size_t field,
                                std::size_t valid_up_to) {
  const std::string field_text = std::to_string(field);
  return "CSV parse error: record " + std::to_string(record.index()) + " (line " +
         std::to_string(record.line()) + ", field: " + field_text +
         ", byte: " + std::to_string(record.byte_offset()) +
         "): invalid utf-8: invalid UTF-8 in field " + field_text + " near byte index " +
         std::to_string(valid_up_to);
}

CsvReader::CsvReader(InputFile file, std::string separator)
    : file_(std::move(file)), separator_(std::move(separator)), buffer_(kReadChunk + kSlack) {
  if (separator_.empty()) separator_ = ",";
  stops_[static_cast<unsigned char>('\r')] = true;
  stops_[static_cast<unsigned char>('\n')] = true;
  stops_[static_cast<unsigned char>(separator_.front())] = true;
}

std::expected<bool, CsvReadError> CsvReader::fill(std::size_t wanted) {
  while (end_ - pos_ < wanted) {
    if (at_eof_) return false;
    if (auto checked = check_length(); !checked) return std::unexpected(checked.error());
    if (pos_ > 0) {
      byte_before_buffer_ = buffer_[pos_ - 1];
      std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
      buffer_offset_ += pos_;
      end_ -= pos_;
      pos_ = 0;
    }
    const std::size_t room = std::min(kReadChunk, buffer_.size() - end_);
    auto got = file_.read(std::span<char>(buffer_.data() + end_, room));
    if (!got) return std::unexpected(CsvReadError{got.error().display()});
    if (*got == 0) at_eof_ = true;
    end_ += *got;
  }
  return true;
}

std::expected<void, CsvReadError> CsvReader::check_length() const {
  if (buffer_offset_ + pos_ - record_start_ > kMaxCsvRecordBytes) {
    return std::unexpected(too_long_error());
  }
  return {};
}

// CR, LF and CR LF each end one physical line.
void CsvReader::take_line_break(char byte) {
  const char before = pos_ > 0 ? buffer_[pos_ - 1] : byte_before_buffer_;
  if (byte == '\r' || before != '\r') ++line_;
  ++pos_;
}

std::expected<bool, CsvReadError> CsvReader::skip_empty_lines() {
  while (true) {
    record_start_ = buffer_offset_ + pos_;
    auto more = fill(1);
    if (!more) return std::unexpected(more.error());
    if (!*more) return false;
    const char byte = buffer_[pos_];
    if (byte != '\r' && byte != '\n') return true;
    take_line_break(byte);
  }
}

std::expected<bool, CsvReadError> CsvReader::at_separator() {
  if (separator_.size() == 1) return true;
  auto whole = fill(separator_.size());
  if (!whole) return std::unexpected(whole.error());
  return *whole && std::memcmp(buffer_.data() + pos_, separator_.data(), separator_.size()) == 0;
}

std::expected<CsvReader::FieldEnd, CsvReadError> CsvReader::read_unquoted(CsvRecord& record) {
  while (true) {
    const char* data = buffer_.data();
    std::size_t scan = pos_;
    while (scan < end_ && !stops_[static_cast<unsigned char>(data[scan])]) ++scan;
    record.bytes_.append(data + pos_, scan - pos_);
    pos_ = scan;
    if (pos_ == end_) {
      auto more = fill(1);
      if (!more) return std::unexpected(more.error());
      if (!*more) return FieldEnd::Record;
      continue;
    }
    const char byte = data[pos_];
    if (byte == '\r' || byte == '\n') {
      take_line_break(byte);
      return FieldEnd::Record;
    }
    if (separator_.size() == 1) {
      ++pos_;
      return FieldEnd::Separator;
    }
    auto separator = at_separator();
    if (!separator) return std::unexpected(separator.error());
    if (*separator) {
      pos_ += separator_.size();
      return FieldEnd::Separator;
    }
    record.bytes_.push_back(buffer_[pos_]);
    ++pos_;
  }
}

std::expected<CsvReader::FieldEnd, CsvReadError> CsvReader::read_quoted(CsvRecord& record) {
  while (true) {
    const char* data = buffer_.data();
    std::size_t scan = pos_;
    while (scan < end_ && data[scan] != '"' && data[scan] != '\r' && data[scan] != '\n') ++scan;
    record.bytes_.append(data + pos_, scan - pos_);
    pos_ = scan;
    auto more = fill(1);
    if (!more) return std::unexpected(more.error());
    if (!*more) return FieldEnd::Record;  // an unterminated quote ends with the file
    const char byte = buffer_[pos_];
    if (byte == '\r' || byte == '\n') {
      record.bytes_.push_back(byte);
      take_line_break(byte);
      continue;
    }
    ++pos_;  // the quote
    auto after = fill(1);
    if (!after) return std::unexpected(after.error());
    if (!*after) return FieldEnd::Record;
    if (buffer_[pos_] != '"') return read_unquoted(record);
    record.bytes_.push_back('"');
    ++pos_;
  }
}

bool CsvReader::read_plain_record(CsvRecord& record) {
  if (separator_.size() != 1) return false;
  const char separator = separator_.front();
  const char* data = buffer_.data();
  std::size_t field_start = pos_;
  if (field_start < end_ && data[field_start] == '"') return false;
  for (std::size_t scan = pos_; scan < end_; ++scan) {
    const char byte = data[scan];
    if (!stops_[static_cast<unsigned char>(byte)]) continue;
    record.bytes_.append(data + field_start, scan - field_start);
    record.end_field();
    if (byte != separator) {
      pos_ = scan;
      take_line_break(byte);
      return true;
    }
    field_start = scan + 1;
    if (field_start < end_ && data[field_start] == '"') break;
  }
  // A quote, or the record runs past the buffer: the general path again.
  record.clear();
  return false;
}

std::expected<void, CsvReadError> CsvReader::check_utf8(const CsvRecord& record) const {
  if (is_ascii(record.bytes_)) return {};
  for (std::size_t field = 0; field < record.size(); ++field) {
    const std::string_view text = record.field(field);
    if (!is_valid_utf8(text)) {
      return std::unexpected(
          CsvReadError{csv_utf8_error_text(record, field, valid_utf8_prefix(text))});
    }
  }
  return {};
}

std::expected<bool, CsvReadError> CsvReader::read_record(CsvRecord& record) {
  record.clear();
  if (!started_) {
    started_ = true;
    auto head = fill(kBom.size());
    if (!head) return std::unexpected(head.error());
    if (*head && std::string_view(buffer_.data(), kBom.size()) == kBom) pos_ += kBom.size();
  }
  auto any = skip_empty_lines();
  if (!any || !*any) return any;
  record.index_ = records_read_++;
  record.line_ = line_;
  record.byte_offset_ = record_start_;
  const bool plain = read_plain_record(record);
  while (!plain) {
    auto more = fill(1);
    if (!more) return std::unexpected(more.error());
    const bool quoted = *more && buffer_[pos_] == '"';
    if (quoted) ++pos_;
    auto end = quoted ? read_quoted(record) : read_unquoted(record);
    if (!end) return std::unexpected(end.error());
    record.end_field();
    if (*end == FieldEnd::Record) break;
  }
  if (auto checked = check_length(); !checked) return std::unexpected(checked.error());
  if (auto valid = check_utf8(record); !valid) return std::unexpected(valid.error());
  return true;
}

}  // namespace korv
