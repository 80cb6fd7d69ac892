// The tile address read from a request URI of the korv scheme.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tiles/tile_uri.hpp"

namespace korv {
namespace {

// Runs a table of URIs through parse_tile_uri and compares each outcome with a full address or
// with nullopt for a refusal. The accepted rows show what may vary: a localhost host, a query, the
// .mvt suffix, a plus sign and a negative layer id. The refused rows each break one of the path's
// rules.
TEST(TileUri, ParsesTheAddressOrRefusesTheUri) {
  const TileRequestAddress tile_3{LayerId{3}, ColorAttribute::Value, {14, 8765, 5678}};
  struct Case {
    std::string uri;
    std::optional<TileRequestAddress> address;
  };
  // Zoom 30 parses although it is above kMaxTileZoom, because parsing checks only that a number
  // fits its type: 300 is too big for eight bits, 4294967296 for 32 bits and 9223372036854775808
  // for a signed 64-bit id.
  const Case cases[] = {
      {"korv://localhost/tile/3/value/14/8765/5678.mvt?k=r2", tile_3},
      {"korv://tile/3/value/14/8765/5678", tile_3},
      {"korv://tile/+3/value/14/8765/5678", tile_3},
      {"korv://tile/-3/value/14/8765/5678", TileRequestAddress{LayerId{-3}, ColorAttribute::Value, {14, 8765, 5678}}},
      {"korv://tile/3/alt_ttf/+14/+1/+2", TileRequestAddress{LayerId{3}, ColorAttribute::AltTtf, {14, 1, 2}}},
      {"korv://tile/3/altitude/30/0/0", TileRequestAddress{LayerId{3}, ColorAttribute::Altitude, {30, 0, 0}}},
      {"korv://tile/3/value/14/8765/5678.MVT", std::nullopt},
      {"korv://tile/3/value/14/8765/5678/", std::nullopt},
      {"korv://tile/3/value/14/8765/5678/9", std::nullopt},
      {"korv://tile/3/value//8765/5678", std::nullopt},
      {"korv://tile/3/value/14/8765", std::nullopt},
      {"korv://tile/3/Value/14/8765/5678", std::nullopt},
      {"korv://tile/3/value/300/8765/5678", std::nullopt},
      {"korv://tile/3/value/-0/8765/5678", std::nullopt},
      {"korv://tile/3/value/+-1/8765/5678", std::nullopt},
      {"korv://tile/9223372036854775808/value/14/1/1", std::nullopt},
      {"korv://tile/3/value/14/8765/5678%2Emvt", std::nullopt},
      {"korv://tile/3/value/14/4294967296/1", std::nullopt},
      {"korv://tile/ 3/value/14/1/1", std::nullopt},
      {"korv://localhost/tiles/3/value/14/1/1?q=1", std::nullopt},
      {"http://localhost/tile/3/value/14/1/1", std::nullopt},
  };
  for (const Case& c : cases) {
    // All rows share one assertion, so the trace tells which URI failed.
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(parse_tile_uri(c.uri), c.address);
  }
}

}  // namespace
}  // namespace korv
