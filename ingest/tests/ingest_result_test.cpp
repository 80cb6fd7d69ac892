/*
 * Checks how paths become display text and how an IngestResult is written as JSON, comparing whole
 * strings so that key order and escaping count.
 */
#include "ingest/ingest_result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korv {
namespace {

TEST(FileDisplayName, TakesTheLastNamedComponentOrTheWholePath) {
  struct Case {
    std::string path;
    std::string expected;
  };
  // A trailing slash or dot is passed over, but a path ending in .. or the bare root has no name
  // to take and comes back whole. A backslash is an ordinary character. The invalid byte 0xFF
  // becomes U+FFFD, three bytes in UTF-8.
  const Case cases[] = {
      {"/d/survey.csv", "survey.csv"},
      {"/d/b/", "b"},
      {"/d/b/.", "b"},
      {"/d/..", "/d/.."},
      {"/", "/"},
      {"a\\b.csv", "a\\b.csv"},
      {"site.kml", "site.kml"},
      {"/d/bad\xff.kml", "bad\xef\xbf\xbd.kml"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_display_name(c.path), c.expected) << c.path;
  }
  EXPECT_EQ(source_path_text("/d/bad\xff.kml"), "/d/bad\xef\xbf\xbd.kml");
}

TEST(IngestResultJson, WritesKeysInOrder) {
  IngestResult empty{LayerId{1}, 1, 3, {}};
  EXPECT_EQ(empty.serialize(), R"({"layerId":1,"fileIdx":1,"rowCount":3,"warnings":[]})");
  IngestResult warned{LayerId{7}, 2, 0, {"ignored Point on 'P1'", "a \"q\""}};
  EXPECT_EQ(warned.serialize(),
            R"({"layerId":7,"fileIdx":2,"rowCount":0,"warnings":["ignored Point on 'P1'","a \"q\""]})");
}

}  // namespace
}  // namespace korv
