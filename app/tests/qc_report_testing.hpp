#pragma once

// Reading a QC report back: the fixtures of tests/data/qc, the command
// line tools' output, and each word of a page with its position in mm as
// `pdftotext -bbox` reports it for the standard Helvetica metrics.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/qc_result.hpp"
#include "testsupport/testsupport.hpp"

namespace korv::testing {

inline QcResult qc_fixture(std::string_view name) {
  auto value = json::parse(read_file(fixture_path("qc") / name));
  if (!value) throw std::runtime_error("fixture is not JSON: " + std::string(name));
  auto result = QcResult::deserialize(*value);
  if (!result) throw std::runtime_error("fixture is not a QC result: " + std::string(name));
  return std::move(*result);
}

inline QcCheck qc_check(std::string group, std::string name, QcStatus status = QcStatus::Good) {
  return QcCheck{status, std::move(group), std::move(name), "seen", "expected", "why it matters"};
}

// Standard output of a shell command; a failed command fails the test.
inline std::string command_output(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  return out;
}

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

constexpr double kPointsPerMm = 72.0 / 25.4;
constexpr double kPageHeightPt = 841.89;

struct PdfWord {
  int page = 0;  // from 1
  std::string text;
  double x_min = 0, y_min = 0, x_max = 0, y_max = 0;  // pt from the page top

  double size() const { return (y_max - y_min) / 0.925; }
  double x_mm() const { return x_min / kPointsPerMm; }
  double baseline_mm() const { return (kPageHeightPt - (y_max - 0.207 * size())) / kPointsPerMm; }
};

inline std::string html_unescaped(std::string text) {
  const std::pair<std::string, std::string> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, plain] : entities) {
    for (std::size_t at; (at = text.find(entity)) != std::string::npos;) text.replace(at, entity.size(), plain);
  }
  return text;
}

// Every word of the document in reading order, page by page.
inline std::vector<PdfWord> pdf_words(const std::filesystem::path& pdf) {
  const std::string html = command_output("pdftotext -bbox " + quoted(pdf) + " -");
  static const std::regex tag(
      R"re(<page |<word xMin="([-0-9.]+)" yMin="([-0-9.]+)" xMax="([-0-9.]+)" yMax="([-0-9.]+)">([^<]*)</word>)re");
  std::vector<PdfWord> words;
  int page = 0;
  for (std::sregex_iterator at(html.begin(), html.end(), tag), end; at != end; ++at) {
    const std::smatch& match = *at;
    if (!match[1].matched) {
      ++page;
      continue;
    }
    words.push_back({page, html_unescaped(match[5]), std::stod(match[1]), std::stod(match[2]),
                     std::stod(match[3]), std::stod(match[4])});
  }
  // Top to bottom, then left to right, whatever columns the tool sees.
  std::stable_sort(words.begin(), words.end(), [](const PdfWord& a, const PdfWord& b) {
    const auto key = [](const PdfWord& w) { return std::make_pair(w.page, -std::llround(w.baseline_mm() * 100)); };
    if (key(a) != key(b)) return key(a) < key(b);
    return a.x_min < b.x_min;
  });
  return words;
}

// A text drawn as one run: its words in a row on one page, one baseline.
struct PdfRun {
  std::size_t first = 0, last = 0;  // word indexes, inclusive
  PdfWord start;                    // the first word: page, x, baseline, size
};

// The first run equal to `text` at or after word `from`.
inline std::optional<PdfRun> find_run(const std::vector<PdfWord>& words, std::string_view text,
                                      std::size_t from = 0) {
  std::vector<std::string> wanted;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t blank = std::min(text.find(' ', at), text.size());
    if (blank > at) wanted.emplace_back(text.substr(at, blank - at));
    at = blank + 1;
  }
  for (std::size_t start = from; start + wanted.size() <= words.size(); ++start) {
    bool same = !wanted.empty();
    for (std::size_t k = 0; same && k < wanted.size(); ++k) {
      const PdfWord& word = words[start + k];
      same = word.text == wanted[k] && word.page == words[start].page &&
             std::abs(word.baseline_mm() - words[start].baseline_mm()) < 0.01;
    }
    if (same) return PdfRun{start, start + wanted.size() - 1, words[start]};
  }
  return std::nullopt;
}

// One page rendered by pdftoppm as 8-bit RGB.
struct PagePicture {
  int width = 0, height = 0, dpi = 0;
  std::string rgb;

  // The most frequent colour in the word's box other than white.
  std::array<int, 3> ink(const PdfWord& word) const {
    const double scale = dpi / 72.0;
    std::map<std::array<int, 3>, int> counts;
    for (int y = static_cast<int>(word.y_min * scale); y < std::min(height, static_cast<int>(std::ceil(word.y_max * scale))); ++y) {
      for (int x = static_cast<int>(word.x_min * scale); x < std::min(width, static_cast<int>(std::ceil(word.x_max * scale))); ++x) {
        const auto* pixel = reinterpret_cast<const unsigned char*>(rgb.data()) + 3 * (std::size_t(y) * width + x);
        const std::array<int, 3> color = {pixel[0], pixel[1], pixel[2]};
        if (color != std::array<int, 3>{255, 255, 255}) ++counts[color];
      }
    }
    std::array<int, 3> most = {255, 255, 255};
    int most_count = 0;
    for (const auto& [color, count] : counts) {
      if (count > most_count) most = color, most_count = count;
    }
    return most;
  }
};

inline PagePicture render_page(const std::filesystem::path& pdf, int page, int dpi) {
  const std::filesystem::path prefix = pdf.parent_path() / ("page-" + std::to_string(page));
  command_output("pdftoppm -r " + std::to_string(dpi) + " -f " + std::to_string(page) + " -l " +
                 std::to_string(page) + " -singlefile " + quoted(pdf) + " " + quoted(prefix));
  const std::string ppm = read_file(prefix.string() + ".ppm");
  std::filesystem::remove(prefix.string() + ".ppm");
  PagePicture picture;
  picture.dpi = dpi;
  int max_value = 0, consumed = 0;
  if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &picture.width, &picture.height, &max_value, &consumed) != 3 ||
      max_value != 255) {
    throw std::runtime_error("not an 8-bit PPM");
  }
  picture.rgb = ppm.substr(static_cast<std::size_t>(consumed) + 1);
  return picture;
}

}  // namespace korv::testing
