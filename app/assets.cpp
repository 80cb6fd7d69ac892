/*
 * Turns a request path into a table lookup and unpacks the Brotli stream it finds. resolve_asset
 * normalises the path, tries it and a few fallbacks by binary search, and decompresses the hit in
 * full for each request, with no cache. The lookup relies on entries sorted by path in byte order,
 * so whatever builds a table has to keep that order. OwnedAssets builds one from plain files and
 * holds the strings and streams its entries point into.
 */
#include "app/assets.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace korv {

namespace {

constexpr std::string_view kEntryPage = "/index.html";

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// "%XX" becomes its byte; a malformed escape stays as written.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied as written. "%41" gives 4
    // * 16 + 1 = 65, "A". Output is not decoded again: "%2541" ends as "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      auto high = hex_digit(text[i + 1]);
      auto low = hex_digit(text[i + 2]);
      if (high && low) {
        out.push_back(static_cast<char>(*high * 16 + *low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The table's form of a request path: no query or fragment, no trailing
// slash, decoded, exactly one leading slash.
std::string table_path(std::string_view request_path) {
  // Cut before decoding, so an escaped "%3F" stays part of the path instead of starting a query.
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string decoded = percent_decode(request_path);
  std::size_t first = decoded.find_first_not_of('/');
  if (first == std::string::npos) return std::string(kEntryPage);
  return "/" + decoded.substr(first);
}

// For "/docs" the order is "/docs", "/docs.html", "/docs/index.html", then the entry page. The
// result points into the table and lives as long as its entries.
const AssetEntry* first_hit(const EmbeddedAssets& assets, const std::string& path) {
  for (const std::string& candidate :
       {path, path + ".html", path + "/index.html", std::string(kEntryPage)}) {
    if (const AssetEntry* entry = find_asset(assets, candidate)) return entry;
  }
  return nullptr;
}

}  // namespace

const AssetEntry* find_asset(const EmbeddedAssets& assets, std::string_view path) {
  // lower_bound stops at the first entry not below the key, which may be a different path, hence
  // the equality test after it.
  auto it = std::lower_bound(
      assets.entries.begin(), assets.entries.end(), path,
      [](const AssetEntry& entry, std::string_view key) { return entry.path < key; });
  if (it == assets.entries.end() || it->path != path) return nullptr;
  return &*it;
}

std::string_view asset_content_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".png", "image/png"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".pbf", "application/x-protobuf"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
  }};
  for (const auto& [extension, type] : kTypes) {
    if (path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream) {
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (decoder == nullptr) return std::nullopt;
  std::string out;
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::array<std::uint8_t, 64 * 1024> chunk{};
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Each pass refills the same chunk and appends only the part written. A truncated or empty
  // stream ends the loop by asking for more input, which counts as failure below.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
  }
  // Bytes after the end of the stream mean a corrupt entry too.
  bool whole = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
  BrotliDecoderDestroyInstance(decoder);
  if (!whole) return std::nullopt;
  return out;
}

AssetAnswer resolve_asset(const EmbeddedAssets& assets, std::string_view request_path) {
  const AssetEntry* entry = first_hit(assets, table_path(request_path));
  if (entry == nullptr) return {404, "text/plain", "not found"};
  std::optional<std::string> body = brotli_decompress(entry->brotli);
  if (!body) return {500, "text/plain", "asset is damaged"};
  // The type comes from the entry found, not from the request: an unknown "/x.png" answered with
  // the entry page is text/html.
  return {200, std::string(asset_content_type(entry->path)), std::move(*body)};
}

namespace {

std::vector<std::uint8_t> brotli_compress(std::string_view bytes) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()));
  // Goes in as the buffer's capacity and comes back as the length written.
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                        bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                        out.data());
  out.resize(size);
  return out;
}

}  // namespace

OwnedAssets::OwnedAssets(AssetFiles files) {
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  paths_.reserve(files.size());
  streams_.reserve(files.size());
  for (auto& [path, contents] : files) {
    paths_.push_back(std::move(path));
    streams_.push_back(brotli_compress(contents));
  }
  // Entries hold views, so they are made only once paths_ and streams_ have stopped growing;
  // table_ takes its span after entries_ is complete for the same reason.
  for (std::size_t i = 0; i < paths_.size(); ++i) entries_.push_back({paths_[i], streams_[i]});
  table_.entries = entries_;
}

}  // namespace korv
