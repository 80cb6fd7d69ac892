// Every analysis and the CSV export over layers a damaged or foreign file
// can hold: each command's reply and every row it left behind, compared
// byte for byte with the goldens in tests/data/whole_layer/. With
// KORV_WRITE_GOLDENS=1 the run writes the goldens instead of comparing.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algorithms/tests/wind_flight.hpp"
#include "app/commands/layers/plumes.hpp"
#include "app/tests/analysis_testing.hpp"
#include "core/parallel.hpp"
#include "storage/extras_codec.hpp"
#include "storage/layers.hpp"
#include "testsupport/flight.hpp"

namespace korv::testing {
namespace {

constexpr std::int64_t kSurveyStartMs = 1'700'000'000'000;
constexpr double kOriginLat = 51.0;
constexpr double kOriginLon = 7.0;

// Metres north of the origin, on a flat earth: the difference in degrees divided by the degrees
// per metre.
double north_m(double lat) { return (lat - kOriginLat) / kFlightDegreesPerMetre; }
double east_m(double lon) {
  // The factor is pi / 180. A degree of longitude shrinks with the cosine of the latitude, and the
  // origin's latitude is used for all points, which is close enough over a few hundred metres.
  return (lon - kOriginLon) * std::cos(kOriginLat * 0.017453292519943295) / kFlightDegreesPerMetre;
}

// A lawnmower survey with a plume 60 m east and 150 m north of its origin,
// and an attitude on every row.
std::vector<SensorPointRecord> lawnmower_file() {
  FlightOptions options;
  options.rate_hz = 2.0;
  options.start_ms = kSurveyStartMs;
  Flight flight(options);
  flight.start_at(0.0, -100.0, 0.0).transit(100.0).lawnmower(Lawnmower{});
  std::vector<SensorPointRecord> rows = flight.points();
  for (std::size_t k = 0; k < rows.size(); ++k) {
    SensorPointRecord& row = rows[k];
    const double dx = east_m(row.lon) - 60.0, dy = north_m(row.lat) - 150.0;
    // A Gaussian with a spread of 15 m, as 2 * 15 * 15 is 450, on a background of 2. The centre
    // reaches about 802 and a point 15 m away about 487. The last term adds a ripple of 0 to 0.12;
    // it comes from the row number and not from a random source, so each run gives the same rows.
    row.value = 2.0 + 800.0 * std::exp(-(dx * dx + dy * dy) / 450.0) + 0.01 * static_cast<double>(k % 13);
    row.alt_ttf = 20.0 + static_cast<double>(k % 3);
    row.altitude = 40.0 + 0.25 * static_cast<double>(k % 4);
    row.pitch = -5.0 + 0.5 * static_cast<double>(k % 5);
    row.roll = 2.0 - 0.7 * static_cast<double>(k % 4);
    // Steps of 37 degrees wrapped into 0 to below 360: row 10 would be 370 and becomes 10.
    row.heading = std::fmod(37.0 * static_cast<double>(k), 360.0);
    row.ground_speed = 5.0;
  }
  return rows;
}

// A flight for the wind: legs of six bearings after the survey, in the
// same field.
std::vector<SensorPointRecord> wind_file() {
  WindFlightSpec spec;
  spec.duration_s = 600.0;
  spec.rate_hz = 2.0;
  // One hour after the start of the first survey.
  spec.start_ms = kSurveyStartMs + 3'600'000;
  std::vector<SensorPointRecord> rows = wind_flight(spec);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    // Values stay between 2.0 and 2.2, so the plume in the layer comes from the survey rows.
    rows[k].value = 2.0 + 0.02 * static_cast<double>(k % 11);
    rows[k].alt_ttf = 30.0;
  }
  return rows;
}

// Gives each row a different raw number and one of five tags; the tag's prefix tells which flight
// the row came from. Row 6 of the survey gets raw 42 and tag s1. The note has a character of two
// bytes in UTF-8, so text that is cut or converted by bytes shows up in the dump.
void add_extras(std::vector<SensorPointRecord>& rows, std::string_view tag) {
  for (std::size_t k = 0; k < rows.size(); ++k) {
    rows[k].extras = R"({"raw":)" + std::to_string(k * 7) + R"(,"tag":")" + std::string(tag) +
                     std::to_string(k % 5) + R"(","note":"ä"})";
  }
}

// A layer of the store as one case leaves it; `damage` runs SQL on the
// written rows.
struct Case {
  std::string name;
  bool extras = false;
  bool empty_file = false;   // a file without rows between the two flights
  // The build looks at this first: when it is set, extras, empty_file and surveys have no effect.
  bool only_empty = false;   // the layer has one empty file and nothing else
  bool high_layer_id = false;
  std::size_t surveys = 1;  // survey files, each flown an hour after the one before
  std::vector<std::string> damage;  // "@L" is the layer id, "@E" the layer's first entry id
};

// The golden of an analysis is the output of these cases joined in this order, with each name as a
// heading. Adding, renaming or moving a case therefore changes all the goldens. SQLite reads 9e999
// as infinity because it overflows a double, and the infinite case changes the R-tree along with
// the table so that both agree. In the case beyond 32 bits, 4294967296 + 30 has 30 in its low 32
// bits, so an index cut to 32 bits would look valid.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {.name = "plain"},
      {.name = "extras", .extras = true},
      {.name = "undecodable extras",
       .extras = true,
       .damage = {"UPDATE sensor_point SET extras_json = x'28b52ffd2040' WHERE layer_id = @L AND idx = 40",
                  "UPDATE sensor_point SET extras_json = x'00010203' WHERE layer_id = @L AND idx = 1000"}},
      {.name = "infinite coordinates",
       .damage = {"UPDATE sensor_point SET lat = 9e999 WHERE layer_id = @L AND idx = 10",
                  "UPDATE sensor_point SET lon = -9e999 WHERE layer_id = @L AND idx = 11",
                  "UPDATE sensor_point SET lat = -9e999, lon = 9e999 WHERE layer_id = @L AND idx = 900",
                  "UPDATE sensor_rtree SET min_lat = 9e999, max_lat = 9e999 WHERE id = @E + 10",
                  "UPDATE sensor_rtree SET min_lon = -9e999, max_lon = -9e999 WHERE id = @E + 11",
                  "UPDATE sensor_rtree SET min_lat = -9e999, max_lat = -9e999, min_lon = 9e999, "
                  "max_lon = 9e999 WHERE id = @E + 900"}},
      {.name = "rows without entries",
       .extras = true,
       .damage = {"DELETE FROM sensor_rtree WHERE id IN (@E + 0, @E + 20, @E + 950)"}},
      {.name = "idx beyond 32 bits",
       .damage = {"UPDATE sensor_point SET idx = 4294967296 + 30 WHERE layer_id = @L AND idx = 30"}},
      {.name = "empty file", .extras = true, .empty_file = true},
      {.name = "only an empty file", .only_empty = true},
      {.name = "high layer id", .high_layer_id = true},
  };
  return all;
}

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, since that matches everywhere and the text would
// keep growing.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The input layers of one case. Of the analyses only algo_plume_q reads the wind and plume layers,
// but they are built for the others too.
struct Scene {
  LayerId source{0};
  LayerId wind{0};
  LayerId plume{0};
};

class WholeLayerGolden : public AnalysisFixture {
 protected:
  // Throws when a statement fails, so a case cannot go on with rows that were meant to be damaged.
  // A statement that matches no row still succeeds, so the idx it names has to exist.
  void exec(const std::string& sql) {
    with_store([&](const ProjectStore& store) {
      auto locked = store.lock_connection();
      auto done = locked->connection().execute(sql);
      if (!done) throw std::runtime_error(sql + ": " + done.error().message);
      return 0;
    });
  }

  // The order matters: the id sequence is moved before the source layer is made, and the damage
  // runs after all its files are written, because it addresses rows by their final idx.
  Scene build(const Case& c) {
    if (c.high_layer_id) {
      // The table sqlite_sequence has no unique key, so an insert beside an existing row would
      // leave two for the same table. With 2147483648 as the last id used, the next layer gets
      // 2147483649, which does not fit a signed 32-bit integer.
      exec("DELETE FROM sqlite_sequence WHERE name = 'layer'");
      exec("INSERT INTO sqlite_sequence (name, seq) VALUES ('layer', 2147483648)");
    }
    Scene scene;
    scene.source = make_layer("S");
    if (c.only_empty) {
      write_rows(scene.source, {}, "/data/empty.csv");
    } else {
      std::vector<SensorPointRecord> survey = lawnmower_file();
      std::vector<SensorPointRecord> wind = wind_file();
      if (c.extras) {
        add_extras(survey, "s");
        add_extras(wind, "w");
      }
      write_rows(scene.source, survey, "/data/survey.csv", "Pergam Falcon Plus (position CSV)");
      for (std::size_t copy = 1; copy < c.surveys; ++copy) {
        // The shift is made in place and adds up: the third copy starts three hours after the
        // first survey. Each row needs a timestamp, as the optional is dereferenced unchecked.
        for (SensorPointRecord& row : survey) *row.ts_ms += 3'600'000;
        write_rows(scene.source, survey, "/data/survey" + std::to_string(copy) + ".csv");
      }
      if (c.empty_file) write_rows(scene.source, {}, "/data/empty.csv");
      write_rows(scene.source, wind, "/data/wind.csv");
    }
    const std::string layer = std::to_string(scene.source.value);
    // The entry id of row 0. Ids within a layer follow idx, so "@E + 10" in a damage statement is
    // the entry of row 10.
    const std::string entry = std::to_string(rtree_entry_id(scene.source, 0));
    for (const std::string& sql : c.damage) exec(replaced(replaced(sql, "@L", layer), "@E", entry));

    scene.wind = make_layer("W", LayerKind::Wind);
    with_store([&](const ProjectStore& store) {
      const NewSourceFile file{"/data/w.csv", "w.csv", scene.wind, std::nullopt, std::nullopt};
      return store
          .insert_single_row_file(
              file, WindSampleRecord{kOriginLat, kOriginLon, std::nullopt, 3.0, 270.0, std::nullopt, std::nullopt})
          .has_value();
    });
    scene.plume = make_layer("P", LayerKind::Plumes);
    with_store([&](const ProjectStore& store) {
      // Turns metres east and north of the origin into degrees, the inverse of east_m and north_m.
      const auto at = [](double x, double y) {
        return Vertex{kOriginLon + x * kFlightDegreesPerMetre / std::cos(kOriginLat * 0.017453292519943295),
                      kOriginLat + y * kFlightDegreesPerMetre};
      };
      // A rectangle of 120 by 100 m around the simulated plume, whose centre is at 60 m east and
      // 150 m north.
      const std::vector<Vertex> square = {at(20, 100), at(140, 100), at(140, 200), at(20, 200)};
      auto row = plume_vertices_to_wkb("over the leak", square);
      if (!row || !store.add_drawn_plume(scene.plume, *row)) throw std::runtime_error("add_drawn_plume");
      return 0;
    });
    return scene;
  }

  // A mark that separates input layers from results: layers with a higher id were made later. It
  // takes the maximum, so the order of the list does not matter, and gives 0 when there are no
  // layers.
  std::int64_t last_layer_id() {
    std::int64_t last = 0;
    for (const LayerRecord& layer : layers()) last = std::max(last, layer.id.value);
    return last;
  }

  // Every column of the layer's rows in `table`, SQL-quoted, in key order;
  // the extras column as its decoded text.
  std::string table_dump(std::string_view table, LayerId layer, std::string_view order) {
    // The lock is held until the last row is read, since the statement steps on the locked
    // connection. SQLite promises no row order without ORDER BY, so the caller has to name a key
    // that leaves no ties. Table and order are pasted into the SQL and cannot be bound as
    // parameters.
    return with_store([&](const ProjectStore& store) {
      auto locked = store.lock_connection();
      auto statement = sqlite::Statement::prepare(
          locked->connection(), "SELECT * FROM " + std::string(table) + " WHERE layer_id = " +
                                    std::to_string(layer.value) + " ORDER BY " + std::string(order));
      if (!statement) throw std::runtime_error("prepare " + std::string(table));
      std::string out;
      while (*statement->step()) {
        out += table;
        for (int column = 0; column < statement->column_count(); ++column) {
          const std::string name = statement->column_name(column);
          // Column names are part of the dump, so a column added to the table changes the goldens
          // even where its values are NULL.
          out += " " + name + "=";
          if (name == "extras_json") {
            auto extras = decode_extras(*statement, column);
            // Extras that fail to decode are shown as their error in angle brackets. This lets a
            // damaged row be compared like the others instead of ending the dump.
            out += extras ? (*extras ? "'" + **extras + "'" : "NULL") : "<" + extras.error().message + ">";
          } else if (statement->column_type(column) == sqlite::Statement::ColumnType::Real) {
            // Reals are not read as text here: SQLite's text form keeps about 15 significant
            // digits, so two different doubles could look alike.
            out += exact(statement->column_double(column));
          } else if (statement->column_type(column) == sqlite::Statement::ColumnType::Blob) {
            auto hex = sqlite::Statement::prepare(locked->connection(), "SELECT hex(?)");
            (void)hex->bind_blob(1, statement->column_blob(column));
            (void)hex->step();
            // A blob may contain any byte, a newline included. As hex it stays on one line, which
            // the comparison by lines relies on.
            out += "x'" + hex->column_optional_text(0).value_or("") + "'";
          } else {
            out += statement->column_optional_text(column).value_or("NULL");
          }
        }
        out += "\n";
      }
      return out;
    });
  }

  // An entry id has the layer in its high 32 bits and the row's idx in the low 32. For example
  // 4294967306 is layer 1, row 10. The bounds are printed after the low half, so entries can be
  // matched to the rows dumped before them.
  std::string entry_dump(std::string_view rtree, LayerId layer) {
    return with_store([&](const ProjectStore& store) {
      auto locked = store.lock_connection();
      auto statement = sqlite::Statement::prepare(
          locked->connection(), "SELECT id & 4294967295, min_lat, max_lat, min_lon, max_lon FROM " +
                                    std::string(rtree) + " WHERE (id >> 32) = " + std::to_string(layer.value) +
                                    " ORDER BY id");
      std::string out;
      while (*statement->step()) {
        out += std::string(rtree) + " " + statement->column_optional_text(0).value_or("");
        for (int column = 1; column < 5; ++column) out += " " + exact(statement->column_double(column));
        out += "\n";
      }
      return out;
    });
  }

  // What a run left: every layer it made, row by row, and the plume layer's shapes.
  std::string written_since(std::int64_t before, const Scene& scene) {
    std::string out;
    for (const LayerRecord& layer : layers()) {
      if (layer.id.value <= before) continue;
      out += "layer " + layer.name + " " + std::string(debug_name(layer.kind)) + "\n";
      // Sensor and wind tables are both queried whatever the kind of the layer; a table without
      // rows for it adds nothing.
      out += table_dump("sensor_point", layer.id, "idx") + entry_dump("sensor_rtree", layer.id);
      out += table_dump("wind_sample", layer.id, "idx") + entry_dump("wind_rtree", layer.id);
    }
    // The plume layer is older than the run and is skipped by the loop, but a command can still
    // add shapes to it or change them, so it is dumped separately.
    out += table_dump("plume", scene.plume, "idx") + table_dump("plume_plane", scene.plume, "plume_idx, seq");
    return out;
  }

  std::string run_case(const Case& c, std::string_view analysis, const TempDir& folder) {
    const Scene scene = build(c);
    const std::string source = std::to_string(scene.source.value);
    // Has to come after the build, or the three input layers would count as results, and before
    // the command.
    const std::int64_t before = last_layer_id();
    const std::filesystem::path csv = folder.path() / "export.csv";
    // A name that matches no branch leaves the reply empty and still produces output, so a new
    // entry in kAnalyses needs a branch here as well.
    std::string reply;
    if (analysis == "qc_sensor_layer") {
      reply = call("qc_sensor_layer", R"({"layerId":)" + source + "}");
    } else if (analysis == "algo_leak_detection") {
      reply = call("algo_leak_detection", R"({"sourceLayerId":)" + source + "}");
    } else if (analysis == "algo_wind_estimation") {
      reply = call("algo_wind_estimation", R"({"sourceLayerId":)" + source + R"(,"overrides":{}})");
    } else if (analysis == "algo_lateral_correction") {
      reply = call("algo_lateral_correction", R"({"sourceLayerId":)" + source + R"(,"skipInvalid":true})");
    } else if (analysis == "algo_track_segmentation") {
      reply = call("algo_track_segmentation", R"({"sourceLayerId":)" + source + "}");
    } else if (analysis == "algo_plume_q") {
      reply = call("algo_plume_q", R"({"sourceLayerId":)" + source + R"(,"windLayerId":)" +
                                       std::to_string(scene.wind.value) + R"(,"plumeLayerId":)" +
                                       std::to_string(scene.plume.value) + "}");
    } else if (analysis == "layer_export csv") {
      reply = call("layer_export", R"({"layerId":)" + source + R"(,"format":"csv","outputPath":)" +
                                       json_text(csv.string()) + "}");
      // The temporary folder has a different path in each run, so the reply could not match a
      // stored golden with the path in it.
      reply = replaced(reply, folder.path().string(), "@DIR@");
    }
    // case_at finds its way back to a case by this "## " heading.
    std::string out = "## " + c.name + "\n" + reply + "\n" + written_since(before, scene);
    // The file is missing for the other analyses and when an export fails before creating it; then
    // the reply alone stands for the result.
    if (std::filesystem::exists(csv)) out += "export.csv:\n" + read_file(csv);
    return out;
  }
};

// A newline at the end makes no extra empty line: "a" and "b" with or without a final newline are
// two lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The case a line belongs to, and the number of stored rows that case wrote.
struct CaseAt {
  std::string name;
  std::size_t rows = 0;
};

CaseAt case_at(const std::vector<std::string>& lines, std::size_t at) {
  // The position may lie past the end, when one text is a prefix of the other; it is then treated
  // as the end of the last case.
  std::size_t start = at < lines.size() ? at : lines.size();
  while (start > 0 && !lines[start - 1].starts_with("## ")) --start;
  CaseAt found{start > 0 ? lines[start - 1].substr(3) : "(before every case)", 0};
  for (std::size_t line = start; line < lines.size() && !lines[line].starts_with("## "); ++line) {
    const std::string& text = lines[line];
    // Rows from table_dump have this column, while the R-tree lines of entry_dump do not, so
    // entries are not counted as rows.
    if (text.find(" layer_id=") != std::string::npos) ++found.rows;
  }
  return found;
}

// Where a failure is: the first line that differs, its case, and how many
// rows the case wrote on each side.
std::string first_difference(const std::string& expected, const std::string& actual) {
  const std::vector<std::string> golden = lines_of(expected);
  const std::vector<std::string> now = lines_of(actual);
  std::size_t line = 0;
  while (line < golden.size() && line < now.size() && golden[line] == now[line]) ++line;
  const auto shown = [](const std::vector<std::string>& lines, std::size_t at) {
    // Replies and rows can be very long, so a line is cut to 400 characters; a difference further
    // along is then not visible in the message.
    return at < lines.size() ? lines[at].substr(0, 400) : std::string("(the end)");
  };
  const CaseAt in_golden = case_at(golden, line);
  const CaseAt in_actual = case_at(now, line);
  return " at line " + std::to_string(line + 1) + ", case \"" + in_golden.name + "\" (" +
         std::to_string(in_golden.rows) + " rows in the golden, " + std::to_string(in_actual.rows) +
         " now)\n  golden: " + shown(golden, line) + "\n  actual: " + shown(now, line);
}

// Each string selects the branch in run_case and also names the golden: "layer_export csv" is
// stored as layer_export_csv.txt.
const char* const kAnalyses[] = {"qc_sensor_layer",        "algo_leak_detection",     "algo_wind_estimation",
                                 "algo_lateral_correction", "algo_track_segmentation", "algo_plume_q",
                                 "layer_export csv"};

TEST_F(WholeLayerGolden, EveryAnalysisOverEveryCaseMatchesItsGolden) {
  // Only the presence of the variable is tested, so setting it to 0 also writes the goldens.
  const bool write = std::getenv("KORV_WRITE_GOLDENS") != nullptr;
  for (const char* analysis : kAnalyses) {
    std::string actual;
    for (const Case& c : cases()) {
      // Each combination gets a fresh project, so layer ids start over and do not depend on the
      // cases before it.
      TempDir project_dir;
      TempDir out_dir;
      open_project(project_dir.path());
      actual += run_case(c, analysis, out_dir);
      // The project is released before the two folders are deleted at the end of the iteration.
      ASSERT_TRUE(take_active_project(*state));
    }
    const std::filesystem::path golden =
        fixture_path("whole_layer") / (replaced(analysis, " ", "_") + ".txt");
    if (write) {
      std::filesystem::create_directories(golden.parent_path());
      // Binary mode keeps line ends as they are, and the temporary stream is closed at the end of
      // the statement.
      std::ofstream(golden, std::ios::binary) << actual;
      continue;
    }
    ASSERT_TRUE(std::filesystem::exists(golden)) << golden;
    const std::string expected = read_file(golden);
    // The texts are compared by hand because EXPECT_EQ would print both in full. A failure does
    // not stop the loop, so one run reports all analyses that differ.
    if (actual != expected) ADD_FAILURE() << analysis << " differs from " << golden << first_difference(expected, actual);
  }
}

// Every analysis and the export over layers of many blocks, run with a
// thread budget of one and of eight: the replies and every row left behind
// are the same byte for byte.
TEST_F(WholeLayerGolden, EveryAnalysisLeavesTheSameRowsWithOneThreadOrEight) {
  // The two bad rows lie far apart and contain different bytes. With several threads the later one
  // may be reached first, yet the reply and the rows must be those of a run that goes through them
  // in order.
  const std::vector<Case> large = {
      {.name = "many surveys", .extras = true, .surveys = 16},
      {.name = "many surveys, two undecodable extras",
       .extras = true,
       .surveys = 16,
       .damage = {"UPDATE sensor_point SET extras_json = x'00010203' WHERE layer_id = @L AND idx = 33000",
                  "UPDATE sensor_point SET extras_json = x'28b52ffd2040' WHERE layer_id = @L AND idx = 17000"}},
  };
  const auto run_all = [&](std::size_t budget) {
    parallel::set_thread_budget(budget);
    std::map<std::string, std::string> outputs;
    for (const char* analysis : kAnalyses) {
      for (const Case& c : large) {
        TempDir project_dir;
        TempDir out_dir;
        open_project(project_dir.path());
        outputs[analysis] += run_case(c, analysis, out_dir);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns
        // the map.
        EXPECT_TRUE(take_active_project(*state));
      }
    }
    // The budget outlasts this call, so it is set to 0 and the last run's number does not carry
    // over to later tests.
    parallel::set_thread_budget(0);
    return outputs;
  };
  const std::map<std::string, std::string> alone = run_all(1);
  const std::map<std::string, std::string> eight = run_all(8);
  for (const auto& [analysis, output] : alone) {
    EXPECT_GT(output.size(), 0u);
    if (output != eight.at(analysis)) {
      // In this message the side labelled golden is the run with one thread and the side labelled
      // actual is the run with eight.
      ADD_FAILURE() << analysis << " differs between one thread and eight" << first_difference(output, eight.at(analysis));
    }
  }
}

}  // namespace
}  // namespace korv::testing
