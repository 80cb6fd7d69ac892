// The golden bus cases of tests/data/bus run in process: every case's reply
// and the events recorded before it, in one sequence, against the file. The
// same files are replayed over korvel-harness by harness/replay.sh.

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tests/bus_fixture.hpp"
#include "core/json.hpp"

namespace korv::testing {
namespace {

bool is_job_id(const std::string& text) {
  return text.size() > 4 && text.starts_with("job-") &&
         std::all_of(text.begin() + 4, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Job ids become "job-#N" by order of first appearance, in document order.
void normalise_job_ids(json::Value& value, std::map<std::string, int>& seen) {
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (!is_job_id(text)) return;
    auto [entry, fresh] = seen.try_emplace(text, static_cast<int>(seen.size()));
    value = "job-#" + std::to_string(entry->second);
  } else if (value.is_structured()) {
    for (auto& element : value) normalise_job_ids(element, seen);
  }
}

json::Value parsed(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

std::string args_text(const json::Value& request) {
  if (request.contains("argsText")) return request["argsText"].get<std::string>();
  return request.contains("args") ? json::to_text(request["args"]) : "{}";
}

// [{reply, events}] as recorded: each case's events are those before its reply.
json::Value run_cases(const json::Value& cases) {
  InProcessBus fixture;
  json::Value actual = json::Value::array();
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const json::Value& request = cases[index]["request"];
    dispatch_request(*fixture.bus,
                     fixture.shell->request(request["cmd"].get<std::string>(), args_text(request)));
    EXPECT_TRUE(fixture.shell->wait_for_replies(index + 1));
  }
  json::Value current = {{"reply", nullptr}, {"events", json::Value::array()}};
  for (const FakeShell::Entry& entry : fixture.shell->entries()) {
    if (entry.type == FakeShell::Entry::Type::Event) {
      current["events"].push_back({{"event", entry.name}, {"data", parsed(entry.json)}});
    } else {
      current["reply"] = parsed(entry.json);
      actual.push_back(current);
      current["events"] = json::Value::array();
    }
  }
  if (!current["events"].empty()) actual.push_back({{"extra_events", current["events"]}});
  return actual;
}

TEST(BusGolden, CasesRunInProcessThroughFakeShell) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(fixture_path("bus"))) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  // Cases name their folders under @ROOT@, a folder of this run alone, so
  // runs in parallel (in process and over the harness) never share a project.
  // As over the harness, the substituted case files sit in @ROOT@/../cases,
  // where a case may read its own file as a fixture.
  TempDir run;
  const std::filesystem::path root = run.path() / "root";
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(run.path() / "cases");
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    std::string text = read_file(file);
    for (std::size_t at; (at = text.find("@ROOT@")) != std::string::npos;) {
      text.replace(at, 6, root.string());
    }
    write_file(run.path() / "cases" / file.filename(), text);
    const json::Value cases = parsed(text);
    json::Value expected = json::Value::array();
    for (const auto& c : cases) expected.push_back({{"reply", c["reply"]}, {"events", c["events"]}});
    json::Value actual = run_cases(cases);
    std::map<std::string, int> expected_ids, actual_ids;
    normalise_job_ids(expected, expected_ids);
    normalise_job_ids(actual, actual_ids);
    EXPECT_EQ(json::to_text(actual), json::to_text(expected));
  }
}

}  // namespace
}  // namespace korv::testing
