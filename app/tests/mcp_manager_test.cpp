/*
 * Runs a real McpManager over a temporary folder and talks to it through sockets on the loopback
 * address, checking how it binds, stops, restarts, handles tool calls at the same time and answers
 * the bus commands. ManagedServer joins the folder, the state and a tool that can be held
 * mid-call, so a test can freeze a request and see what the manager does meanwhile. The
 * McpCommands fixture puts a CommandBus in front of the same manager and compares its JSON replies
 * with what the port then accepts. Tests that hold a tool must wait until it is entered before
 * they act, and release it before they join the blocked thread.
 */
#include "app/mcp/manager.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/bus.hpp"
#include "app/jobs.hpp"
#include "app/state.hpp"
#include "app/tests/mcp_testing.hpp"
#include "core/json.hpp"

namespace korv::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The settings written for the tests carry this fixed token, so a request can be authorised
// without reading the token back, and a 401 for it later proves that the server has moved on to
// another one.
constexpr std::string_view kToken = "test-token-of-this-run";

std::uint16_t port_of(const McpStatus& status) {
  const std::string& addr = *status.bound_addr;
  const auto colon = addr.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1, addr.size() - colon - 5)));
}

// Compares the whole body, not just the status, so a reply with another id or an extra field
// counts as a failed ping. A connection that gives no reply is false too.
bool pings(std::uint16_t port, std::string_view token) {
  auto reply = rpc(port, token, ping_body());
  return reply && reply->status == 200 && reply->body == R"({"jsonrpc":"2.0","id":1,"result":{}})";
}

// A client that has had its answer and keeps the connection open.
bool keep_idle(RawConnection& client, std::uint16_t port) {
  // The reply has to be read before the connection counts as idle: until then the server could
  // still be working on the request, and a stop would treat it as a call in hand.
  return client.send(mcp_post(port, kToken, ping_body())) && client.read_reply().has_value();
}

// Gives 0 when no reply came at all, so a dead port can't be mistaken for a refusal such as 401.
int status_code(std::uint16_t port, std::string_view token) {
  auto reply = rpc(port, token, ping_body());
  return reply ? reply->status : 0;
}

// A manager over its own folder, with the latched tool unless told otherwise.
class ManagedServer {
 public:
  // Without a settings text, the file gets a port chosen at bind time and the known token. With
  // latched_tools false an empty runner is handed over, which makes the manager fall back on its
  // default one.
  explicit ManagedServer(std::string settings = "", bool latched_tools = true) {
    if (settings.empty()) {
      write_free_port_settings(dir.path(), kToken);
    } else {
      // The file must exist before create is called below, because the manager is given just the
      // folder and finds its settings there.
      write_file(dir / "mcp.json", settings);
    }
    auto created = McpManager::create(dir.path(), state, runtime, latched_tools ? tool.runner() : ToolRunner{});
    EXPECT_TRUE(created);
    // When creation fails the pointer stays null and the expectation above has already recorded
    // it; a test that goes on to use the manager would then dereference null.
    if (created) manager = std::move(*created);
  }
  // Starts the server and answers the port it listens on.
  std::uint16_t start() {
    // The address is read straight after start, so this relies on start having finished its bind
    // when it returns. It suits servers that are expected to bind; a test of a failed bind reads
    // the status itself.
    manager->start();
    return port_of(manager->status());
  }
  // Builds the settings text by hand: fixed_port(8080, false) gives
  // {"enabled":false,"port":8080,"token":"test-token-of-this-run"}.
  static std::string fixed_port(std::uint16_t port, bool enabled = true) {
    return std::string(R"({"enabled":)") + (enabled ? "true" : "false") + R"(,"port":)" + std::to_string(port) +
           R"(,"token":")" + std::string(kToken) + "\"}";
  }

  // The order of these members matters. The state is built from the folder's path, so the folder
  // comes first, and destruction runs backwards: the manager's reference goes before the tool its
  // runner came from, and the folder goes last.
  TempDir dir;
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>();
  std::shared_ptr<AppState> state = new_app_state(dir.path());
  LatchedTool tool;
  std::shared_ptr<McpManager> manager;
};

TEST(McpManagerLifecycle, StartsBindsAndRecordsFailures) {
  {
    // A fixed port is needed here, since a server that never binds has no address to report and
    // the test must know which port to probe.
    const std::uint16_t port = free_port();
    ManagedServer disabled(ManagedServer::fixed_port(port, false));
    disabled.manager->start();
    EXPECT_FALSE(accepts_connections(port)) << "nothing was bound";
    const McpStatus status = disabled.manager->status();
    EXPECT_FALSE(status.enabled);
    EXPECT_FALSE(status.running);
    EXPECT_FALSE(status.bound_addr);
    EXPECT_FALSE(status.last_error);
  }
  {
    // The listener keeps its port for the whole block, so the bind must fail. The error is
    // recorded in the status, and enabled stays true because it tells what was asked for, not what
    // is running.
    HeldPort listener;
    ASSERT_TRUE(listener.held());
    ManagedServer held(ManagedServer::fixed_port(listener.port()));
    held.manager->start();
    const McpStatus status = held.manager->status();
    EXPECT_TRUE(status.enabled);
    EXPECT_FALSE(status.running);
    EXPECT_FALSE(status.bound_addr);
    EXPECT_EQ(status.last_error, "bind " + std::to_string(listener.port()) + ": Address already in use (os error 98)");
  }
  {
    ManagedServer any;
    any.manager->start();
    const McpStatus status = any.manager->status();
    // The status keeps the configured port, 0, apart from the port the system picked, which shows
    // up in bound_addr alone. Code that needs to connect must therefore read the address.
    EXPECT_EQ(status.port, 0);
    ASSERT_TRUE(status.bound_addr);
    EXPECT_TRUE(status.bound_addr->starts_with("http://127.0.0.1:")) << *status.bound_addr;
    EXPECT_NE(port_of(status), 0);
    EXPECT_TRUE(pings(port_of(status), kToken));
    EXPECT_EQ(status.token, kToken);
  }
}

TEST(McpManagerLifecycle, ASecondStartFailsAndTheFirstServerGoesOn) {
  const std::uint16_t port = free_port();
  ManagedServer server(ManagedServer::fixed_port(port));
  server.manager->start();
  ASSERT_TRUE(server.manager->status().running);
  // The manager's own listener already holds the port, so the second bind collides with the first.
  // The error is recorded although running stays true: last_error tells of the latest attempt and
  // does not mean that the server is down.
  server.manager->start();
  const McpStatus status = server.manager->status();
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.last_error, "bind " + std::to_string(port) + ": Address already in use (os error 98)");
  EXPECT_TRUE(pings(port, kToken));
}

TEST(McpManagerLifecycle, ARestartRightAfterTrafficRebindsThePort) {
  const std::uint16_t port = free_port();
  ManagedServer server(ManagedServer::fixed_port(port));
  server.manager->start();
  // Each round leaves another closed connection on the same port before the restart. A listener
  // that can't reuse an address in TIME_WAIT would fail its bind here with "Address already in
  // use".
  for (int round = 0; round < 3; ++round) {
    // The server closes first, leaving its side in TIME_WAIT.
    auto reply = http_exchange(port, mcp_post(port, kToken, ping_body(), "Connection: close\r\n"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    server.manager->restart();
    const McpStatus status = server.manager->status();
    EXPECT_TRUE(status.running) << status.last_error.value_or("");
    EXPECT_EQ(status.bound_addr, "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  }
  EXPECT_TRUE(pings(port, kToken));
}

// Holds one client between requests and one inside a tool call, then stops the server on another
// thread. The two connections must be treated differently: the first is closed while the stop is
// still blocked, the second gets its full answer.
TEST(McpManagerLifecycle, AStopClosesIdleClientsAtOnceAndWaitsForCallsInHand) {
  ManagedServer server;
  const std::uint16_t port = server.start();

  RawConnection idle(port);
  ASSERT_TRUE(keep_idle(idle, port));
  RawConnection busy(port);
  ASSERT_TRUE(busy.send(mcp_post(port, kToken, tool_call_body("latched"))));
  // Without this wait the stop could begin before the call had reached the tool, and nothing would
  // then hold it up.
  ASSERT_TRUE(server.tool.wait_entered());

  // The stop blocks until the tool is released, so it needs its own thread. The two checks that
  // follow are EXPECT and not ASSERT: leaving early would destroy this future, which waits for the
  // stop, before the release had happened.
  auto stopped = std::async(std::launch::async, [&] { server.manager->stop(); });
  EXPECT_TRUE(idle.closed_by_peer(1000)) << "an idle keep-alive client is let go at once";
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the stop waits for the call in hand";
  server.tool.release();
  auto answer = busy.read_reply();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // The answer itself tells the client that the connection ends here, so the client won't send a
  // further request to a server that is going away.
  EXPECT_EQ(answer->header("Connection"), "close");
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(server.manager->status().running);
  EXPECT_FALSE(accepts_connections(port));
}

TEST(McpManagerLifecycle, AStopWithOnlyAnIdleClientReturnsWithinASecond) {
  ManagedServer server;
  const std::uint16_t port = server.start();
  RawConnection idle(port);
  ASSERT_TRUE(keep_idle(idle, port));
  // Timed from just before the stop, with the client still connected and silent. A stop that
  // waited for the client to hang up, or for a long keep-alive timeout, would go past the second.
  const auto began = Clock::now();
  server.manager->stop();
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(1));
  EXPECT_TRUE(idle.closed_by_peer(1000));
  // A stop with nothing running returns at once and changes nothing.
  server.manager->stop();
  EXPECT_FALSE(server.manager->status().last_error);
}

TEST(McpManagerLifecycle, AProcessEndsPromptlyWithARunningServerAndAnIdleClient) {
  // Two pipes set the order between the processes: the child sends its port once the server
  // listens, and the parent sends one byte once its idle client is connected.
  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The server is built after the fork, inside the child, because fork copies just the calling
  // thread and a server started earlier would lack its own threads there.
  if (child == 0) {
    std::uint16_t port = 0;
    {
      ManagedServer server;
      port = server.start();
      // The port goes over as raw bytes, which works because both ends are the same program. _Exit
      // leaves at once without destructors, and the codes 3 and 4 tell which pipe step failed.
      if (::write(to_parent[1], &port, sizeof port) != sizeof port) std::_Exit(3);
      char go;
      if (::read(to_child[0], &go, 1) != 1) std::_Exit(4);
    }
    // The block above has already destroyed the ManagedServer at this point, so the exit covers
    // both the teardown of the server and the normal end of a process.
    std::exit(0);
  }
  std::uint16_t port = 0;
  // Blocks until the child has written its port, which it does after start has returned, so the
  // connection below finds a listening server.
  ASSERT_EQ(::read(to_parent[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  RawConnection idle(port);
  ASSERT_TRUE(keep_idle(idle, port));
  const auto began = Clock::now();
  ASSERT_EQ(::write(to_child[1], "x", 1), 1);
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0 && Clock::now() - began < std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool ended = WIFEXITED(status) || WIFSIGNALED(status);
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  EXPECT_TRUE(ended) << "the process waited for its idle client";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(idle.closed_by_peer(1000));
}

// One request is parked inside its tool while others are sent on new connections. If calls were
// handled one after another, the ping would get no answer until the release further down.
TEST(McpConcurrency, OtherRequestsAreServedWhileAToolRuns) {
  ManagedServer server;
  const std::uint16_t port = server.start();
  RawConnection first(port);
  ASSERT_TRUE(first.send(mcp_post(port, kToken, tool_call_body("latched"))));
  ASSERT_TRUE(server.tool.wait_entered());

  EXPECT_TRUE(pings(port, kToken));
  auto other = rpc(port, kToken, tool_call_body("other", 2));
  ASSERT_TRUE(other);
  // The result carries the tool's value twice: as JSON text inside content, with its quotes
  // escaped, and as an object in structuredContent. The id 2 shows that this answer belongs to the
  // second call and not to the parked one.
  EXPECT_EQ(other->body, R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"{\"tool\":\"other\"}","type":"text"}],"isError":false,"structuredContent":{"tool":"other"}}})");

  server.tool.release();
  auto answer = first.read_reply();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"{\"done\":true}","type":"text"}],"isError":false,"structuredContent":{"done":true}}})");
}

TEST(McpConcurrency, ANotificationIsAcceptedOnlyOnceItsToolHasReturned) {
  ManagedServer server;
  const std::uint16_t port = server.start();
  RawConnection client(port);
  // The body has no id, which makes it a JSON-RPC notification: it gets no result, just 202 with
  // an empty body. That status is held back until the tool has returned, so a client can take it
  // as a sign that the work is done.
  ASSERT_TRUE(client.send(mcp_post(port, kToken, R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"latched"}})")));
  ASSERT_TRUE(server.tool.wait_entered());
  EXPECT_FALSE(client.read_reply(300)) << "answered before the tool returned";
  server.tool.release();
  auto accepted = client.read_reply();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 202);
  EXPECT_EQ(accepted->body, "");
  EXPECT_EQ(server.tool.finished(), 1);
}

TEST(McpConcurrency, ADisconnectDuringACallLetsTheToolFinish) {
  ManagedServer server;
  const std::uint16_t port = server.start();
  {
    // The inner block ends the connection while the tool is still held. The release comes after
    // that, so the tool finishes with nobody left to answer, and the ping shows that the failed
    // delivery did not harm the server.
    RawConnection client(port);
    ASSERT_TRUE(client.send(mcp_post(port, kToken, tool_call_body("latched"))));
    ASSERT_TRUE(server.tool.wait_entered());
  }
  server.tool.release();
  EXPECT_TRUE(server.tool.wait_finished());
  EXPECT_TRUE(pings(port, kToken));
}

// The default runner is call_tool over the manager's state: a run tool
// decodes its arguments there, and a name outside the table is unknown.
TEST(McpManagerTools, ToolsRunOnTheManagersState) {
  ManagedServer server("", false);
  const std::uint16_t port = server.start();
  // A tool that runs and fails still gives a normal result, with isError set and the message as
  // text. The two calls after it fail before any run starts, so they come back as JSON-RPC errors:
  // -32602 for arguments that can't be decoded, -32601 for an unknown name.
  auto reply = rpc(port, kToken, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_layers"}})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"no project is currently open in the app","type":"text"}],"isError":true}})");
  reply = rpc(port, kToken, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"run_plume_q"}})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"invalid type: null, expected struct PlumeQRunArgs"}})");
  reply = rpc(port, kToken, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"run_everything"}})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"unknown tool: run_everything"}})");
}

// ---- the four commands through the bus

class McpCommands : public ::testing::Test {
 protected:
  // Registers the same state, runtime and manager that the ManagedServer owns, so a test can read
  // through the bus or straight from the manager and see one server. The latched tool is off by
  // default here, unlike in ManagedServer.
  void make_bus(std::string settings = "", bool latched_tools = false) {
    server = std::make_unique<ManagedServer>(std::move(settings), latched_tools);
    server->manager->start();
    ManagedStates states;
    states.manage(server->state);
    states.manage(server->runtime);
    states.manage(server->manager);
    bus = std::make_unique<CommandBus>(shell, CommandTable(product_command_rows()), std::move(states), server->runtime);
  }
  // Turns the bus's callback into a blocking call. The promise is shared with the responder, so a
  // reply that arrives after the 15 seconds still finds it alive. The text returned on timeout is
  // not JSON, so status() reports it as a failure.
  std::string invoke(const std::string& command, const std::string& args = "{}") {
    auto answered = std::make_shared<std::promise<Reply>>();
    auto reply = answered->get_future();
    dispatch_request(*bus, Request{command, Payload{JsonPayload{args}},
                                   Responder([answered](Reply r) { answered->set_value(std::move(r)); })});
    if (reply.wait_for(std::chrono::seconds(15)) != std::future_status::ready) return "<no reply>";
    return reply_envelope(reply.get());
  }
  // The value of a successful answer.
  json::Value status(const std::string& command, const std::string& args = "{}") {
    auto envelope = json::parse(invoke(command, args));
    EXPECT_TRUE(envelope && (*envelope)["ok"] == true) << command << " " << args;
    return envelope ? (*envelope)["value"] : json::Value();
  }
  std::uint16_t bound_port() {
    const std::string addr = status("mcp_status")["boundAddr"].get<std::string>();
    return static_cast<std::uint16_t>(std::stoi(addr.substr(17, addr.size() - 21)));
  }
  std::string token() { return status("mcp_status")["token"].get<std::string>(); }

  // The bus is declared last and so destroyed first, which drops its references to the manager
  // before the server's folder and tool go away.
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::unique_ptr<ManagedServer> server;
  std::unique_ptr<CommandBus> bus;
};

// Binds the program's own port: one ctest entry runs it, alone (see app/CMakeLists.txt).
TEST_F(McpCommands, DefaultPortOnAFreshInstallation) {
  if (std::getenv("KORV_MCP_DEFAULT_PORT") == nullptr) GTEST_SKIP() << "run by the mcp_default_port test only";
  // The HeldPort is a temporary that lives until the end of this condition, so a successful probe
  // gives the port back before the manager needs it.
  if (!HeldPort(39200).held()) GTEST_SKIP() << "port 39200 is taken on this machine";
  TempDir dir;
  auto runtime = std::make_shared<Runtime>();
  // No settings are written to this folder beforehand, so the values checked below are the
  // manager's own defaults.
  auto manager = McpManager::create(dir / "fresh", new_app_state(dir / "fresh"), runtime);
  ASSERT_TRUE(manager);
  (*manager)->start();
  ManagedStates states;
  states.manage(*manager);
  bus = std::make_unique<CommandBus>(shell, CommandTable(product_command_rows()), std::move(states), runtime);
  const json::Value fresh = status("mcp_status");
  EXPECT_EQ(fresh["enabled"], true);
  EXPECT_EQ(fresh["running"], true);
  EXPECT_EQ(fresh["port"], 39200);
  EXPECT_EQ(fresh["boundAddr"], "http://127.0.0.1:39200/mcp");
  EXPECT_EQ(fresh["token"].get<std::string>().size(), 43u);
  EXPECT_TRUE(fresh["lastError"].is_null());
  EXPECT_TRUE(pings(39200, fresh["token"].get<std::string>()));
  // The bus outlives this function's locals and shares the manager. Dropping it here lets the
  // manager end while the runtime and the folder still exist.
  bus.reset();
}

// Refusals come from two places. Port 0 fits the type and is turned down by the command, with a
// structured error; 70000 is above 65535 and "yes" is no boolean, so both fail while arguments are
// decoded, with a plain text error.
TEST_F(McpCommands, StatusAndRefusedPorts) {
  make_bus();
  const std::string before = read_file(server->dir / "mcp.json");
  const std::string snapshot = invoke("mcp_status");
  // Just the start and the end are compared, since the bound port between them differs from run to
  // run.
  EXPECT_TRUE(snapshot.starts_with(R"({"ok":true,"value":{"enabled":true,"running":true,"port":0,"boundAddr":"http://127.0.0.1:)")) << snapshot;
  EXPECT_TRUE(snapshot.ends_with(R"(/mcp","token":"test-token-of-this-run","lastError":null}})")) << snapshot;
  EXPECT_EQ(invoke("mcp_set_port", R"({"port":0})"),
            R"({"ok":false,"error":{"kind":"Internal","message":"internal: port must be non-zero"}})");
  EXPECT_EQ(invoke("mcp_set_port", R"({"port":70000})"),
            R"({"ok":false,"error":"invalid args `port` for command `mcp_set_port`: invalid value: integer `70000`, expected u16"})");
  EXPECT_TRUE(invoke("mcp_set_enabled", R"({"enabled":"yes"})")
                  .starts_with(R"({"ok":false,"error":"invalid args `enabled` for command `mcp_set_enabled`: invalid type)"));
  EXPECT_EQ(invoke("mcp_status"), snapshot) << "nothing changed";
  EXPECT_EQ(read_file(server->dir / "mcp.json"), before);
}

TEST_F(McpCommands, ANewPortMovesTheRunningServer) {
  make_bus();
  const std::uint16_t old_port = bound_port();
  const std::uint16_t new_port = free_port();
  const json::Value moved = status("mcp_set_port", R"({"port":)" + std::to_string(new_port) + "}");
  EXPECT_EQ(moved["port"], new_port);
  EXPECT_EQ(moved["boundAddr"], "http://127.0.0.1:" + std::to_string(new_port) + "/mcp");
  EXPECT_FALSE(accepts_connections(old_port));
  EXPECT_TRUE(pings(new_port, kToken));
  // The comma belongs to the search text: it ends the number, so a saved 40001 can't pass for
  // 4000.
  EXPECT_NE(read_file(server->dir / "mcp.json").find("\"port\": " + std::to_string(new_port) + ","), std::string::npos);
}

TEST_F(McpCommands, APortSetAfterAFailedBindWaitsForTheNextStart) {
  HeldPort listener;
  make_bus(ManagedServer::fixed_port(listener.port()));
  const std::string failure = "bind " + std::to_string(listener.port()) + ": Address already in use (os error 98)";
  const std::uint16_t next = free_port();
  // With no server running there is nothing to move, so the port is saved and the old error stays
  // visible. The enable command then starts on the new port, and the successful bind clears the
  // error.
  const json::Value saved = status("mcp_set_port", R"({"port":)" + std::to_string(next) + "}");
  EXPECT_EQ(saved["port"], next);
  EXPECT_EQ(saved["running"], false);
  EXPECT_EQ(saved["lastError"], failure);
  const json::Value enabled = status("mcp_set_enabled", R"({"enabled":true})");
  EXPECT_EQ(enabled["running"], true);
  EXPECT_EQ(enabled["boundAddr"], "http://127.0.0.1:" + std::to_string(next) + "/mcp");
  EXPECT_TRUE(enabled["lastError"].is_null());
}

TEST_F(McpCommands, ANewTokenTakesEffectAtOnceAndStartsNothing) {
  make_bus();
  const json::Value renewed = status("mcp_regenerate_token");
  const std::string fresh = renewed["token"].get<std::string>();
  EXPECT_EQ(fresh.size(), 43u);
  // The address is asked for anew because the change restarts the server, and with port 0
  // configured the new listener may get another number.
  EXPECT_EQ(status_code(bound_port(), kToken), 401);
  EXPECT_EQ(status_code(bound_port(), fresh), 200);

  const json::Value off = status("mcp_set_enabled", R"({"enabled":false})");
  EXPECT_EQ(off["running"], false);
  EXPECT_TRUE(off["boundAddr"].is_null());
  // With the server off, the token still changes and is written to the settings, but the command
  // must not bring the server back as a side effect.
  const json::Value again = status("mcp_regenerate_token");
  EXPECT_NE(again["token"], renewed["token"]);
  EXPECT_EQ(again["running"], false);
  EXPECT_NE(read_file(server->dir / "mcp.json").find(again["token"].get<std::string>()), std::string::npos);
}

// Whoever sees the new token, in any status read while the change is under
// way, finds the server it names refusing the old one.
TEST_F(McpCommands, ANewTokenIsShownOnlyOnceTheOldOneIsRefused) {
  make_bus();
  std::string old_token(kToken);
  for (int round = 0; round < 20; ++round) {
    // The command runs on another thread while this one polls the manager directly, to catch the
    // first status that shows the new token. The requests that follow may be sent before the
    // command has replied, and repeating it for 20 rounds gives a brief gap more chances to show.
    auto renewed = std::async(std::launch::async, [&] { return invoke("mcp_regenerate_token"); });
    McpStatus seen = server->manager->status();
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (seen.token == old_token && Clock::now() < deadline) seen = server->manager->status();
    ASSERT_NE(seen.token, old_token) << "round " << round << ": the token never changed";
    ASSERT_TRUE(seen.running && seen.bound_addr) << "round " << round << ": the new token came without a server";
    EXPECT_EQ(status_code(port_of(seen), old_token), 401) << "round " << round;
    EXPECT_EQ(status_code(port_of(seen), seen.token), 200) << "round " << round;
    // Waiting for the reply also ends the round, so the next change can't overlap this one and
    // old_token is really the token to be replaced.
    EXPECT_TRUE(renewed.get().starts_with(R"({"ok":true,)"));
    old_token = seen.token;
  }
}

// Two operations that overlap while a tool call holds the first in its
// stop: each runs whole after the other, the status answers all the while,
// and the server that runs at the end holds the token the status shows.
TEST_F(McpCommands, OverlappingChangesLeaveTheShownTokenInForce) {
  struct Change {
    std::string command;
    // A function and not a fixed text, so that a free port is picked when the command is sent, not
    // when the table of orders is built.
    std::function<std::string()> args;
  };
  const Change regenerate{"mcp_regenerate_token", [] { return std::string("{}"); }};
  const Change enable{"mcp_set_enabled", [] { return std::string(R"({"enabled":true})"); }};
  const Change move_port{"mcp_set_port", [] { return R"({"port":)" + std::to_string(free_port()) + "}"; }};
  const std::vector<std::pair<Change, Change>> orders = {
      {regenerate, enable}, {enable, regenerate}, {regenerate, move_port},
      {move_port, regenerate}, {regenerate, regenerate},
  };
  for (const auto& [first, second] : orders) {
    SCOPED_TRACE(first.command + " then " + second.command);
    make_bus("", true);
    const std::uint16_t port = bound_port();
    RawConnection busy(port);
    ASSERT_TRUE(busy.send(mcp_post(port, kToken, tool_call_body("latched"))));
    ASSERT_TRUE(server->tool.wait_entered());

    auto first_done = std::async(std::launch::async, [&] { return invoke(first.command, first.args()); });
    // The port refusing connections is the sign that the first change has closed its listener and
    // is now waiting for the held call. Sending the second change earlier could let it run first.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (accepts_connections(port) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(accepts_connections(port)) << "the first change never began its stop";
    auto second_done = std::async(std::launch::async, [&] { return invoke(second.command, second.args()); });
    // Nothing visible tells when the second change has begun to wait, so it is given 100 ms to get
    // there.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const auto asked = Clock::now();
    const json::Value during = status("mcp_status");
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1)) << "the status waited for the change";
    EXPECT_EQ(during["token"], kToken) << "the state before the change";
    // A wait of zero just asks whether the reply is there. It must not be, or the status above
    // would not have been read during the change.
    EXPECT_EQ(first_done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    server->tool.release();
    // Collects the starting token and the one in each reply. For two regenerations that is the
    // starting token, A and B: if B is shown at the end, the other two must give 401. For
    // regenerate then enable, A appears twice and is skipped as the shown one.
    std::vector<std::string> tokens{std::string(kToken)};
    for (auto* done : {&first_done, &second_done}) {
      const auto answer = json::parse(done->get());
      ASSERT_TRUE(answer && (*answer)["ok"] == true);
      tokens.push_back((*answer)["value"]["token"].get<std::string>());
    }
    const json::Value after = status("mcp_status");
    ASSERT_EQ(after["running"], true) << after["lastError"].dump();
    const std::string shown = after["token"].get<std::string>();
    const std::uint16_t now_port = bound_port();
    EXPECT_EQ(status_code(now_port, shown), 200);
    for (const std::string& earlier : tokens) {
      if (earlier != shown) EXPECT_EQ(status_code(now_port, earlier), 401) << earlier;
    }
    // The bus goes first because it shares the manager. Left in place, it would keep the old
    // manager alive while the next make_bus replaced the server under it.
    bus.reset();
    server.reset();
  }
}

TEST_F(McpCommands, FailedSavesStillReachTheServer) {
  make_bus();
  const std::string io_error = R"x({"ok":false,"error":{"kind":"Io","message":"io: Is a directory (os error 21)"}})x";
  fs::remove(server->dir / "mcp.json");
  // A directory in the place of the settings file makes each save fail with error 21. The folder
  // inside keeps it from being empty, so it can't be cleared away by a plain remove either.
  fs::create_directories(server->dir / "mcp.json" / "inside");

  // The command reports the failed save, yet the running server has already switched: a token that
  // was meant to be withdrawn must not go on working because of a disk error. Disabling, further
  // down, follows the same rule, while a new port is dropped if it can't be saved.
  EXPECT_EQ(invoke("mcp_regenerate_token"), io_error);
  const std::uint16_t port = bound_port();
  EXPECT_EQ(status_code(port, kToken), 401) << "the old token is refused";
  EXPECT_EQ(status_code(port, token()), 200);

  const std::uint16_t other = free_port();
  EXPECT_EQ(invoke("mcp_set_port", R"({"port":)" + std::to_string(other) + "}"), io_error);
  EXPECT_EQ(bound_port(), port) << "a port that could not be saved moves nothing";
  EXPECT_EQ(status_code(port, token()), 200);

  EXPECT_EQ(invoke("mcp_set_enabled", R"({"enabled":false})"), io_error);
  EXPECT_FALSE(accepts_connections(port));
  const json::Value after = status("mcp_status");
  EXPECT_EQ(after["enabled"], false);
  EXPECT_EQ(after["running"], false);

  // Counts the direct entries of the folder. The directory named mcp.json is the one expected, and
  // what lies inside it is not visited.
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(server->dir.path())) {
    ++entries;
    EXPECT_EQ(entry.path().filename(), "mcp.json") << "no temporary is left";
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(McpCommands, WithoutAManagerEveryCommandSaysSo) {
  bus = std::make_unique<CommandBus>(shell, CommandTable(product_command_rows()), ManagedStates{},
                                     std::make_shared<Runtime>());
  for (std::string command : {"mcp_status", "mcp_set_enabled", "mcp_set_port", "mcp_regenerate_token"}) {
    // One argument object carries both fields, so no command can fail over a missing argument
    // first and the absent state is what gets reported.
    EXPECT_EQ(invoke(command, R"({"enabled":true,"port":5})"),
              R"({"ok":false,"error":"no state `manager` is registered for command `)" + command + "`\"}");
  }
}

}  // namespace
}  // namespace korv::testing
