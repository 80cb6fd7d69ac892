#pragma once

// The MCP server's HTTP side: the I/O threads, and one listener on
// 127.0.0.1 with its single route, POST /mcp. The HTTP library stays in
// server.cpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/mcp/endpoint.hpp"

namespace korv {

// The threads every server of one manager runs on. They only wait on
// sockets: tool calls go to the blocking pool. Destroying it closes every
// connection at once and joins the threads.
class McpIo {
 public:
  explicit McpIo(std::size_t thread_count = 2);
  ~McpIo();
  McpIo(const McpIo&) = delete;
  McpIo& operator=(const McpIo&) = delete;

  struct Context;
  const std::shared_ptr<Context>& context() const { return context_; }

 private:
  std::shared_ptr<Context> context_;
  std::vector<std::thread> threads_;
};

class RunningServer {
 public:
  // Binds 127.0.0.1:port (0: the system's choice) with SO_REUSEADDR and
  // serves in the background. The error is the system's text with its
  // number: "Address already in use (os error 98)".
  static std::expected<std::unique_ptr<RunningServer>, std::string> start(McpIo& io, std::uint16_t port,
                                                                          McpServerState state);
  // Sends the stop without waiting for it.
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  // "127.0.0.1:39200", the port as bound.
  std::string address() const;
  std::uint16_t port() const;

  // Stops accepting, closes the connections that wait for a request, and
  // returns once the requests already in a handler have been answered.
  void shutdown();

  struct Core;

 private:
  explicit RunningServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace korv
