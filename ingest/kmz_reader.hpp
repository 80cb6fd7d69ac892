#pragma once

// The KML document inside a KMZ (ZIP) archive: the first member, in
// central-directory order, whose name ends in ".kml".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "ingest/errors/ingest_error.hpp"

namespace korv {

// What the import allows one member to inflate to; a guard against archives
// that expand without bound.
inline constexpr std::uint64_t kKmzMemberCap = std::uint64_t{1} << 30;

// The member's text, checked as UTF-8. Archive, member and name errors are
// `Kml`; read errors of the member and invalid UTF-8 are `Io`.
std::expected<std::string, IngestError> read_kmz_kml_text(const std::filesystem::path& path,
                                                          std::uint64_t member_cap);

// A member name as the ".kml" test sees it: ASCII letters lower-cased and
// KELVIN SIGN as "k", the only other character that lower-cases into ".kml".
bool is_kml_member_name(std::string_view utf8_name);

}  // namespace korv
