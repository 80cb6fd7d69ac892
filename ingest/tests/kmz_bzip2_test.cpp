// bzip2 members are decoded by the reader itself rather than by libarchive;
// every outcome, damaged members included, is the one libarchive gave.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "ingest/ingest_app_error.hpp"
#include "ingest/kmz_reader.hpp"
#include "testsupport/testsupport.hpp"
#include "zip_builder.hpp"

namespace korv {
namespace {

using testing::TempDir;

// What a member is made of: its text, then what is done to its bytes.
struct Member {
  // The text before compression, and also what the decoded result is compared with.
  std::string text;
  // Replaces the uncompressed size in both headers; when unset, the real size of the text is
  // written.
  std::optional<std::uint32_t> declared_size;
  std::optional<std::uint32_t> crc;
  std::int64_t body_size_change = 0;  // bytes cut (negative) or appended
  // Index into the compressed bytes, not the text, so it must lie within the compressed body.
  // Index 0 hits the "B" of the "BZh" signature.
  std::optional<std::size_t> flipped_byte;
  // The local header alone says otherwise; libarchive decodes by it.
  std::optional<std::uint8_t> local_method;
  // Written after the common fields, so the central directory keeps its own value.
  std::optional<std::uint32_t> local_crc;
};

// zlib's crc32 is the checksum ZIP uses, so the default value matches an undamaged member.
std::uint32_t crc_of(const std::string& text) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

// ZIP stores numbers in little-endian order: 0x12345678 becomes the bytes 78 56 34 12. It
// overwrites in place, so the archive never changes length and offsets stay valid.
void patch32(std::string& archive, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) archive[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// One bzip2 member "doc.kml", built as a stored member of the compressed
// bytes and then relabelled, so every header field can be set.
std::string bzip2_archive(const Member& member) {
  // The body is changed before the archive is built around it, so the compressed size in the
  // headers agrees with the altered body and only the bzip2 stream is too short or too long.
  std::string body = testing::bzip2(member.text);
  if (member.flipped_byte)
    body[*member.flipped_byte] = static_cast<char>(body[*member.flipped_byte] ^ 0x10);
  if (member.body_size_change < 0)
    body.resize(body.size() - static_cast<std::size_t>(-member.body_size_change));
  // The max turns a negative or zero change into an append of nothing.
  body.append(static_cast<std::size_t>(std::max<std::int64_t>(member.body_size_change, 0)), '\x55');
  std::string archive = testing::build_zip({{"doc.kml", body}});
  const std::size_t directory = archive.find(std::string("PK\x01\x02", 4));
  // The CRC sits at offset 14 of a local header and at 16 of a directory entry, and the local
  // header starts the archive. From either CRC the method lies 6 bytes before and the uncompressed
  // size 8 bytes after, so one loop can patch both.
  const std::size_t local_fields = 14;
  const std::size_t directory_fields = directory + 16;
  for (std::size_t fields : {local_fields, directory_fields}) {
    archive[fields - 6] = testing::kBzip2;  // method, low byte
    patch32(archive, fields, member.crc.value_or(crc_of(member.text)));
    patch32(archive, fields + 8,
            member.declared_size.value_or(static_cast<std::uint32_t>(member.text.size())));
  }
  // These must follow the loop, which would otherwise overwrite them with the shared values.
  if (member.local_method) archive[local_fields - 6] = static_cast<char>(*member.local_method);
  if (member.local_crc) patch32(archive, local_fields, *member.local_crc);
  return archive;
}

// Comparing the text separates a correct read from one that succeeds with wrong content; a failure
// returns the displayed error instead.
std::string outcome(const Member& member, std::uint64_t cap = kKmzMemberCap) {
  TempDir dir;
  testing::write_file(dir / "site.kmz", bzip2_archive(member));
  auto text = read_kmz_kml_text(dir / "site.kmz", cap);
  if (!text) return app_error_from_ingest(text.error()).display();
  return *text == member.text ? "read" : "read other text";
}

// Text that bzip2 does not shrink to nothing: several blocks' worth of it
// takes the decoder through many output buffers.
std::string survey_text(std::size_t size) {
  std::string text;
  // A fixed seed and wrapping 32-bit arithmetic give the same text on every run, which the rows
  // with exact byte positions rely on.
  std::uint32_t state = 12345;
  while (text.size() < size) {
    state = state * 1103515245u + 12345u;
    text += std::to_string(state % 100000) + "," + std::to_string((state >> 8) % 9973) + " ";
  }
  // The last number pair can overshoot, so the text is cut to the exact size.
  text.resize(size);
  return text;
}

// The small text is 48 bytes and the large one 3 << 20 = 3145728, the figures that appear as
// "read" in the size errors.
TEST(KmzBzip2, OutcomesMatchTheArchiveLibrary) {
  const std::string small = "<kml><Placemark><name>A</name></Placemark></kml>";
  const std::string large = survey_text(3 << 20);
  // Eight hex digits and the terminator fit easily. "%x" adds no leading zeros, and the expected
  // message is built in that form.
  char small_crc[16];
  std::snprintf(small_crc, sizeof small_crc, "%x", crc_of(small));
  const std::string bad_crc_text =
      "format: io: ZIP bad CRC: 0x" + std::string(small_crc) + " should be 0x12345678";
  struct Case {
    const char* label;
    Member member;
    std::string outcome;
  };
  // The trailing bytes row adds 7 to a 71-byte stream, hence "read 71, expected 78". The backslash
  // in "?\?)" keeps the characters from forming a trigraph, which older C++ standards would turn
  // into "]".
  const Case cases[] = {
      {"small", {small}, "read"},
      {"large", {large}, "read"},
      {"empty", {""}, "read"},
      {"bad magic", {.text = small, .flipped_byte = 0}, "format: io: bzip2 decompression failed"},
      {"damaged block",
       {.text = large, .flipped_byte = 5000},
       "format: io: bzip2 decompression failed"},
      {"wrong crc", {.text = small, .crc = 0x12345678}, bad_crc_text},
      {"declares less",
       {.text = small, .declared_size = 20},
       "format: io: ZIP uncompressed data is wrong size (read 48, expected 20)\n"},
      {"declares more",
       {.text = small, .declared_size = 100},
       "format: io: ZIP uncompressed data is wrong size (read 48, expected 100)\n"},
      {"large declares more",
       {.text = large, .declared_size = (3 << 20) + 1},
       "format: io: ZIP uncompressed data is wrong size (read 3145728, expected 3145729)\n"},
      // Which of the two size texts comes first depends on where the
      // overshoot falls among the library's output buffers.
      {"large declares 1 less",
       {.text = large, .declared_size = (3 << 20) - 1},
       "format: io: ZIP uncompressed data is wrong size (read 3145728, expected 3145727)\n"},
      {"large declares 70000 less",
       {.text = large, .declared_size = (3 << 20) - 70000},
       "format: io: ZIP uncompressed data is wrong size (read 3145728, expected 3075728)\n"},
      {"large declares 200000 less",
       {.text = large, .declared_size = (3 << 20) - 200000},
       "format: kml parse error: KMZ member 'doc.kml' is larger than its declared size"},
      {"large declares less",
       {.text = large, .declared_size = 1 << 20},
       "format: kml parse error: KMZ member 'doc.kml' is larger than its declared size"},
      {"truncated",
       {.text = large, .body_size_change = -1000},
       "format: io: Truncated bzip2 file body"},
      {"truncated small",
       {.text = small, .body_size_change = -10},
       "format: io: Truncated bzip2 file body"},
      {"local method",
       {.text = small, .local_method = 159},
       "format: io: Unsupported ZIP compression method (159: ?\?)"},
      {"local crc", {.text = small, .local_crc = 0x12345678}, bad_crc_text},
      {"trailing bytes",
       {.text = small, .body_size_change = 7},
       "format: io: ZIP compressed data is wrong size (read 71, expected 78)"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.member), c.outcome) << c.label;
}

TEST(KmzBzip2, CapAndDeclaredSizeStopTheDecoder) {
  // 1 << 20 is 1048576, the number quoted in the cap error.
  constexpr std::uint64_t kCap = 1 << 20;
  // The text is only 6 bytes, so it is the declared 2 MiB that must trigger the refusal.
  EXPECT_EQ(outcome({.text = "<kml/>", .declared_size = 2 << 20}, kCap),
            "format: kml parse error: KMZ member 'doc.kml' inflates to more than 1048576 bytes");
  // The content exceeds both its declared 100 bytes and the cap; the declared size must be the
  // limit that is reported.
  EXPECT_EQ(outcome({.text = std::string(50 << 20, ' '), .declared_size = 100}, kCap),
            "format: kml parse error: KMZ member 'doc.kml' is larger than its declared size");
  // One byte below the cap must still be read in full.
  EXPECT_EQ(outcome({survey_text((1 << 20) - 1)}, kCap), "read");
}

}  // namespace
}  // namespace korv
