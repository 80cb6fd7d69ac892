/*
 * Routes one JSON-RPC request by its method name and hands the outcome to the callback it was
 * given. The plain methods build their JSON and call back before dispatch_rpc returns, while a
 * tool call is decoded first and then queued on the pool. The queued closure owns the callback
 * through a guard object, which also answers when the tool throws or the closure is destroyed
 * unrun. Apart from the counter that numbers the tasks, no state is shared between calls.
 */
#include "app/mcp/dispatch.hpp"

#include <atomic>
#include <exception>
#include <utility>

#include "app/jobs.hpp"
#include "app/mcp/catalogue.hpp"
#include "core/decode.hpp"

namespace korv {
namespace {

// Numbers tell concurrent tool tasks apart in their failure texts.
std::atomic<std::uint64_t> next_task_number{1};

RpcError rpc_error(std::int32_t code, std::string message) { return RpcError{code, std::move(message), std::nullopt}; }

json::Value initialize_result() {
  json::Value result = json::Value::object();
  result["capabilities"]["tools"]["listChanged"] = false;
  result["protocolVersion"] = kMcpProtocolVersion;
  result["serverInfo"]["name"] = kMcpServerName;
  result["serverInfo"]["version"] = kMcpServerVersion;
  return result;
}

json::Value tools_list_result() {
  json::Value result = json::Value::object();
  result["tools"] = tools_list();
  return result;
}

// Both tool results and tool failures take this shape, with a single text item; is_error is what
// tells them apart.
json::Value text_result(std::string text, bool is_error) {
  json::Value item = json::Value::object();
  item["text"] = std::move(text);
  item["type"] = "text";
  json::Value result = json::Value::object();
  result["content"] = json::Value::array({std::move(item)});
  result["isError"] = is_error;
  return result;
}

// Answers once: from the task, or as cancelled when the pool drops the task unrun.
class TaskAnswer {
 public:
  TaskAnswer(std::uint64_t number, DispatchDone done) : number_(number), done_(std::move(done)) {}
  // The exchange leaves the source empty. A plain move would leave its callback in an unspecified
  // state, and the source's destructor could then answer a second time.
  TaskAnswer(TaskAnswer&& other) noexcept
      : number_(other.number_), done_(std::exchange(other.done_, nullptr)) {}
  TaskAnswer& operator=(TaskAnswer&&) = delete;
  ~TaskAnswer() {
    // A callback still held here means the closure was destroyed before the task answered.
    if (done_) failed("was cancelled");
  }

  // The callback is taken out before it is called, so the destructor afterwards finds nothing left
  // to answer.
  void answer(DispatchOutcome outcome) { std::exchange(done_, nullptr)(std::move(outcome)); }
  // "task 7 panicked", "task 7 was cancelled".
  void failed(std::string_view how) {
    answer(std::unexpected(rpc_error(rpc_code::kInternalError, "tool task panicked: task " +
                                                                   std::to_string(number_) + " " +
                                                                   std::string(how))));
  }

 private:
  std::uint64_t number_;
  DispatchDone done_;
};

void run_tool_task(TaskAnswer& answer, const ToolRunner& runner, const std::string& name,
                   json::Value arguments) {
  try {
    answer.answer(tool_call_result(runner(name, std::move(arguments))));
  } catch (const std::exception& failure) {
    // The message is quoted, as in: tool task panicked: task 7 panicked with message "boom".
    answer.failed("panicked with message " + json::debug_string(failure.what()));
  } catch (...) {
    answer.failed("panicked");
  }
}

void call_tool_on_pool(json::Value params, const ToolRunner& runner, BlockingPool& pool, DispatchDone done) {
  // Missing arguments decode to a null value. A decoding failure is answered on the calling thread
  // and uses up no task number.
  auto decoded = decode::from_value<ToolCallParams>(params, decode::Duplicates::Refuse);
  if (!decoded) {
    done(std::unexpected(rpc_error(rpc_code::kInvalidParams, "tools/call params: " + decoded.error().message)));
    return;
  }
  // Relaxed order is enough, since the number only has to be unique and orders no other data. From
  // here on the guard owns the callback.
  TaskAnswer answer(next_task_number.fetch_add(1, std::memory_order_relaxed), std::move(done));
  // The future is not kept: the task answers through `done` itself.
  pool.spawn([answer = std::move(answer), runner, name = std::move(decoded->name),
              arguments = std::move(decoded->arguments)]() mutable {
    run_tool_task(answer, runner, name, std::move(arguments));
  });
}

}  // namespace

DispatchOutcome tool_call_result(ToolOutcome outcome) {
  if (outcome) {
    // The text must be made before the value is moved into structuredContent below. An array or a
    // number therefore appears as text only.
    json::Value result = text_result(json::to_text(*outcome), false);
    // Clients refuse any other structured value; the text still carries it.
    if (outcome->is_object()) result["structuredContent"] = std::move(*outcome);
    return result;
  }
  // An unknown tool or bad arguments become JSON-RPC errors, while a tool that ran and failed
  // becomes an ordinary result with isError true.
  ToolError& error = outcome.error();
  switch (error.kind) {
    case ToolError::Kind::UnknownTool:
      return std::unexpected(rpc_error(rpc_code::kMethodNotFound, "unknown tool: " + error.text));
    case ToolError::Kind::InvalidArguments:
      return std::unexpected(rpc_error(rpc_code::kInvalidParams, std::move(error.text)));
    case ToolError::Kind::Failed:
    case ToolError::Kind::AppFailed:
      break;
  }
  return text_result(std::move(error.text), true);
}

void dispatch_rpc(std::string_view method, json::Value params, const ToolRunner& runner,
                  BlockingPool& pool, DispatchDone done) {
  if (method == "tools/call") {
    call_tool_on_pool(std::move(params), runner, pool, std::move(done));
  } else if (method == "ping") {
    done(json::Value::object());
  } else if (method == "initialize") {
    done(initialize_result());
  } else if (method == "notifications/initialized") {
    // The null value only completes the call, as the method has nothing to report.
    done(json::Value());
  } else if (method == "tools/list") {
    done(tools_list_result());
  } else {
    done(std::unexpected(rpc_error(rpc_code::kMethodNotFound, "unknown method: " + std::string(method))));
  }
}

}  // namespace korv
