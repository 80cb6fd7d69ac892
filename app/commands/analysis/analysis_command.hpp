#pragma once

// What the analysis commands share around their runs: the arguments each
// one reads first, and the blocking job whose outcome is the answer.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/bus.hpp"
#include "app/bus_args.hpp"
#include "app/state.hpp"
#include "core/layer.hpp"

namespace korv {

struct AnalysisCommandStart {
  std::shared_ptr<AppState> state;
  LayerId source;
  std::optional<std::string> output;
};

// The application state, then "sourceLayerId" and the optional
// "outputLayerName", in that order: the first that fails is the answer.
inline std::expected<AnalysisCommandStart, Reply> read_analysis_command_start(const CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::unexpected(std::move(state.error()));
  auto source = read_arg<LayerId>(call, "sourceLayerId");
  if (!source) return std::unexpected(std::move(source.error()));
  auto output = read_optional_arg<std::string>(call, "outputLayerName");
  if (!output) return std::unexpected(std::move(output.error()));
  return AnalysisCommandStart{std::move(*state), *source, std::move(*output)};
}

// Runs `job` on the blocking pool and answers with its outcome.
template <class Job>
Reply answer_blocking_job(CommandCall& call, Job job) {
  return result_reply(await_job(call.runtime().blocking.spawn(std::move(job))));
}

}  // namespace korv
