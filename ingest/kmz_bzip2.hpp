#pragma once

// bzip2 members of KMZ archives, decoded with libbz2 in its normal mode.
// The general archive reader decodes bzip2 in libbz2's low-memory mode,
// which is about half as fast; this path takes only members that decode
// cleanly, and leaves every fault to the general reader, which names it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korv {

// Where a member's compressed bytes lie and what its directory entry claims.
struct Bzip2Member {
  std::uint64_t data_offset = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t declared_size = 0;
  std::uint32_t crc32 = 0;
};

// The member's text when its stream ends exactly at the end of its
// compressed bytes, at the declared size, with the declared CRC-32. None for
// any other outcome, found without holding more than the declared size plus
// a small buffer.
std::optional<std::string> decode_clean_bzip2(const std::filesystem::path& archive,
                                              const Bzip2Member& member);

}  // namespace korv
