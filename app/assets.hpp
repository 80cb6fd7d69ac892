#pragma once

// The front end's files, carried inside the executable: each one a Brotli
// stream under its path below ui/dist, decompressed per request.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korv {

struct AssetEntry {
  std::string_view path;  // "/index.html", "/assets/…": one leading slash
  std::span<const std::uint8_t> brotli;
};

// Inline-script hashes of one page. The table holds none; kept so the
// table's shape stays what a content policy would read.
struct PageScriptHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

struct EmbeddedAssets {
  std::span<const AssetEntry> entries;                   // sorted by path
  std::span<const std::string_view> script_hashes;       // "'sha256-…'", scripts in path order
  std::span<const PageScriptHashes> page_script_hashes;  // empty
};

// An answer of the asset scheme. body is the uncompressed file.
struct AssetAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};

// Resolves a request path (query and fragment allowed, percent-encoded) to an
// asset; any path not in the table gets the entry page. 404 only when the
// table lacks the entry page itself, 500 when a stream does not decompress.
AssetAnswer resolve_asset(const EmbeddedAssets& assets, std::string_view request_path);

// The entry whose path is exactly `path`, or nullptr.
const AssetEntry* find_asset(const EmbeddedAssets& assets, std::string_view path);

// The content type the page needs for a path, by its extension.
std::string_view asset_content_type(std::string_view path);

// The bytes of a Brotli stream; nothing when it is not one whole stream.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream);

// The table built from ui/dist.
const EmbeddedAssets& embedded_assets();

// A table that owns its bytes, built from uncompressed files: for tests and
// tools that need a small table of their own.
using AssetFiles = std::vector<std::pair<std::string, std::string>>;  // (path, contents)

class OwnedAssets {
 public:
  // Paths with their leading "/". It carries no script hashes.
  explicit OwnedAssets(AssetFiles files);
  OwnedAssets(const OwnedAssets&) = delete;
  OwnedAssets& operator=(const OwnedAssets&) = delete;
  const EmbeddedAssets& table() const { return table_; }

 private:
  std::vector<std::string> paths_;
  std::vector<std::vector<std::uint8_t>> streams_;
  std::vector<AssetEntry> entries_;
  EmbeddedAssets table_;
};

}  // namespace korv
