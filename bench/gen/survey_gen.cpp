/*
 * Writes synthetic survey inputs: a sensor log, a wind log, a KML document, and a KMZ wrapped
 * around a KML already on disk. The first three share one path: open an Output, seed one Random,
 * turn each index into a row or placemark, and let finish() report the byte count or the failure.
 * A reading's true position depends on its index alone, while its noise comes from the shared
 * Random stream. The order of draws is therefore part of the output: an added, removed or moved
 * draw shifts the values that follow. The KMZ step builds its archive in memory instead.
 */
#include "bench/gen/survey_gen.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <numbers>
#include <vector>

#include "ingest/tests/zip_builder.hpp"

namespace korv::gen {
namespace {

namespace fs = std::filesystem;

// splitmix64: tiny, seedable and identical on every platform, unlike the
// standard distributions.
class Random {
 public:
  // Multiplying and offsetting spreads neighbouring seeds such as 1 and 2 far apart, and keeps
  // seed 0 from starting at state 0.
  explicit Random(std::uint64_t seed)
      : state_(seed * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Keeps the top 53 bits, the precision of a double, and scales them by 2^-53, so the result lies
  // in [0, 1) and 1.0 cannot occur.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Box-Muller transform: two uniform draws give one standard normal value. The sine partner is
  // dropped, so a call always advances the state by two steps.
  double gaussian() {
    // uniform() can return 0, whose logarithm is minus infinity; the tiny offset keeps the result
    // finite and is lost in rounding for the other values.
    const double u = uniform() + 1e-300;
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * std::numbers::pi * uniform());
  }

 private:
  std::uint64_t state_;
};

// Buffered output; a failed write is reported once at the end.
class Output {
 public:
  explicit Output(const fs::path& path) : file_(std::fopen(path.c_str(), "wb")) {}
  ~Output() {
    if (file_) std::fclose(file_);
  }
  bool opened() const { return file_ != nullptr; }
  // The only append that checks the 1 MiB threshold. The number helpers below just grow the
  // buffer, so a row has to pass through add() now and then, as it does with its commas and line
  // end.
  void add(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= (1u << 20)) flush();
  }
  void add_fixed(double value, int precision) {
    char text[48];
    auto [end, ec] =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, precision);
    // to_chars writes no terminator, so the end pointer bounds the text. If the number does not
    // fit in 48 characters, the range is empty and nothing is appended.
    buffer_.append(text, ec == std::errc{} ? end : text);
  }
  void add_int(std::int64_t value) {
    // The longest 64-bit value takes 20 characters with its sign, so the conversion cannot run out
    // of room and ec needs no check.
    char text[24];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    buffer_.append(text, end);
  }
  // Pads with leading zeros to at least `width`; longer numbers are not cut. 7 at width 3 gives
  // "007".
  void add_padded(std::int64_t value, int width) {
    char text[24];
    std::snprintf(text, sizeof text, "%0*lld", width, static_cast<long long>(value));
    buffer_.append(text);
  }
  Written finish() {
    flush();
    // Closing can fail too, when stdio writes out its last bytes, so its result counts. file_ is
    // cleared on both paths because the stream is gone after fclose even on failure, and the
    // destructor would close it again.
    if (!file_ || std::fclose(file_) != 0) {
      file_ = nullptr;
      return std::unexpected("could not write the file");
    }
    file_ = nullptr;
    return written_;
  }

 private:
  void flush() {
    // A short write closes the file and leaves file_ null. Later flushes then write nothing but
    // still empty the buffer, so memory stays bounded, and finish() turns the null into the error.
    if (file_ && std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) {
      std::fclose(file_);
      file_ = nullptr;
    }
    written_ += buffer_.size();
    buffer_.clear();
  }
  std::FILE* file_;
  std::string buffer_;
  std::uint64_t written_ = 0;
};

// Length of a degree of latitude. A degree of longitude is shorter by the cosine of the latitude,
// about 75,900 m at the site.
constexpr double kMetresPerDegree = 111'320.0;
constexpr double kSiteLat = 47.0;
constexpr double kSiteLon = 8.2;

// The survey plan: fields of parallel lines joined by half-circle turns,
// fields laid out eight to a row.
constexpr double kLineLength = 600.0;
constexpr double kLineSpacing = 10.0;
// Must stay even: pose_at takes the direction from the running line number, and an even count
// makes each field start eastward.
constexpr int kLinesPerField = 60;
constexpr double kFieldPitch = 800.0;
constexpr double kStep = 0.42;  // metres per reading at 4.2 m/s and 10 Hz

struct Pose {
  double x = 0, y = 0;  // metres east and north of the site
  double heading = 0;   // degrees, clockwise from north
  bool turning = false;
  std::uint64_t field = 0;
  std::uint64_t line = 0;
};

// Works from the index alone, with no state carried between readings. After the last line of a
// field the position jumps to the origin of the next field.
Pose pose_at(std::uint64_t index) {
  const double turn_length = std::numbers::pi * kLineSpacing / 2.0;
  const auto per_line = static_cast<std::uint64_t>((kLineLength + turn_length) / kStep);
  const std::uint64_t line_total = index / per_line;
  const double along = static_cast<double>(index % per_line) * kStep;
  Pose pose;
  pose.field = line_total / kLinesPerField;
  // Counts on across fields, unlike the local `line` below; the Note column prints this one.
  pose.line = line_total;
  const auto line = static_cast<double>(line_total % kLinesPerField);
  // Field 9 sits in column 1 of row 1, so its origin is 800 m east and 800 m north.
  const double origin_x = static_cast<double>(pose.field % 8) * kFieldPitch;
  const double origin_y = static_cast<double>(pose.field / 8) * kFieldPitch;
  const bool eastward = line_total % 2 == 0;
  if (along < kLineLength) {
    pose.x = origin_x + (eastward ? along : kLineLength - along);
    pose.y = origin_y + line * kLineSpacing;
    pose.heading = eastward ? 90.0 : 270.0;
    return pose;
  }
  // Half circle to the next line, turning north.
  const double angle = (along - kLineLength) / turn_length * std::numbers::pi;
  const double radius = kLineSpacing / 2.0;
  // The centre lies midway between this line and the next, so y climbs from this line at angle 0
  // to the next one at angle pi.
  const double centre_y = origin_y + line * kLineSpacing + radius;
  pose.turning = true;
  pose.y = centre_y - radius * std::cos(angle);
  pose.x = eastward ? origin_x + kLineLength + radius * std::sin(angle)
                    : origin_x - radius * std::sin(angle);
  pose.heading =
      eastward ? 90.0 - angle * 180.0 / std::numbers::pi : 270.0 + angle * 180.0 / std::numbers::pi;
  // fmod keeps the sign of its argument, hence the added 360. At 120 degrees into a turn an
  // eastward line gives -30, which becomes 330, and a westward one gives 390, which becomes 30.
  pose.heading = std::fmod(pose.heading + 360.0, 360.0);
  return pose;
}

// Two sources per field, plumes blown eastward and widening downwind.
double methane_at(double x, double y, std::uint64_t field, std::uint64_t seed) {
  // Reseeded from the seed and field on each call, so all readings of a field see the same two
  // sources and the row's own random stream is not touched.
  Random place(seed ^ (field * 0xD6E8FEB86659FD93ULL));
  const double origin_x = static_cast<double>(field % 8) * kFieldPitch;
  const double origin_y = static_cast<double>(field / 8) * kFieldPitch;
  double excess = 0.0;
  for (int source = 0; source < 2; ++source) {
    // With sources at most 400 m along the line and plumes cut off 200 m downwind, a plume ends
    // within the 600 m line.
    const double sx = origin_x + 50.0 + place.uniform() * 350.0;
    const double sy = origin_y + 60.0 + place.uniform() * 480.0;
    const double strength = 40.0 + place.uniform() * 400.0;
    const double downwind = x - sx;
    // Comes after the three draws, so skipping the first source does not move the second one.
    if (downwind < -5.0 || downwind > 200.0) continue;
    // 100 m downwind the width is 3 + 12 = 15 m, and the factor 3 / width lowers the centre value
    // to a fifth of the strength. Just upwind the width stays at 3 m.
    const double width = 3.0 + 0.12 * std::max(downwind, 0.0);
    const double across = y - sy;
    excess += strength * std::exp(-across * across / (2 * width * width)) * (3.0 / width);
  }
  return excess;
}

// Fills two columns, Date and Time, including the comma between them. 1500 ms after the survey
// start gives "2024/03/05,08:00:01.500".
void add_date_time(Output& out, std::int64_t ms_since_epoch) {
  using namespace std::chrono;
  const sys_time<milliseconds> when{milliseconds{ms_since_epoch}};
  const auto day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss clock{when - day};
  out.add_int(static_cast<int>(date.year()));
  out.add("/");
  out.add_padded(static_cast<unsigned>(date.month()), 2);
  out.add("/");
  out.add_padded(static_cast<unsigned>(date.day()), 2);
  out.add(",");
  out.add_padded(clock.hours().count(), 2);
  out.add(":");
  out.add_padded(clock.minutes().count(), 2);
  out.add(":");
  out.add_padded(clock.seconds().count(), 2);
  out.add(".");
  out.add_padded(clock.subseconds().count(), 3);
}

constexpr std::int64_t kSurveyStartMs = 1'709'625'600'000;  // 2024-03-05 08:00:00 UTC

// Writes the columns in the order of sensor_csv_header(); the two must change together. The number
// of draws per row is fixed, so the noise option alters the position columns and leaves the others
// as they were.
void add_sensor_row(Output& out, Random& random, std::uint64_t index, const SensorCsvOptions& options) {
  const std::uint64_t seed = options.seed;
  const Pose pose = pose_at(index);
  // GNSS noise: a few decimetres, with an occasional multipath jump.
  double noise_x = random.gaussian() * options.gnss_noise_m;
  double noise_y = random.gaussian() * options.gnss_noise_m;
  // One row in 5000 on average jumps 5 m: 4 m east and 3 m south. It does not scale with the noise
  // option.
  if (random.next() % 5000 == 0) noise_x += 4.0, noise_y -= 3.0;
  const double lat = kSiteLat + (pose.y + noise_y) / kMetresPerDegree;
  const double lon =
      kSiteLon +
      (pose.x + noise_x) / (kMetresPerDegree * std::cos(kSiteLat * std::numbers::pi / 180.0));
  const double altitude =
      32.0 + 2.0 * std::sin(static_cast<double>(index) * 1e-4) + random.gaussian() * 0.2;
  // Samples the plume at the true position, not the noisy one, so the logged coordinates are
  // slightly off from where the gas was met. Noise cannot push the value below zero.
  const double methane =
      std::max(0.0, 1.9 + random.gaussian() * 0.08 + methane_at(pose.x, pose.y, pose.field, seed));
  const double t = static_cast<double>(index);

  add_date_time(out, kSurveyStartMs + static_cast<std::int64_t>(index) * 100);
  out.add(",");
  out.add_fixed(random.gaussian() * 1.5, 2);  // Pitch
  out.add(",");
  out.add_fixed(random.gaussian() * 2.0 + (pose.turning ? 8.0 : 0.0), 2);  // Roll
  out.add(",");
  // The added 360 keeps a heading near north from going negative before the wrap.
  out.add_fixed(std::fmod(pose.heading + random.gaussian() * 1.5 + 360.0, 360.0), 1);
  out.add(",");
  out.add_fixed(lat, 7);
  out.add(",");
  out.add_fixed(lon, 7);
  out.add(",");
  out.add_fixed(altitude, 2);
  out.add(",");
  out.add_fixed(4.2 + random.gaussian() * 0.15 - (pose.turning ? 1.0 : 0.0), 2);  // Velocity
  out.add(",");
  out.add_fixed(altitude - 2.5 + random.gaussian() * 0.1, 2);  // ALT:Altitude
  out.add(",");
  out.add_fixed(methane, 3);
  out.add(random.next() % 997 == 0 ? ",1," : ",0,");  // GAS:Status
  out.add_fixed(21.5 + 3.0 * std::sin(t * 2e-6), 1);  // Temp
  out.add(",");
  out.add_fixed(1013.2 + random.gaussian() * 0.3, 1);  // Pressure
  out.add(",");
  out.add_fixed(45.0 + 5.0 * std::sin(t * 3e-6), 1);  // Humidity
  out.add(",");
  out.add_fixed(16.8 - std::fmod(t * 1e-6, 2.5), 2);  // Battery
  out.add(random.next() % 200 == 0 ? ",FLOAT," : ",RTK,");
  out.add_int(12 + static_cast<std::int64_t>(random.next() % 5));  // GPS:Sats
  out.add(",");
  out.add_fixed(0.7 + random.uniform() * 0.5, 2);  // HDOP
  out.add(",");
  out.add_fixed(98.5 + random.gaussian() * 0.5, 1);  // Laser:Power
  out.add(",");
  out.add_fixed(87.0 + random.gaussian() * 3.0, 1);  // Laser:Signal
  out.add(",");
  out.add_fixed(0.45 + random.uniform() * 0.1, 3);  // Reflectance
  out.add(pose.turning ? ",turn,FX-0042," : ",survey,FX-0042,");
  // The Note cell stays empty on the other rows; the comma before it is already written with the
  // serial.
  if (index % 1000 == 0) {
    out.add("line ");
    out.add_int(static_cast<std::int64_t>(pose.line));
  }
  out.add("\n");
}

void add_ring(std::string& out, Random& random, double lon, double lat, double radius,
              bool altitudes) {
  out += "<LinearRing><coordinates>";
  char tuple[64];
  double first_lon = 0, first_lat = 0;
  for (int point = 0; point <= 20; ++point) {
    double plon, plat;
    if (point == 20) {
      // Repeats the stored first vertex. Computing it again would draw a new radius and leave the
      // ring open.
      plon = first_lon, plat = first_lat;  // closed ring
    } else {
      const double angle = point * std::numbers::pi / 10.0;
      // Each vertex lies between 0.85 and 1.15 of the radius. The farthest point of a hole,
      // 0.000345 degrees out, thus stays inside the outer ring, whose vertices start at 0.00085.
      const double r = radius * (0.85 + 0.3 * random.uniform());
      plon = lon + r * std::cos(angle);
      plat = lat + r * std::sin(angle);
      if (point == 0) first_lon = plon, first_lat = plat;
    }
    std::snprintf(tuple, sizeof tuple, altitudes ? "%.6f,%.6f,12.5 " : "%.6f,%.6f ", plon, plat);
    out += tuple;
  }
  out += "</coordinates></LinearRing>";
}

void add_polygon(std::string& out, Random& random, std::uint64_t index, double lon, double lat) {
  out += "<Polygon><outerBoundaryIs>";
  add_ring(out, random, lon, lat, 0.001, index % 3 == 0);
  out += "</outerBoundaryIs>";
  if (index % 5 == 0) {
    out += "<innerBoundaryIs>";
    add_ring(out, random, lon, lat, 0.0003, index % 3 == 0);
    out += "</innerBoundaryIs>";
  }
  out += "</Polygon>";
}

// Lays placemarks out 1000 to a row, 0.003 degrees apart: index 2345 lands in column 345 of row 2,
// at longitude 9.235 and latitude 47.006.
void add_placemark(std::string& out, Random& random, std::uint64_t index) {
  out += "<Placemark><name>Field " + std::to_string(index) + "</name>";
  const double lon = kSiteLon + static_cast<double>(index % 1000) * 0.003;
  const double lat = kSiteLat + static_cast<double>(index / 1000) * 0.003;
  if (index % 7 == 0) {
    out += "<MultiGeometry>";
    add_polygon(out, random, index, lon, lat);
    // Passing index + 1 lets the second polygon choose its altitudes and hole separately:
    // placemark 14 has neither in its first polygon and both in its second.
    add_polygon(out, random, index + 1, lon + 0.0015, lat);
    out += "</MultiGeometry>";
  } else {
    add_polygon(out, random, index, lon, lat);
  }
  out += "</Placemark>\n";
}

std::uint16_t zip_method(KmzMethod method) {
  switch (method) {
    case KmzMethod::Bzip2:
      return testing::kBzip2;
    case KmzMethod::Zstd:
      return testing::kZstd;
    case KmzMethod::Deflate:
      break;
  }
  return testing::kDeflate;
}

}  // namespace

const char* sensor_csv_header() {
  return "Date,Time,Pitch,Roll,Heading,Latitude,Longitude,Altitude,Velocity,ALT:Altitude,GAS:"
         "Methane,"
         "GAS:Status,Temp,Pressure,Humidity,Battery,GPS:Fix,GPS:Sats,HDOP,Laser:Power,Laser:Signal,"
         "Reflectance,Mode,Serial,Note";
}

Written write_sensor_csv(const fs::path& path, const SensorCsvOptions& options) {
  Output out(path);
  if (!out.opened()) return std::unexpected("could not create " + path.string());
  out.add(sensor_csv_header());
  out.add("\n");
  Random random(options.seed);
  // A write failure does not stop the loop; it surfaces in finish(). With zero rows the file holds
  // just the header.
  for (std::uint64_t i = 0; i < options.rows; ++i) add_sensor_row(out, random, i, options);
  return out.finish();
}

Written write_wind_csv(const fs::path& path, const WindCsvOptions& options) {
  Output out(path);
  if (!out.opened()) return std::unexpected("could not create " + path.string());
  out.add("tripod_id,latitude,longitude,height,UTC_timestamp,wind_speed,wind_direction\n");
  out.add("char,deg,deg,m,utc,m/s,deg\n");
  Random random(options.seed);
  double direction = 260.0;
  for (std::uint64_t i = 0; i < options.rows; ++i) {
    // A random walk: each row steps from the previous direction, so rows cannot be computed on
    // their own as poses can.
    direction = std::fmod(direction + random.gaussian() * 2.0 + 360.0, 360.0);
    const double speed = std::max(
        0.0, 3.5 + 1.5 * std::sin(static_cast<double>(i) * 1e-3) + random.gaussian() * 0.6);
    out.add("T1,47.0031,8.1990,10.0,");
    // Shares the sensor log's start time. At the default sizes both logs span 100,000 seconds:
    // 10,000 rows of 10 s and 1,000,000 rows of 0.1 s.
    const std::int64_t ms = kSurveyStartMs + static_cast<std::int64_t>(i) * 10'000;
    char stamp[48];
    using namespace std::chrono;
    const sys_time<seconds> when{seconds{ms / 1000}};
    const auto day = floor<days>(when);
    const year_month_day date{day};
    const hh_mm_ss clock{when - day};
    std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02u %02lld:%02lld:%02lld",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<long long>(clock.hours().count()),
                  static_cast<long long>(clock.minutes().count()),
                  static_cast<long long>(clock.seconds().count()));
    out.add(stamp);
    out.add(",");
    out.add_fixed(speed, 2);
    out.add(",");
    out.add_fixed(direction, 1);
    out.add("\n");
  }
  return out.finish();
}

Written write_kml(const fs::path& path, const KmlOptions& options) {
  Output out(path);
  if (!out.opened()) return std::unexpected("could not create " + path.string());
  out.add(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml "
      "xmlns=\"http://www.opengis.net/kml/2.2\"><Document>\n");
  Random random(options.seed);
  // Reused for each placemark so its capacity is kept; Output takes the finished text in one
  // piece.
  std::string placemark;
  for (std::uint64_t i = 0; i < options.polygons; ++i) {
    placemark.clear();
    add_placemark(placemark, random, i);
    out.add(placemark);
  }
  out.add("</Document></kml>\n");
  return out.finish();
}

Written write_kmz(const fs::path& kml, const fs::path& kmz, KmzMethod method) {
  std::ifstream in(kml, std::ios::binary);
  if (!in) return std::unexpected("could not read " + kml.string());
  // The extra parentheses around the first iterator stop the line from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string archive =
      testing::build_zip({{"doc.kml", std::move(text), zip_method(method)}});
  std::ofstream out(kmz, std::ios::binary);
  out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
  // Flushing here brings a failed open or write to light while it can still be returned; the
  // destructor would swallow it.
  if (!out.flush()) return std::unexpected("could not write " + kmz.string());
  return archive.size();
}

}  // namespace korv::gen
