/*
 * Reads CSV records one at a time from a file through a fixed buffer that fill() compacts and tops
 * up. read_record() skips blank lines, then tries a fast scan that leaves the fields in the buffer
 * and only notes their offsets. Quotes, longer separators and records without a line break in the
 * buffer go to a slower path that copies field bytes into the record. Both paths share the
 * position, line count and record start, which also serve the length limit and error texts. A
 * record from the fast path is good only until the next read.
 */
#include "ingest/csv_reader.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/utf8.hpp"

namespace korv {
namespace {

// Reads of 64 KiB; a few bytes more let a multi-byte separator
// be looked at whole.
constexpr std::size_t kReadChunk = 65536;
constexpr std::size_t kSlack = 8;
// Records are scanned in blocks of 16 bytes, which may reach past the data.
constexpr std::size_t kBlock = 16;
// Blocks start below this limit, and the buffer is one block longer, so a 16-byte load at the last
// data byte stays inside the allocation.
constexpr std::size_t kCapacity = kReadChunk + kSlack;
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
  // Tries one to four bytes at each position until they form a valid character. For "a", a
  // two-byte character and then 0xFF, it moves from 0 to 1 to 3 and returns 3.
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

// Where a block of 16 bytes holds a stop byte (separator, CR, LF) and where
// a byte at or above 0x80, one bit per byte.
struct BlockMasks {
  std::uint32_t stops;
  std::uint32_t high;
};

#if defined(__SSE2__)
// The comparisons fill matching bytes with ones and movemask gathers each byte's top bit. Taken
// from the block itself, those bits mark bytes from 0x80 up.
BlockMasks scan_block(const char* bytes, char separator) {
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  const __m128i stops = _mm_or_si128(
      _mm_cmpeq_epi8(block, _mm_set1_epi8(separator)),
      _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('\n')),
                   _mm_cmpeq_epi8(block, _mm_set1_epi8('\r'))));
  return {static_cast<std::uint32_t>(_mm_movemask_epi8(stops)),
          static_cast<std::uint32_t>(_mm_movemask_epi8(block))};
}
#else
BlockMasks scan_block(const char* bytes, char separator) {
  BlockMasks masks{0, 0};
  for (std::size_t i = 0; i < kBlock; ++i) {
    const char c = bytes[i];
    if (c == separator || c == '\n' || c == '\r') masks.stops |= 1u << i;
    if (static_cast<unsigned char>(c) >= 0x80) masks.high |= 1u << i;
  }
  return masks;
}
#endif

}  // namespace

// Fields are joined as they are, without quoting, so glue inside a field cannot be told apart
// afterwards.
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
    : file_(std::move(file)), separator_(std::move(separator)), buffer_(kCapacity + kBlock) {
  // The default must be set before front() is used below. Only the first separator byte is a stop;
  // at_separator() compares the whole of a longer one.
  if (separator_.empty()) separator_ = ",";
  stops_[static_cast<unsigned char>('\r')] = true;
  stops_[static_cast<unsigned char>('\n')] = true;
  stops_[static_cast<unsigned char>(separator_.front())] = true;
}

// Makes at least wanted bytes available at pos_, or returns false at the end of the file with the
// shorter rest still readable. It may move the data, so views into the buffer and offsets taken
// earlier no longer hold.
std::expected<bool, CsvReadError> CsvReader::fill(std::size_t wanted) {
  while (end_ - pos_ < wanted) {
    if (at_eof_) return false;
    if (auto checked = check_length(); !checked) return std::unexpected(checked.error());
    if (pos_ > 0) {
      // Kept so that a CR LF split by the move still counts as one line break.
      byte_before_buffer_ = buffer_[pos_ - 1];
      std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
      // With pos_ 65000 and end_ 65536, 536 bytes move to the front and the offset grows by 65000,
      // so buffer_offset_ + pos_ still names the same file byte.
      buffer_offset_ += pos_;
      end_ -= pos_;
      pos_ = 0;
    }
    const std::size_t room = std::min(kReadChunk, kCapacity - end_);
    auto got = file_.read(std::span<char>(buffer_.data() + end_, room));
    if (!got) return std::unexpected(CsvReadError{got.error().display()});
    if (*got == 0) at_eof_ = true;
    end_ += *got;
  }
  return true;
}

std::expected<void, CsvReadError> CsvReader::check_length() const {
  // Checked before each refill as well as after the record, so an unclosed quote cannot collect
  // the rest of a large file in memory.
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
    // Set before fill(), whose length check counts from here; a long run of blank lines is thus
    // never taken for one long record. The LF left over from a CR LF record end is also skipped
    // here.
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
    // Only the first separator byte matched, so it is data: with separator "||", the text a|b||c
    // gives "a|b" and "c".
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
    if (!*more) {
      // The file ended inside the quotes; what was read is kept as the last field and the record
      // is marked.
      record.unterminated_quote_ = true;
      return FieldEnd::Record;
    }
    const char byte = buffer_[pos_];
    // The scan stopped at the buffer's end: go on in the refilled buffer.
    if (byte != '"' && byte != '\r' && byte != '\n') continue;
    if (byte == '\r' || byte == '\n') {
      record.bytes_.push_back(byte);
      take_line_break(byte);
      continue;
    }
    ++pos_;  // the quote
    auto after = fill(1);
    if (!after) return std::unexpected(after.error());
    if (!*after) return FieldEnd::Record;
    // A doubled quote stands for one quote. After a closing quote, text up to the separator is
    // added to the same field, so "ab"cd gives abcd.
    if (buffer_[pos_] != '"') return read_unquoted(record);
    record.bytes_.push_back('"');
    ++pos_;
  }
}

// Moves pos_ only when it returns Read; otherwise the record can be read again from its start.
// Offsets count from that start: a,bc and a line break give {0, 1} and {2, 4}.
CsvReader::Plain CsvReader::read_plain_record(CsvRecord& record, bool& ascii) {
  if (separator_.size() != 1) return Plain::General;
  const char separator = separator_.front();
  const char* data = buffer_.data();
  const std::size_t start = pos_;
  if (start < end_ && data[start] == '"') return Plain::General;
  std::uint32_t high = 0;
  std::uint32_t field_start = 0;
  for (std::size_t block = start; block < end_; block += kBlock) {
    BlockMasks masks = scan_block(data + block, separator);
    const std::size_t valid = std::min(kBlock, end_ - block);
    if (valid < kBlock) {
      // Drops bits for stale bytes beyond the data: with 5 valid bytes the mask is 31.
      masks.stops &= (1u << valid) - 1;
      masks.high &= (1u << valid) - 1;
    }
    for (std::uint32_t stops = masks.stops; stops != 0; stops &= stops - 1) {
      const int bit = std::countr_zero(stops);
      const std::size_t stop = block + static_cast<std::size_t>(bit);
      const auto field_end = static_cast<std::uint32_t>(stop - start);
      record.fields_.push_back({field_start, field_end});
      if (data[stop] != separator) {
        // Bytes after the line break belong to the next record, so only the bits below the stop
        // count.
        ascii = (high | (masks.high & ((1u << bit) - 1))) == 0;
        record.view_ = data + start;
        pos_ = stop;
        take_line_break(data[stop]);
        return Plain::Read;
      }
      field_start = field_end + 1;
      // If the separator is the last byte held, a following quote goes unseen, but the record then
      // has no line break in the buffer and ends as PastBuffer.
      if (stop + 1 < end_ && data[stop + 1] == '"') {
        record.fields_.clear();
        return Plain::General;
      }
    }
    high |= masks.high;
  }
  // The record runs past the buffer: refilled, it may lie whole in it.
  record.fields_.clear();
  return Plain::PastBuffer;
}

std::expected<void, CsvReadError> CsvReader::read_general_record(CsvRecord& record) {
  while (true) {
    auto more = fill(1);
    if (!more) return std::unexpected(more.error());
    // At the end of the file this still reads one empty field, so a final "a," gives two fields.
    const bool quoted = *more && buffer_[pos_] == '"';
    if (quoted) ++pos_;
    auto end = quoted ? read_quoted(record) : read_unquoted(record);
    if (!end) return std::unexpected(end.error());
    record.end_field();
    if (*end == FieldEnd::Record) return {};
  }
}

std::expected<void, CsvReadError> CsvReader::check_utf8(const CsvRecord& record,
                                                        bool ascii) const {
  if (ascii) return {};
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
  // Noted before reading, because quoted line breaks move line_ on.
  record.line_ = line_;
  record.byte_offset_ = record_start_;
  bool ascii = false;
  Plain plain = read_plain_record(record, ascii);
  // Asking for one byte more than is held forces a refill, which moves the record to the front. It
  // is tried only when less than half a chunk is held, so there is room to read; longer records go
  // to the general path.
  if (plain == Plain::PastBuffer && !at_eof_ && end_ - pos_ < kReadChunk / 2) {
    auto more = fill(end_ - pos_ + 1);
    if (!more) return std::unexpected(more.error());
    plain = read_plain_record(record, ascii);
  }
  if (plain != Plain::Read) {
    if (auto read = read_general_record(record); !read) return std::unexpected(read.error());
    ascii = is_ascii(record.bytes_);
  }
  if (auto checked = check_length(); !checked) return std::unexpected(checked.error());
  if (auto valid = check_utf8(record, ascii); !valid) return std::unexpected(valid.error());
  return true;
}

}  // namespace korv
