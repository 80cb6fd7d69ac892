/*
 * Tests the table of Brotli-compressed front-end files and the resolver that answers requests from
 * it. The EmbeddedAssets tests hold the real table against the build output folder, read from disk
 * at run time, so that folder must still be the build the table was made from. The AssetResolver
 * tests use small tables made on the spot, where path forms, a missing entry page and broken
 * streams can be set up freely. An unknown path is answered with the entry page and status 200,
 * not with an error.
 */
#include "app/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "testsupport/testsupport.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// The front end's build output, which the table was made from.
const fs::path kDist = KORV_UI_DIST;

// Keys have the form of the table's paths: a leading "/" and forward slashes on every platform.
// The map sorts them bytewise, the same order the table's paths are checked for, so both can be
// walked side by side.
std::map<std::string, std::string> dist_files() {
  std::map<std::string, std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(kDist)) {
    if (item.is_regular_file())
      files["/" + item.path().lexically_relative(kDist).generic_string()] = read_file(item.path());
  }
  return files;
}

// The one path below /assets/ that ends in `extension`.
std::string asset_path(std::string_view extension) {
  std::vector<std::string> found;
  for (const AssetEntry& entry : embedded_assets().entries) {
    if (entry.path.starts_with("/assets/index-") && entry.path.ends_with(extension))
      found.emplace_back(entry.path);
  }
  // EXPECT, since ASSERT cannot be used in a function that returns a value. With no match the
  // result is empty, with several it is the first, and the test is marked failed either way.
  EXPECT_EQ(found.size(), 1u) << extension;
  return found.empty() ? std::string() : found.front();
}

std::string source_hash(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // The single quotes belong to the text. A 32-byte digest gives 44 base64 characters, so the
  // whole is 8 + 44 + 1 = 53 long.
  return "'sha256-" + base64_encode(digest) + "'";
}

TEST(EmbeddedAssets, RequestsResolveToTheirFilesOrTheEntryPage) {
  const std::string entry_page = read_file(kDist / "index.html");
  const std::string script = asset_path(".js");
  const std::string style = asset_path(".css");
  struct Case {
    std::string request;
    std::string served_file;
    std::string content_type;
  };
  const std::vector<Case> cases = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/nope", "/index.html", "text/html"},
      {"/glyphs/Open Sans Regular/256-511.pbf", "/index.html", "text/html"},
      {script + "?x=1", script, "text/javascript"},
      {script + "#a", script, "text/javascript"},
      {style, style, "text/css"},
      {"/glyphs/Open%20Sans%20Bold/0-255.pbf", "/glyphs/Open Sans Bold/0-255.pbf",
       "application/x-protobuf"},
      {"/app-icon.png", "/app-icon.png", "image/png"},
      {"/onboarding/Falcon_G2.webp", "/onboarding/Falcon_G2.webp", "image/webp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    AssetAnswer answer = resolve_asset(embedded_assets(), c.request);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, c.content_type);
    // substr(1) drops the leading "/": joined to an absolute path, kDist would be thrown away.
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole files.
    EXPECT_TRUE(answer.body == read_file(kDist / c.served_file.substr(1)))
        << "not the bytes of " << c.served_file;
  }
  EXPECT_EQ(resolve_asset(embedded_assets(), "/nope").body, entry_page);
}

TEST(EmbeddedAssets, TableHoldsEveryDistFileByteForByteInPathOrder) {
  const auto files = dist_files();
  const auto entries = embedded_assets().entries;
  // Must stop the test on a mismatch: the loop below advances `file` once per entry and relies on
  // equal counts to stay before end().
  ASSERT_EQ(entries.size(), files.size());
  EXPECT_TRUE(
      std::is_sorted(entries.begin(), entries.end(),
                     [](const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; }));
  auto file = files.begin();
  for (const AssetEntry& entry : entries) {
    ASSERT_EQ(entry.path, file->first);
    std::optional<std::string> bytes = brotli_decompress(entry.brotli);
    ASSERT_TRUE(bytes.has_value()) << entry.path;
    EXPECT_TRUE(*bytes == file->second) << entry.path << " differs from ui/dist";
    // The 16 bytes leave room for stream overhead, since tiny or incompressible files can grow a
    // little when compressed.
    EXPECT_LT(entry.brotli.size(), file->second.size() + 16) << entry.path;
    ++file;
  }
  EXPECT_TRUE(files.contains("/glyphs/Open Sans Regular/8192-8447.pbf"));
  EXPECT_TRUE(embedded_assets().page_script_hashes.empty());
}

TEST(EmbeddedAssets, ScriptHashesAreTheSourceHashesOfTheScriptsInPathOrder) {
  std::vector<std::string> expected;
  for (const auto& [path, bytes] : dist_files()) {
    if (path.ends_with(".js")) expected.push_back(source_hash(bytes));
  }
  // Without this, a build with no scripts would pass against an empty hash list.
  ASSERT_FALSE(expected.empty());
  const auto hashes = embedded_assets().script_hashes;
  ASSERT_EQ(hashes.size(), expected.size());
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    EXPECT_EQ(hashes[i].size(), 53u);
    EXPECT_TRUE(hashes[i].starts_with("'sha256-") && hashes[i].ends_with("'"));
    EXPECT_EQ(hashes[i], expected[i]);
  }
}

TEST(AssetResolver, FallbacksAndPathFormsOnASmallTable) {
  OwnedAssets owned({{"/index.html", "entry"},
                     {"/about.html", "about"},
                     {"/docs/index.html", "docs"},
                     {"/a b/c.js", "script"},
                     {"/data.bin", "raw"}});
  struct Case {
    std::string_view request;
    std::string_view body;
    std::string_view content_type;
  };
  // "/docs/?q=1" becomes "/docs/", then "/docs", and is found as "/docs/index.html". "/docs/other"
  // matches nothing and gets the top entry page, not the one of its folder.
  const Case cases[] = {
      {"/about", "about", "text/html"},        // ".html" added
      {"/about/", "about", "text/html"},       // one trailing slash dropped
      {"/docs", "docs", "text/html"},          // "/index.html" added
      {"/docs/?q=1", "docs", "text/html"},     // query cut before the slash goes
      {"//about.html", "about", "text/html"},  // one leading slash
      {"/a%20b/c.js", "script", "text/javascript"},
      {"/a%2", "entry", "text/html"},  // a cut escape stays as written
      {"/data.bin#x", "raw", "application/octet-stream"},
      {"/docs/other", "entry", "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    AssetAnswer answer = resolve_asset(owned.table(), c.request);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.content_type, c.content_type);
  }
}

TEST(AssetResolver, MissingEntryPageAndDamagedStreamsAreErrors) {
  OwnedAssets without_entry(AssetFiles{{"/a.js", "x"}});
  EXPECT_EQ(resolve_asset(without_entry.table(), "/b").status, 404);
  EXPECT_EQ(resolve_asset(without_entry.table(), "/a.js").status, 200);

  const std::uint8_t garbage[] = {0xff, 0x00, 0x13, 0x37};
  const AssetEntry entries[] = {{"/index.html", garbage}};
  const EmbeddedAssets damaged{entries, {}, {}};
  EXPECT_EQ(resolve_asset(damaged, "/").status, 500);

  // A whole stream followed by stray bytes is damaged too.
  OwnedAssets good(AssetFiles{{"/index.html", "entry"}});
  // A copy, so that the stream can grow by one byte while the original is still there for the last
  // check, which shows that the added byte alone causes the refusal.
  std::vector<std::uint8_t> padded(good.table().entries[0].brotli.begin(),
                                   good.table().entries[0].brotli.end());
  padded.push_back(0);
  EXPECT_FALSE(brotli_decompress(padded).has_value());
  EXPECT_TRUE(brotli_decompress(good.table().entries[0].brotli).has_value());
}

}  // namespace
}  // namespace korv
