/*
 * Both printers walk the metrics in vector order and write to stdout, sharing number_text so a
 * figure reads the same in each. Ratios and verdicts are not worked out here: the caller fills
 * them in and they are printed as given.
 */
#pragma once

// The bench suite's result rows: one aligned table for people, then one
// `BENCH` line per metric for scripts.

#include <cstdio>
#include <string>
#include <vector>

namespace korv::bench {

// Tells which way the ratio was divided; in both directions a value above 1 favours ours.
enum class Basis { Throughput, Time, None };

struct Metric {
  std::string name;
  double value = 0;
  std::string unit;
  double ratio = 0;  // 0 when there is no reference
  Basis basis = Basis::None;
  std::string reference;  // what the ratio compares with
  // Display text only; `met` alone decides between "ok" and "SHORT".
  std::string target;     // as printed, "-" when none
  bool met = true;
};

inline const char* basis_text(Basis basis) {
  switch (basis) {
    case Basis::Throughput:
      return "ours/ref (throughput)";
    case Basis::Time:
      return "ref/ours (time)";
    case Basis::None:
      break;
  }
  return "-";
}

// Precision falls as size grows: 1234.6 gives "1235", 12.34 gives "12.3" and 1.9 gives "1.900".
// The sign is dropped only for choosing the format.
inline std::string number_text(double value) {
  char text[32];
  const double magnitude = value < 0 ? -value : value;
  std::snprintf(text, sizeof text,
                magnitude >= 1000 ? "%.0f"
                : magnitude >= 10 ? "%.1f"
                                  : "%.3f",
                value);
  return text;
}

inline void print_table(const std::vector<Metric>& metrics) {
  std::printf("| %-34s | %12s | %-8s | %-26s | %7s | %-21s | %-10s | %-5s |\n", "metric", "value",
              "unit", "reference", "ratio", "ratio is", "target", "");
  // Each dash run is its column's width plus the two spaces around it, as 34 + 2 = 36, so widths
  // must change together.
  std::printf(
      "|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(14, '-').c_str(),
      std::string(10, '-').c_str(), std::string(28, '-').c_str(), std::string(9, '-').c_str(),
      std::string(23, '-').c_str(), std::string(12, '-').c_str(), std::string(7, '-').c_str());
  for (const Metric& m : metrics) {
    // The number_text temporaries live until the full printf expression ends, which keeps their
    // c_str() pointers valid.
    std::printf("| %-34s | %12s | %-8s | %-26s | %7s | %-21s | %-10s | %-5s |\n", m.name.c_str(),
                number_text(m.value).c_str(), m.unit.c_str(),
                m.reference.empty() ? "-" : m.reference.c_str(),
                m.ratio > 0 ? number_text(m.ratio).c_str() : "-", basis_text(m.basis),
                m.target.c_str(), m.met ? "ok" : "SHORT");
  }
}

inline void print_lines(const std::vector<Metric>& metrics) {
  for (const Metric& m : metrics) {
    std::printf("BENCH %s %s %s ratio=%s target=%s %s\n", m.name.c_str(),
                number_text(m.value).c_str(), m.unit.c_str(),
                m.ratio > 0 ? number_text(m.ratio).c_str() : "-", m.target.c_str(),
                m.met ? "ok" : "SHORT");
  }
}

}  // namespace korv::bench
