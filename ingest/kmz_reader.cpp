/*
 * Finds the KML member of a ZIP archive and returns its inflated text. The archive is read in two
 * ways: ArchiveFile parses the central directory for order, flags, sizes and offsets, while
 * MemberCursor drives libarchive, which supplies the member names and the general decoding.
 * local_ranks joins the two views by turning a directory index into libarchive's position.
 * choose_member then picks an entry, and read_chosen tries the bzip2 fast path before it lets
 * libarchive inflate the member. The directory entries must outlive the chosen member, which
 * points into them.
 */
#include "ingest/kmz_reader.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <numeric>
#include <optional>
#include <string_view>
#include <vector>

#include "core/utf8.hpp"
#include "core/huge_pages.hpp"
#include "ingest/kmz_bzip2.hpp"
#include "ingest/utf8_text.hpp"

namespace korv {
namespace {

// --- The central directory, walked in its own order ---

struct DirectoryEntry {
  std::string raw_name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_offset = 0;
  // Records that a 32-bit field was all ones in the directory header. Once the ZIP64 values have
  // been put in place, the sizes and the offset no longer show this.
  bool uses_zip64 = false;
};

// Signatures are written as little_endian returns them, so their bytes stand in the file in
// reverse: 0x06054b50 is stored as 50 4b 05 06.
constexpr std::uint32_t kEndOfDirectory = 0x06054b50;
constexpr std::uint32_t kZip64EndLocator = 0x07064b50;
constexpr std::uint32_t kZip64End = 0x06064b50;
constexpr std::uint32_t kDirectoryHeader = 0x02014b50;
constexpr std::size_t kEndOfDirectorySize = 22;
constexpr std::size_t kDirectoryHeaderSize = 46;
constexpr std::size_t kMaxCommentSize = 0xFFFF;

// Starts at the highest byte and shifts down to the lowest, so the bytes 34 12 with width 2 give
// 0x1234. The caller must have checked that at + width lies within bytes, and width may be at most
// 8.
std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

class ArchiveFile {
 public:
  explicit ArchiveFile(const std::filesystem::path& path) : stream_(path, std::ios::binary) {
    if (stream_) {
      stream_.seekg(0, std::ios::end);
      size_ = static_cast<std::uint64_t>(stream_.tellg());
    }
  }
  bool is_open() const { return static_cast<bool>(stream_); }
  std::uint64_t size() const { return size_; }

  std::optional<std::string> read_at(std::uint64_t offset, std::uint64_t length) {
    // Comparing length with size_ - offset avoids the sum offset + length, which could wrap around
    // for 64-bit values taken from the archive. The check also comes before the allocation, so a
    // length beyond the file is refused without reserving memory for it.
    if (offset > size_ || length > size_ - offset) return std::nullopt;
    std::string bytes(length, '\0');
    if (!read_into(offset, bytes.data(), length)) return std::nullopt;
    return bytes;
  }

  bool read_into(std::uint64_t offset, char* out, std::uint64_t length) {
    if (offset > size_ || length > size_ - offset) return false;
    // A read that failed earlier leaves its error bits set, and the stream would refuse all
    // further reads until they are cleared.
    stream_.clear();
    stream_.seekg(static_cast<std::streamoff>(offset));
    return static_cast<bool>(stream_.read(out, static_cast<std::streamsize>(length)));
  }

 private:
  std::ifstream stream_;
  std::uint64_t size_ = 0;
};

struct DirectoryPlace {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

std::expected<DirectoryPlace, std::string> zip64_place(ArchiveFile& file, std::uint64_t eocd_offset) {
  // The locator occupies the 20 bytes directly before the end record: with eocd_offset 1000 it is
  // read from 980. Its bytes 8 to 15 give the position of the ZIP64 end record, whose three 64-bit
  // values then replace all three of the short record's.
  if (eocd_offset < 20) return std::unexpected(std::string("Could not find ZIP64 EOCD locator"));
  auto locator = file.read_at(eocd_offset - 20, 20);
  if (!locator || little_endian(*locator, 0, 4) != kZip64EndLocator) {
    return std::unexpected(std::string("Could not find ZIP64 EOCD locator"));
  }
  auto record = file.read_at(little_endian(*locator, 8, 8), 56);
  if (!record || little_endian(*record, 0, 4) != kZip64End) {
    return std::unexpected(std::string("Could not find ZIP64 EOCD"));
  }
  return DirectoryPlace{little_endian(*record, 32, 8), little_endian(*record, 40, 8),
                        little_endian(*record, 48, 8)};
}

std::expected<DirectoryPlace, std::string> find_directory(ArchiveFile& file) {
  std::uint64_t tail_size = std::min<std::uint64_t>(file.size(), kEndOfDirectorySize + kMaxCommentSize);
  auto tail = file.read_at(file.size() - tail_size, tail_size);
  if (!tail || tail->size() < kEndOfDirectorySize) return std::unexpected(std::string("Could not find EOCD"));
  // Searches backwards for the last signature in the tail. The start is one too high because the
  // condition decrements before the body runs: a tail of exactly 22 bytes starts at 1 and tests
  // position 0. The tail is at most 22 + 65535 = 65557 bytes, enough for the longest comment.
  for (std::size_t at = tail->size() - kEndOfDirectorySize + 1; at-- > 0;) {
    if (little_endian(*tail, at, 4) != kEndOfDirectory) continue;
    DirectoryPlace place{little_endian(*tail, at + 10, 2), little_endian(*tail, at + 12, 4),
                         little_endian(*tail, at + 16, 4)};
    if (place.entries == 0xFFFF || place.size == 0xFFFFFFFF || place.offset == 0xFFFFFFFF) {
      // The position within the tail is turned back into a file offset: with a file of 100000
      // bytes and a tail of 65557, the tail starts at 34443, so at = 10 becomes 34453.
      return zip64_place(file, file.size() - tail_size + at);
    }
    return place;
  }
  return std::unexpected(std::string("Could not find EOCD"));
}

// The ZIP64 extra field replaces, in this order, each 32-bit value that is all ones.
void apply_zip64_extra(std::string_view extra, DirectoryEntry& entry) {
  const bool compressed_is_max = entry.compressed_size == 0xFFFFFFFF;
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    auto id = little_endian(extra, at, 2);
    auto length = little_endian(extra, at + 2, 2);
    if (at + 4 + length > extra.size()) return;
    if (id == 0x0001) {
      std::size_t field = at + 4;
      auto take = [&](std::uint64_t& value) {
        // A value that is not all ones has no slot in the field and must not advance the cursor.
        // With the uncompressed size and the offset all ones and a compressed size of 500, the
        // first 8 bytes go to the size and the next 8 to the offset. When the field is too short,
        // the value stays all ones.
        if (value != 0xFFFFFFFF || field + 8 > at + 4 + length) return;
        value = little_endian(extra, field, 8);
        field += 8;
      };
      take(entry.uncompressed_size);
      if (compressed_is_max) take(entry.compressed_size);
      take(entry.local_offset);
      return;
    }
    at += 4 + length;
  }
}

// Walks the headers one after another from the place that find_directory gives. The loop runs by
// the claimed number of entries, but each header must fit in the bytes read and carry its
// signature, so a count that is too high ends in an error. One bad header fails the whole
// directory.
std::expected<std::vector<DirectoryEntry>, std::string> read_directory(ArchiveFile& file) {
  auto place = find_directory(file);
  if (!place) return std::unexpected(std::move(place.error()));
  auto bytes = file.read_at(place->offset, place->size);
  if (!bytes) return std::unexpected(std::string("central directory lies outside the file"));
  std::vector<DirectoryEntry> entries;
  std::size_t at = 0;
  for (std::uint64_t index = 0; index < place->entries; ++index) {
    if (at + kDirectoryHeaderSize > bytes->size() || little_endian(*bytes, at, 4) != kDirectoryHeader) {
      return std::unexpected(std::string("Invalid central directory signature"));
    }
    auto name_length = little_endian(*bytes, at + 28, 2);
    auto extra_length = little_endian(*bytes, at + 30, 2);
    auto comment_length = little_endian(*bytes, at + 32, 2);
    // The three variable parts follow the fixed 46 bytes, so a header with a 7-byte name, a
    // 28-byte extra field and no comment is 81 bytes long.
    std::size_t next = at + kDirectoryHeaderSize + name_length + extra_length + comment_length;
    if (next > bytes->size()) return std::unexpected(std::string("Truncated central directory"));
    DirectoryEntry entry;
    entry.flags = static_cast<std::uint16_t>(little_endian(*bytes, at + 8, 2));
    entry.method = static_cast<std::uint16_t>(little_endian(*bytes, at + 10, 2));
    entry.crc32 = static_cast<std::uint32_t>(little_endian(*bytes, at + 16, 4));
    entry.compressed_size = little_endian(*bytes, at + 20, 4);
    entry.uncompressed_size = little_endian(*bytes, at + 24, 4);
    entry.local_offset = little_endian(*bytes, at + 42, 4);
    // This must be worked out before apply_zip64_extra, which overwrites the all-ones values it
    // looks for.
    entry.uses_zip64 = entry.compressed_size == 0xFFFFFFFF || entry.uncompressed_size == 0xFFFFFFFF ||
                       entry.local_offset == 0xFFFFFFFF;
    entry.raw_name = bytes->substr(at + kDirectoryHeaderSize, name_length);
    apply_zip64_extra(std::string_view(*bytes).substr(at + kDirectoryHeaderSize + name_length, extra_length),
                      entry);
    entries.push_back(std::move(entry));
    at = next;
  }
  return entries;
}

// --- libarchive, which reads members in local-header order ---

IngestError kml_error(std::string message) { return {IngestError::Kml{std::move(message)}}; }

IngestError invalid_archive(std::string_view detail) {
  return kml_error("invalid Zip archive: " + std::string(detail));
}

std::string archive_text(archive* reader) {
  const char* text = archive_error_string(reader);
  // libarchive returns null when it has recorded no error, and a std::string must not be built
  // from null.
  return text ? text : "unknown error";
}

IngestError header_error(archive* reader) {
  std::string text = archive_text(reader);
  // libarchive's message for a file it does not take for an archive is replaced by the text that
  // find_directory uses, so that both stages report this case alike.
  if (text.find("Unrecognized archive format") != std::string::npos) {
    return invalid_archive("Could not find EOCD");
  }
  return invalid_archive(text);
}

// Names are converted through the thread's locale; a UTF-8 one makes
// CP437 and flagged UTF-8 names both come out as UTF-8.
class Utf8LocaleScope {
 public:
  Utf8LocaleScope() : locale_(newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (locale_) previous_ = uselocale(locale_);
  }
  ~Utf8LocaleScope() {
    if (!locale_) return;
    // The thread must get its former locale back first, because freeing a locale that is still in
    // use is undefined. uselocale acts on the calling thread alone, so the scope has to end on the
    // thread that began it.
    uselocale(previous_);
    freelocale(locale_);
  }
  Utf8LocaleScope(const Utf8LocaleScope&) = delete;
  Utf8LocaleScope& operator=(const Utf8LocaleScope&) = delete;

 private:
  locale_t locale_;
  locale_t previous_ = static_cast<locale_t>(0);
};

struct ArchiveCloser {
  void operator()(archive* reader) const { archive_read_free(reader); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveCloser>;

// A reader positioned before the member of local-header rank 0.
class MemberCursor {
 public:
  static std::expected<MemberCursor, IngestError> open(const std::filesystem::path& path) {
    ArchiveReader reader(archive_read_new());
    if (!reader) return std::unexpected(invalid_archive("out of memory"));
    archive_read_support_format_zip_seekable(reader.get());
    archive_read_support_filter_none(reader.get());
    // libarchive's failure codes are negative and lie below ARCHIVE_WARN, so a mere warning about
    // the option is tolerated, whereas opening the file must succeed outright.
    if (archive_read_set_format_option(reader.get(), "zip", "hdrcharset", "CP437") < ARCHIVE_WARN ||
        archive_read_open_filename(reader.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
      return std::unexpected(header_error(reader.get()));
    }
    return MemberCursor(std::move(reader));
  }

  // Moves to the member of that local-header rank; false past the last.
  std::expected<bool, IngestError> seek(std::size_t rank) {
    // next_rank_ counts the headers read so far. After three headers, seek(4) reads two more,
    // while seek(1) returns true at once without moving back: the name of rank 1 is still known,
    // but its data can no longer be read from this cursor.
    while (next_rank_ <= rank) {
      archive_entry* entry = nullptr;
      int status = archive_read_next_header(reader_.get(), &entry);
      if (status == ARCHIVE_EOF) return false;
      if (status < ARCHIVE_WARN) return std::unexpected(header_error(reader_.get()));
      const char* name = archive_entry_pathname_utf8(entry);
      // The name is copied because libarchive reuses the entry for the next header. A name it
      // cannot convert is stored as nullopt, which keeps names_ in step with the ranks.
      names_.push_back(name ? std::optional<std::string>(name) : std::nullopt);
      ++next_rank_;
    }
    return true;
  }

  const std::optional<std::string>& name(std::size_t rank) const { return names_[rank]; }
  std::size_t ranks_read() const { return next_rank_; }
  archive* reader() { return reader_.get(); }

 private:
  explicit MemberCursor(ArchiveReader reader) : reader_(std::move(reader)) {}

  ArchiveReader reader_;
  std::size_t next_rank_ = 0;
  std::vector<std::optional<std::string>> names_;
};

bool is_supported_method(std::uint16_t method) {
  return method == 0 || method == 8 || method == 12 || method == 93;
}

// For each directory index, its rank among the members by local-header offset.
std::vector<std::size_t> local_ranks(const std::vector<DirectoryEntry>& entries) {
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].local_offset < entries[b].local_offset;
  });
  std::vector<std::size_t> ranks(entries.size());
  // Inverts the sorted order. Offsets 900, 0 and 400 sort to the indexes 1, 2, 0, which gives the
  // ranks 2, 0, 1: the first directory entry is the third member that libarchive delivers. Equal
  // offsets keep their directory order because the sort is stable.
  for (std::size_t rank = 0; rank < order.size(); ++rank) ranks[order[rank]] = rank;
  return ranks;
}

struct ChosenMember {
  std::size_t rank = 0;
  std::string name;
  std::uint64_t declared_size = 0;
  // Points into the vector of directory entries, which must neither be changed nor destroyed while
  // the member is in use.
  const DirectoryEntry* entry = nullptr;
};

std::string member_name(MemberCursor& cursor, std::size_t rank, const DirectoryEntry& entry) {
  const auto& name = cursor.name(rank);
  // When libarchive could not convert the name, the raw directory bytes are used instead, so the
  // entry can still be tested and named in errors.
  return name ? *name : utf8_lossy(entry.raw_name);
}

// Members in archive order, each opened (its encryption and method
// checked) before its name is tested, so that an unreadable member ahead of
// the document fails the import rather than being passed over; the first
// ".kml" name wins.
std::expected<std::optional<ChosenMember>, IngestError> choose_member(
    MemberCursor& cursor, const std::vector<DirectoryEntry>& entries) {
  auto ranks = local_ranks(entries);
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const auto& entry = entries[index];
    // The cursor may run ahead of the entry under test. With ranks 2, 0, 1 the first step reads
    // three headers and the next two are answered from stored names, so a match there leaves the
    // cursor past its data; read_chosen deals with that.
    auto found = cursor.seek(ranks[index]);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(invalid_archive("central directory does not match the members"));
    if (entry.flags & 0x0001) {
      return std::unexpected(kml_error("unsupported Zip archive: Password required to decrypt file"));
    }
    if (!is_supported_method(entry.method)) {
      return std::unexpected(kml_error("unsupported Zip archive: Compression method not supported"));
    }
    std::string name = member_name(cursor, ranks[index], entry);
    if (entry.raw_name.ends_with('/') || !is_kml_member_name(name)) continue;
    return ChosenMember{ranks[index], std::move(name), entry.uncompressed_size, &entry};
  }
  return std::optional<ChosenMember>();
}

IngestError member_cap_error(const std::string& name, std::uint64_t cap) {
  return kml_error("KMZ member '" + name + "' inflates to more than " + std::to_string(cap) + " bytes");
}

IngestError archive_read_error(archive* reader) {
  return {IngestError::Io{"Other", 0, archive_text(reader)}};
}

// Inflates the member the cursor stands on, never holding more than the
// declared size plus one read buffer, whatever the header claims.
std::expected<std::string, IngestError> inflate_member(archive* reader, const ChosenMember& member,
                                                       std::uint64_t cap) {
  std::string text;
  // read_chosen has already held declared_size to the cap, which bounds this reservation. The
  // appends below stay within it, so the buffer does not move while it fills.
  text.reserve(member.declared_size);
  prefer_huge_pages(text.data(), text.capacity());
  std::array<char, 64 * 1024> buffer{};
  while (true) {
    la_ssize_t count = archive_read_data(reader, buffer.data(), buffer.size());
    if (count == 0) break;
    if (count < 0) return std::unexpected(archive_read_error(reader));
    std::uint64_t total = text.size() + static_cast<std::uint64_t>(count);
    // The cap is tested first so that its message wins when both limits are passed. With cap 100
    // and a declared size of 80, a total of 90 reports the declared size and a total of 120
    // reports the cap.
    if (total > cap) return std::unexpected(member_cap_error(member.name, cap));
    if (total > member.declared_size) {
      return std::unexpected(kml_error("KMZ member '" + member.name + "' is larger than its declared size"));
    }
    text.append(buffer.data(), static_cast<std::size_t>(count));
  }
  return text;
}

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::uint16_t kMethodBzip2 = 12;
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;

// Where the member's compressed bytes begin, when its local header is
// where the directory says and agrees with it on the name and on every
// field that decoding reads (libarchive decodes by the local header's).
std::optional<std::uint64_t> data_offset(ArchiveFile& file, const DirectoryEntry& entry) {
  auto header = file.read_at(entry.local_offset, kLocalHeaderSize);
  if (!header || little_endian(*header, 0, 4) != kLocalHeader) return std::nullopt;
  // The local fields are 32 bits wide and are compared with the directory values directly. That
  // works because clean_bzip2_text has already turned away ZIP64 entries, as well as members whose
  // sizes and checksum follow the data.
  if (little_endian(*header, 6, 2) != entry.flags || little_endian(*header, 8, 2) != entry.method ||
      little_endian(*header, 14, 4) != entry.crc32 || little_endian(*header, 18, 4) != entry.compressed_size ||
      little_endian(*header, 22, 4) != entry.uncompressed_size) {
    return std::nullopt;
  }
  const auto name_length = little_endian(*header, 26, 2);
  // The extra field's length must come from the local header, since it may differ from the one in
  // the directory. With an offset of 100, a 7-byte name and a 28-byte extra field, the data begins
  // at 100 + 30 + 7 + 28 = 165.
  const auto extra_length = little_endian(*header, 28, 2);
  auto name = file.read_at(entry.local_offset + kLocalHeaderSize, name_length);
  if (!name || *name != entry.raw_name) return std::nullopt;
  return entry.local_offset + kLocalHeaderSize + name_length + extra_length;
}

// A plain bzip2 member (no data descriptor, no ZIP64 fields) decoded by the
// fast path; none when it is another kind or does not decode cleanly.
std::optional<std::string> clean_bzip2_text(ArchiveFile& file, const std::filesystem::path& path,
                                            const ChosenMember& member) {
  const DirectoryEntry& entry = *member.entry;
  if (entry.method != kMethodBzip2 || (entry.flags & kFlagDataDescriptor) || entry.uses_zip64) {
    return std::nullopt;
  }
  auto offset = data_offset(file, entry);
  if (!offset) return std::nullopt;
  // The decoder opens the path itself and so leaves libarchive's position alone. When it returns
  // none, inflate_member can still read the member from its first byte.
  return decode_clean_bzip2(path, {*offset, entry.compressed_size, entry.uncompressed_size, entry.crc32});
}

std::expected<std::string, IngestError> read_chosen(const std::filesystem::path& path, ArchiveFile& file,
                                                    MemberCursor& cursor, const ChosenMember& member,
                                                    std::uint64_t cap) {
  if (member.declared_size > cap) return std::unexpected(member_cap_error(member.name, cap));
  // libarchive moves forward only: start again when the member lies behind.
  std::optional<MemberCursor> reopened;
  MemberCursor* reading = &cursor;
  // The cursor stands on the member only if that member's header was the last one read: rank 0
  // needs a count of 1. After a reopen, the new cursor lives in reopened, which keeps the pointer
  // valid until the text has been read.
  if (cursor.ranks_read() != member.rank + 1) {
    auto fresh = MemberCursor::open(path);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    reopened.emplace(std::move(*fresh));
    reading = &*reopened;
    auto found = reading->seek(member.rank);
    if (!found) return std::unexpected(std::move(found.error()));
  }
  // libarchive has read the member's header; a member the fast path takes
  // is one libarchive would read to the same text, and any other is left
  // to libarchive, which names its fault.
  if (auto text = clean_bzip2_text(file, path, member)) return std::move(*text);
  return inflate_member(reading->reader(), member, cap);
}

}  // namespace

bool is_kml_member_name(std::string_view utf8_name) {
  std::string folded;
  folded.reserve(utf8_name.size());
  for (std::size_t at = 0; at < utf8_name.size(); ++at) {
    if (utf8_name.substr(at, 3) == "\xE2\x84\xAA") {
      folded += 'k';
      // The sign takes three bytes; the loop's own increment accounts for the third.
      at += 2;
      continue;
    }
    char c = utf8_name[at];
    // Plain range tests keep the folding independent of the locale, and bytes of other multi-byte
    // characters pass through unchanged.
    folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return folded.ends_with(".kml");
}

std::expected<std::string, IngestError> read_kmz_kml_text(const std::filesystem::path& path,
                                                          std::uint64_t member_cap) {
  Utf8LocaleScope utf8_names;
  ArchiveFile file(path);
  // errno still describes the failed open at this point, so no other call may come between the
  // constructor and this check.
  if (!file.is_open()) return std::unexpected(IngestError::os(OsError::from_errno()));
  // The central directory decides first: libarchive takes an archive of
  // no members for no ZIP at all.
  auto entries = read_directory(file);
  if (!entries) return std::unexpected(invalid_archive(entries.error()));
  const auto no_member = [] { return std::unexpected(kml_error("KMZ archive contains no .kml member")); };
  if (entries->empty()) return no_member();
  auto cursor = MemberCursor::open(path);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  auto chosen = choose_member(*cursor, *entries);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  if (!*chosen) return no_member();
  auto text = read_chosen(path, file, *cursor, **chosen, member_cap);
  if (!text) return text;
  // This check comes after both decoding paths, so text from the bzip2 fast path is held to the
  // same rule as text from libarchive.
  if (!is_valid_utf8_text(*text)) return std::unexpected(IngestError::invalid_utf8());
  return text;
}

}  // namespace korv
