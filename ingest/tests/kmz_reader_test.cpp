/*
 * Builds small KMZ archives in memory, writes them to a temporary directory and imports them
 * through read_kml_features, to settle which member is chosen and what is refused. import_outcome
 * reduces a run to one string, either the imported placemark's name or the displayed error, so the
 * tables can hold both. The remaining tests cover the directory order, the size limits and the
 * member name rule, the last by calling is_kml_member_name directly.
 */
#include "ingest/kmz_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/ingest_app_error.hpp"
#include "ingest/kml_features.hpp"
#include "testsupport/testsupport.hpp"
#include "zip_builder.hpp"

namespace korv {
namespace {

using testing::build_zip;
using testing::kBzip2;
using testing::kDeflate;
using testing::kFlagEncrypted;
using testing::kFlagUtf8Name;
using testing::kLzma;
using testing::kStored;
using testing::kZstd;
using testing::TempDir;
using testing::ZipMember;

// Holds exactly one polygon placemark, so a good import has one feature and its name tells which
// member was read. The name is inserted without escaping and must not contain markup.
std::string placemark_kml(const std::string& name) {
  return "<kml><Placemark><name>" + name +
         "</name><Polygon><outerBoundaryIs><LinearRing><coordinates>1,2 3,4 5,6</coordinates>"
         "</LinearRing></outerBoundaryIs></Polygon></Placemark></kml>";
}

// The length 8 takes the PNG signature without the literal's terminator. The filler after it
// brings the member to 208 bytes that are not KML.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, '\x07');

// The imported placemark's name, or the error as the command shows it.
std::string import_outcome(const std::vector<ZipMember>& members, std::uint64_t cap = kKmzMemberCap) {
  TempDir dir;
  testing::write_file(dir / "site.kmz", build_zip(members));
  auto read = read_kml_features(dir / "site.kmz", cap);
  if (!read) return app_error_from_ingest(read.error()).display();
  // Another count is returned as text, so a mismatch shows in the table's failure message and
  // features[0] is never read from an empty list.
  if (read->features.size() != 1) return "features: " + std::to_string(read->features.size());
  return "imported " + read->features[0].name.value_or("?");
}

TEST(KmzMembers, AcceptedMembersAndMethods) {
  struct Case {
    const char* label;
    std::vector<ZipMember> members;
    std::string outcome;
  };
  // The three bytes are U+212A, the Kelvin sign, whose lower case is an ordinary "k", so the
  // extension matches once case is folded.
  const std::string kelvin = "doc.\xE2\x84\xAAml";
  // The image comes before the KML in the method rows, so the reader must get past a member
  // compressed the same way. With two KML members the first wins, and neither "doc.kml.bak" nor
  // the folder "x.kml/" may be taken for one.
  const Case cases[] = {
      {"stored", {{"icon.png", kPng}, {"doc.kml", placemark_kml("A")}}, "imported A"},
      {"deflate", {{"icon.png", kPng, kDeflate}, {"doc.kml", placemark_kml("A"), kDeflate}}, "imported A"},
      {"bzip2", {{"icon.png", kPng, kBzip2}, {"doc.kml", placemark_kml("A"), kBzip2}}, "imported A"},
      {"zstd", {{"icon.png", kPng, kZstd}, {"doc.kml", placemark_kml("A"), kZstd}}, "imported A"},
      {"upper case", {{"DOC.KML", placemark_kml("A")}}, "imported A"},
      {"in a folder", {{"files/", ""}, {"files/Site.KML", placemark_kml("A")}}, "imported A"},
      {"kelvin sign", {{kelvin, placemark_kml("A"), kStored, kFlagUtf8Name}}, "imported A"},
      // 0x84 is "ä" in code page 437.
      {"cp437 name", {{"b\x84r.kml", placemark_kml("A")}}, "imported A"},
      {"utf-8 name", {{"b\xC3\xA4r.kml", placemark_kml("A"), kStored, kFlagUtf8Name}}, "imported A"},
      {"first of two", {{"a.kml", placemark_kml("First")}, {"b.kml", placemark_kml("Second")}},
       "imported First"},
      {"skips look-alikes",
       {{"doc.kml.bak", placemark_kml("Bak")}, {"x.kml/", ""}, {"real.kml", placemark_kml("Real")}},
       "imported Real"},
  };
  for (const auto& c : cases) EXPECT_EQ(import_outcome(c.members), c.outcome) << c.label;
}

// An encrypted or LZMA member ahead of a good doc.kml makes the whole import fail; the reader does
// not skip on to the KML.
TEST(KmzMembers, RefusedArchives) {
  struct Case {
    const char* label;
    std::vector<ZipMember> members;
    std::string outcome;  // a prefix of the error text
  };
  ZipMember flipped{"doc.kml", placemark_kml("A")};
  // The data no longer matches the recorded CRC. Its table row fixes only the "format: io: "
  // prefix, and the check after the loop looks for "CRC" in the message.
  flipped.flip_first_data_byte = true;
  const Case cases[] = {
      {"no kml", {{"doc.txt", "hello"}}, "format: kml parse error: KMZ archive contains no .kml member"},
      {"only an image", {{"images/icon.png", kPng}},
       "format: kml parse error: KMZ archive contains no .kml member"},
      {"encrypted first",
       {{"secret.bin", "xxxxxxxxxxxx", kStored, kFlagEncrypted}, {"doc.kml", placemark_kml("A")}},
       "format: kml parse error: unsupported Zip archive: Password required to decrypt file"},
      {"lzma first", {{"a.bin", "not really lzma", kLzma}, {"doc.kml", placemark_kml("A")}},
       "format: kml parse error: unsupported Zip archive: Compression method not supported"},
      {"bad crc", {flipped}, "format: io: "},
      {"not utf-8", {{"doc.kml", "<kml><name>caf\xe9</name></kml>"}},
       "format: io: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto outcome = import_outcome(c.members);
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << c.label << ": " << outcome;
  }
  auto crc = import_outcome({flipped});
  EXPECT_NE(crc.find("CRC"), std::string::npos) << crc;

  // An archive of no members at all: its end record alone.
  TempDir dir;
  // An end record is 22 bytes: the signature and 18 bytes of fields. All zero, they state no
  // entries and no comment, which is a valid empty archive.
  testing::write_file(dir / "empty.kmz", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  auto empty = read_kml_features(dir / "empty.kmz");
  ASSERT_FALSE(empty);
  EXPECT_EQ(app_error_from_ingest(empty.error()).display(),
            "format: kml parse error: KMZ archive contains no .kml member");
}

TEST(KmzMembers, CentralDirectoryOrderDecides) {
  // Local headers in the order b.kml, a.kml; the directory lists a.kml first.
  std::string archive = build_zip({{"b.kml", placemark_kml("B")}, {"a.kml", placemark_kml("A")}});
  auto directory = archive.find(std::string("PK\x01\x02", 4));
  // Searching from directory + 4 steps over the signature just found, so the second entry is
  // returned and not the first again.
  auto second = archive.find(std::string("PK\x01\x02", 4), directory + 4);
  auto end = archive.find(std::string("PK\x05\x06", 4));
  std::string first_entry = archive.substr(directory, second - directory);
  std::string second_entry = archive.substr(second, end - second);
  // Swapping whole entries keeps the directory's length and position, so the end record stays
  // correct, and each entry still carries the offset of its own local header.
  archive.replace(directory, end - directory, second_entry + first_entry);
  TempDir dir;
  testing::write_file(dir / "order.kmz", archive);
  auto read = read_kml_features(dir / "order.kmz");
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_EQ(read->features.size(), 1u);
  // Reading in local header order would give "B".
  EXPECT_EQ(read->features[0].name, "A");
}

TEST(KmzInflateCap, DeclaredAndActualSizesAreBounded) {
  constexpr std::uint64_t kCap = 1 << 20;
  // The real content is tiny; the declared 2 MiB alone must be enough to refuse it.
  ZipMember declares_too_much{"doc.kml", placemark_kml("A")};
  declares_too_much.declared_size = 2 << 20;
  EXPECT_EQ(import_outcome({declares_too_much}, kCap),
            "format: kml parse error: KMZ member 'doc.kml' inflates to more than 1048576 bytes");

  // The reverse case: 50 MiB of spaces deflate to very little and declare 100 bytes, so the reader
  // must stop on the actual output.
  ZipMember lies{"doc.kml", std::string(50 << 20, ' '), kDeflate};
  lies.declared_size = 100;
  EXPECT_EQ(import_outcome({lies}, kCap),
            "format: kml parse error: KMZ member 'doc.kml' is larger than its declared size");

  // Pads the document to 1048575 bytes, one below the cap. Spaces after the closing tag do not
  // disturb the parse.
  std::string almost = placemark_kml("Big");
  almost.append((1 << 20) - 1 - almost.size(), ' ');
  EXPECT_EQ(import_outcome({{"doc.kml", almost, kDeflate}}, kCap), "imported Big");
}

TEST(KmzMembers, KmlNameTest) {
  struct Case {
    const char* name;
    bool is_kml;
  };
  // A bare ".kml" counts, "kml" without the dot does not, and the "é" in the last name breaks up
  // the extension.
  const Case cases[] = {{"doc.kml", true},      {"A.Kml", true},       {"doc.\xE2\x84\xAAML", true},
                        {"doc.kml.bak", false}, {"x.kml/", false},     {"kml", false},
                        {".kml", true},         {"doc.k\xC3\xA9ml", false}};
  for (const auto& c : cases) EXPECT_EQ(is_kml_member_name(c.name), c.is_kml) << c.name;
}

}  // namespace
}  // namespace korv
