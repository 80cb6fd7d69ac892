// Requests of the korv scheme: the answers with their headers, and the log
// lines that let an empty map be diagnosed without flooding the log.

#include <gtest/gtest.h>

#include <thread>

#include "app/commands/layers/tile_requests.hpp"
#include "app/commands/layers/tiles.hpp"
#include "app/tests/captured_log.hpp"
#include "app/tests/tile_testing.hpp"

namespace korv {
namespace {

using testing::CapturedLog;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The answers are compared as vectors of pairs, so the order of the headers counts as well as
// their values: Content-Type comes first for a tile and second for plain text.
const Headers kTileHeaders = {{"Content-Type", "application/vnd.mapbox-vector-tile"},
                              {"Access-Control-Allow-Origin", "*"},
                              {"Cache-Control", "no-store, no-cache, must-revalidate"},
                              {"Pragma", "no-cache"}};
const Headers kTextHeaders = {{"Access-Control-Allow-Origin", "*"},
                              {"Content-Type", "text/plain; charset=utf-8"},
                              {"X-Content-Type-Options", "nosniff"}};

class TileRequestTest : public testing::TileProjectTest {
 protected:
  // The base class has already opened the project when this body runs, and the layer must exist
  // before points can be written to it.
  TileRequestTest() {
    sensor = layer("s");
    write_points(sensor, dense_points(kSiteTile, 5));
  }
  // Every request of a test passes the same records, which is how the logging of firsts and the
  // limit on failures carry from one request to the next. Each test gets a new fixture and so
  // starts from new records.
  SchemeAnswer request(const std::string& uri) { return tile_request_job(shell, state, uri, records); }
  std::string id() const { return std::to_string(sensor.value); }

  LayerId sensor;
  TileRequestRecords records;
};

TEST_F(TileRequestTest, AnswersTilesAndPlainTextFailures) {
  auto served = serve_tile(nullptr, *state, sensor, ColorAttribute::Value, 14, 8565, 5762);
  ASSERT_TRUE(served);
  const std::string tile(served->begin(), served->end());
  struct Case { std::string uri; int status; std::string body; };
  // A URI that does not parse gives 404 and is echoed whole, query included. One that parses but
  // cannot be answered gives 500: layer -3 is a readable id that is not found, and z=30 is a
  // readable but invalid coordinate. A plus sign before the id is accepted, while the suffix in
  // capitals is not.
  const Case cases[] = {
      {"korv://localhost/tile/" + id() + "/value/14/8565/5762.mvt?k=r2", 200, tile},
      {"korv://tile/+" + id() + "/value/14/8565/5762.mvt?k=r1", 200, tile},
      {"korv://tile/" + id() + "/value/14/8565/5762.MVT", 404,
       "not a tile URI: korv://tile/" + id() + "/value/14/8565/5762.MVT"},
      {"korv://localhost/tiles/3/value/14/1/1?q=1", 404, "not a tile URI: korv://localhost/tiles/3/value/14/1/1?q=1"},
      {"korv://tile/-3/value/14/1/1", 500, "tile error: core: layer not found: LayerId(-3)"},
      {"korv://tile/" + id() + "/value/30/0/0", 500,
       "tile error: internal: invalid tile: invalid tile coordinate z=30 x=0 y=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const SchemeAnswer answer = request(c.uri);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.headers, c.status == 200 ? kTileHeaders : kTextHeaders);
  }
  const SchemeAnswer early = tile_request_job(shell, nullptr, "korv://tile/1/value/1/0/0", records);
  EXPECT_EQ(early.status, 500);
  EXPECT_EQ(early.body, "tile error: application state is not ready");
}

TEST_F(TileRequestTest, FirstRequestAndFirstTileAreLoggedOnce) {
  CapturedLog log;
  const std::string bad = "korv://tile/x/value/1/0/0";
  const std::string good = "korv://tile/" + id() + "/value/14/8565/5762";
  // The unreadable URI goes first, so the first-request line must report parsed=false and the good
  // request after it must not log a second one.
  request(bad);
  const SchemeAnswer answer = request(good);
  request(good);
  request("korv://tile/" + id() + "/value/30/0/0");
  EXPECT_EQ(log.count("[tiles][INFO] first tile request: uri=" + bad + " parsed=false"), 1u);
  EXPECT_EQ(log.count("first tile request"), 1u);
  EXPECT_EQ(log.count("[tiles][INFO] first tile served ok: uri=" + good + " bytes=" + std::to_string(answer.body.size())), 1u);
  EXPECT_EQ(log.count("first tile served ok"), 1u);
  EXPECT_EQ(log.count("[tiles][ERROR] tile request failed: status=500 uri=korv://tile/" + id() +
                      "/value/30/0/0 detail=internal: invalid tile: invalid tile coordinate z=30 x=0 y=0"),
            1u);
}

TEST_F(TileRequestTest, OnlyTheFirstTwentyFailuresAreLogged) {
  CapturedLog log;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Eight threads with five requests each give 40 failures on the shared records. All 40
        // must still be answered with 404, though only 20 are logged, and the notice of
        // suppression must appear once however the threads interleave.
        if (request("korv://tile/" + std::to_string(t) + "/nope/1/0/" + std::to_string(i)).status == 404) ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 40);
  EXPECT_EQ(log.count("tile request failed: status=404 uri=korv://tile/"), 20u);
  EXPECT_EQ(log.count("detail=unrecognized tile URI"), 20u);
  EXPECT_EQ(log.count("[tiles][ERROR] further tile-request errors suppressed after 20"), 1u);
}

}  // namespace
}  // namespace korv
