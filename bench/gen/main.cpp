// korv-gen: writes the benchmark surveys.
//   korv-gen sensor OUT.csv [--rows N] [--seed S] [--gnss-noise-m M]
//   korv-gen wind OUT.csv [--rows N] [--seed S]
//   korv-gen kml OUT.kml [--polygons N] [--seed S]
//   korv-gen kmz IN.kml OUT.kmz deflate|bzip2|zstd

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bench/gen/survey_gen.hpp"

namespace {

// Takes the argument after the first one equal to `name`. The bound i + 1 < argc means a flag
// given last, without a value, is passed over and the fallback holds. A value that is no number
// reads as 0.
std::uint64_t flag(int argc, char** argv, std::string_view name, std::uint64_t fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::strtoull(argv[i + 1], nullptr, 10);
  }
  return fallback;
}

// The same search as flag, with the value read as a decimal fraction.
double decimal_flag(int argc, char** argv, std::string_view name, double fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::strtod(argv[i + 1], nullptr);
  }
  return fallback;
}

// Returns 2 for a wrong command line, apart from the 1 that report returns for a failed write.
int usage() {
  std::fputs(
      "usage: korv-gen sensor OUT.csv [--rows N] [--seed S] [--gnss-noise-m M]\n"
      "       korv-gen wind OUT.csv [--rows N] [--seed S]\n"
      "       korv-gen kml OUT.kml [--polygons N] [--seed S]\n"
      "       korv-gen kmz IN.kml OUT.kmz deflate|bzip2|zstd\n",
      stderr);
  return 2;
}

// Turns a writer's result into the exit status: the byte count is printed to standard output, an
// error text goes to standard error.
int report(const korv::gen::Written& written, const char* path) {
  if (!written) {
    std::fprintf(stderr, "korv-gen: %s\n", written.error().c_str());
    return 1;
  }
  std::printf("%s: %llu bytes\n", path, static_cast<unsigned long long>(*written));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view kind = argv[1];
  const std::uint64_t seed = flag(argc, argv, "--seed", 1);
  if (kind == "sensor")
    return report(
        korv::gen::write_sensor_csv(argv[2], {flag(argc, argv, "--rows", 1'000'000), seed,
                                              decimal_flag(argc, argv, "--gnss-noise-m", 0.3)}),
        argv[2]);
  if (kind == "wind")
    return report(korv::gen::write_wind_csv(argv[2], {flag(argc, argv, "--rows", 10'000), seed}),
                  argv[2]);
  if (kind == "kml")
    return report(korv::gen::write_kml(argv[2], {flag(argc, argv, "--polygons", 100'000), seed}),
                  argv[2]);
  // The count must be exact: program, kind, input, output and method. With more or fewer arguments
  // kmz falls through to the usage text.
  if (kind == "kmz" && argc == 5) {
    const std::string_view method = argv[4];
    using korv::gen::KmzMethod;
    // Unknown methods are turned away first, so the last branch of the choice below can stand for
    // deflate alone.
    if (method != "deflate" && method != "bzip2" && method != "zstd") return usage();
    const KmzMethod chosen = method == "bzip2"  ? KmzMethod::Bzip2
                             : method == "zstd" ? KmzMethod::Zstd
                                                : KmzMethod::Deflate;
    // Here the output is the third argument, as the second names the KML to pack, so that path is
    // the one reported.
    return report(korv::gen::write_kmz(argv[2], argv[3], chosen), argv[3]);
  }
  return usage();
}
