/*
 * Decodes one bzip2 member straight into a string sized by its directory entry, and gives a result
 * only when the stream's end, size and checksum agree with that entry. decode_clean_bzip2 opens
 * the archive and hands the string's buffer to CleanDecoder, which refills its input slice through
 * ReadOnlyFile and runs libbz2 in turn until the stream ends. The position in the compressed data
 * lives in the decoder and is not reset, so one CleanDecoder serves one decode call. A fault is
 * reported as an empty optional, without a reason.
 */
#include "ingest/kmz_bzip2.hpp"

#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <vector>

#include "core/huge_pages.hpp"

namespace korv {
namespace {

class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  bool is_open() const { return fd_ >= 0; }

  // Bytes read at `offset`, short only at the end of the file; none on error.
  std::optional<std::size_t> read_at(std::uint64_t offset, char* out, std::size_t length) {
    std::size_t filled = 0;
    // pread may return fewer bytes than asked, so the loop goes on until the request is filled or
    // a count of 0 marks the end of the file. A call interrupted by a signal is simply repeated.
    while (filled < length) {
      const ssize_t count =
          ::pread(fd_, out + filled, length - filled, static_cast<off_t>(offset + filled));
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) return std::nullopt;
      if (count == 0) break;
      filled += static_cast<std::size_t>(count);
    }
    return filled;
  }

 private:
  int fd_;
};

class Bzip2Stream {
 public:
  // The last 0 selects libbz2's faster mode, which uses more memory. The stream must be zeroed
  // before this call so that libbz2 falls back on its default allocator.
  Bzip2Stream() { ready_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK; }
  ~Bzip2Stream() {
    if (ready_) BZ2_bzDecompressEnd(&stream_);
  }
  // libbz2's state keeps a pointer back to its bz_stream, so a copied stream would not work with
  // it.
  Bzip2Stream(const Bzip2Stream&) = delete;
  Bzip2Stream& operator=(const Bzip2Stream&) = delete;

  bool ready() const { return ready_; }
  bz_stream& get() { return stream_; }

 private:
  bz_stream stream_{};
  bool ready_ = false;
};

std::uint64_t total_in(const bz_stream& stream) {
  return (static_cast<std::uint64_t>(stream.total_in_hi32) << 32) | stream.total_in_lo32;
}

// Feeds the member's compressed bytes in slices and decodes into `out`,
// which holds exactly the declared size; false as soon as the stream is
// faulty, runs out of input, or has more to give than was declared.
class CleanDecoder {
 public:
  CleanDecoder(ReadOnlyFile& file, const Bzip2Member& member) : file_(file), member_(member) {}

  std::optional<std::size_t> decode(char* out, std::size_t size) {
    Bzip2Stream bzip2;
    if (!bzip2.ready()) return std::nullopt;
    bz_stream& stream = bzip2.get();
    std::size_t produced = 0;
    std::uint32_t crc = 0;
    while (true) {
      if (stream.avail_in == 0 && !refill(stream)) return std::nullopt;
      // Past the declared size only a probe is decoded: any byte there is a fault.
      std::array<char, 16> probe{};
      // With size 100, once produced reaches 100 the target is the 16-byte probe, and decoding
      // goes on only so that libbz2 can reach the end of the stream.
      char* target = produced < size ? out + produced : probe.data();
      const std::size_t room =
          produced < size ? std::min<std::size_t>(size - produced, UINT_MAX) : probe.size();
      stream.next_out = target;
      stream.avail_out = static_cast<unsigned>(room);
      const int status = BZ2_bzDecompress(&stream);
      const std::size_t count = room - stream.avail_out;
      if (status != BZ_OK && status != BZ_STREAM_END) return std::nullopt;
      if (target == probe.data() && count > 0) return std::nullopt;
      crc = static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(target), count));
      produced += count;
      if (status == BZ_STREAM_END) break;
    }
    const std::uint64_t consumed = total_in(stream);
    // Bytes left over after the stream are caught here: with compressed_size 1000 and a stream
    // that ends after 990 bytes, consumed is 990 and the result is none, although the text itself
    // decoded.
    if (consumed != member_.compressed_size || crc != member_.crc32) return std::nullopt;
    return produced;
  }

 private:
  bool refill(bz_stream& stream) {
    const std::uint64_t left = member_.compressed_size - fed_;
    if (left == 0) return false;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, input_.size()));
    auto count = file_.read_at(member_.data_offset + fed_, input_.data(), want);
    if (!count || *count == 0) return false;
    fed_ += *count;
    stream.next_in = input_.data();
    stream.avail_in = static_cast<unsigned>(*count);
    return true;
  }

  ReadOnlyFile& file_;
  const Bzip2Member& member_;
  std::vector<char> input_ = std::vector<char>(std::size_t{1} << 20);
  std::uint64_t fed_ = 0;
};

}  // namespace

std::optional<std::string> decode_clean_bzip2(const std::filesystem::path& archive,
                                              const Bzip2Member& member) {
  ReadOnlyFile file(archive);
  if (!file.is_open() || member.declared_size > SIZE_MAX) return std::nullopt;
  CleanDecoder decoder(file, member);
  std::optional<std::size_t> produced;
  std::string text;
  text.resize_and_overwrite(static_cast<std::size_t>(member.declared_size),
                            [&](char* data, std::size_t size) {
                              prefer_huge_pages(data, size);
                              produced = decoder.decode(data, size);
                              // The returned length becomes the string's size, so a failed decode
                              // leaves an empty string rather than unwritten characters.
                              return produced.value_or(0);
                            });
  // Only the low 32 bits of a size are compared, as the general reader does.
  if (!produced || (*produced & 0xFFFFFFFF) != (member.declared_size & 0xFFFFFFFF))
    return std::nullopt;
  return text;
}

}  // namespace korv
