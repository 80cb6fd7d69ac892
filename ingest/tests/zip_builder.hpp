/*
 * Assembles a ZIP archive in memory from a list of members. For each one build_zip takes the CRC
 * of the plain data, compresses the data by the member's method, and appends local header, name
 * and body to the archive, while a matching directory record grows in a second string. The
 * directory and the end record follow last, because they need offsets and sizes known only then.
 * Numeric fields go through put16 and put32, which write the low byte first.
 */
#pragma once

// Hand-made ZIP archives for the KMZ tests: every header field is under the
// test's control, so flags, methods and declared sizes can lie.

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korv::testing {

enum : std::uint16_t {
  kStored = 0,
  kDeflate = 8,
  kBzip2 = 12,
  kLzma = 14,
  kZstd = 93,
};

// These only set header bits. An encrypted member's data is written unencrypted, and names are
// copied byte for byte either way.
inline constexpr std::uint16_t kFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kFlagUtf8Name = 0x0800;

struct ZipMember {
  std::string name;
  std::string data;
  std::uint16_t method = kStored;
  std::uint16_t flags = 0;
  // Replaces the uncompressed size in both headers; the compressed size stays true.
  std::optional<std::uint32_t> declared_size;  // instead of data.size()
  // Needs a non-empty body, since the first byte after compression is the one changed.
  bool flip_first_data_byte = false;           // after the CRC is taken
};

inline std::string deflate_raw(const std::string& data) {
  z_stream stream{};
  // Negative window bits give a raw deflate stream without the zlib header and checksum, which is
  // what a ZIP member holds.
  deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // Asked after the init call, so the bound fits the chosen settings and one deflate call with
  // Z_FINISH has room for all the output.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

inline std::string bzip2(const std::string& data) {
  // Room for bzip2's worst case of 1 percent plus 600 bytes: 1000 bytes of input reserve 1610. The
  // call below reads length as the capacity and overwrites it with the size written.
  unsigned int length = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  std::string out(length, '\0');
  BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.data()),
                           static_cast<unsigned int>(data.size()), 9, 0, 0);
  out.resize(length);
  return out;
}

inline std::string zstd(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

inline std::string compressed(const ZipMember& member) {
  switch (member.method) {
    case kDeflate: return deflate_raw(member.data);
    case kBzip2: return bzip2(member.data);
    case kZstd: return zstd(member.data);
    default: return member.data;  // stored, or a method only its header names
  }
}

inline void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

// Low half first, so 0x04034b50 becomes the bytes 50 4B 03 04, the "PK" signature.
inline void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

inline std::string build_zip(const std::vector<ZipMember>& members) {
  std::string archive;
  std::string directory;
  for (const auto& member : members) {
    auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(member.data.data()), static_cast<uInt>(member.data.size())));
    std::string body = compressed(member);
    if (member.flip_first_data_byte) body[0] = static_cast<char>(body[0] ^ 0x01);
    auto size = member.declared_size.value_or(static_cast<std::uint32_t>(member.data.size()));
    // Taken before this member appends anything, since the directory must point at the start of
    // the local header.
    auto offset = static_cast<std::uint32_t>(archive.size());
    // The run of fields that both header kinds share. Writing it from one place keeps them in
    // agreement, including any false size or flag.
    auto common = [&](std::string& out) {
      put16(out, 20);  // version needed
      put16(out, member.flags);
      put16(out, member.method);
      put16(out, 0);      // time
      // The day sits in the low 5 bits and the month above it: 1 << 5 | 1 is 0x21, with year 0
      // meaning 1980.
      put16(out, 0x21);   // date: 1980-01-01
      put32(out, crc);
      put32(out, static_cast<std::uint32_t>(body.size()));
      put32(out, size);
      put16(out, static_cast<std::uint32_t>(member.name.size()));
      put16(out, 0);  // extra
    };
    put32(archive, 0x04034b50);
    common(archive);
    archive += member.name;
    archive += body;

    put32(directory, 0x02014b50);
    put16(directory, 20);  // made by
    common(directory);
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    // 0x10 is the DOS directory attribute, set for names ending in a slash.
    put32(directory, member.name.ends_with('/') ? 0x10 : 0);
    put32(directory, offset);
    directory += member.name;
  }
  auto directory_offset = static_cast<std::uint32_t>(archive.size());
  archive += directory;
  put32(archive, 0x06054b50);
  put16(archive, 0);
  put16(archive, 0);
  // The count appears twice, for this disk and for the whole archive, and both hold 16 bits. An
  // empty list gives an archive of the end record alone.
  put16(archive, static_cast<std::uint32_t>(members.size()));
  put16(archive, static_cast<std::uint32_t>(members.size()));
  put32(archive, static_cast<std::uint32_t>(directory.size()));
  put32(archive, directory_offset);
  put16(archive, 0);
  return archive;
}

}  // namespace korv::testing
