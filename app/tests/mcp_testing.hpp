#pragma once

// What the MCP tests share: a raw HTTP client over one socket (so a test
// can send any head, any bytes), the request texts, a tool whose call
// waits for the test, and an mcp.json that makes the server bind a free port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/mcp/tool_error.hpp"
#include "core/json.hpp"
#include "testsupport/testsupport.hpp"

namespace korv::testing {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (any case), or none.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return value;
      }
    }
    return std::nullopt;
  }
};

// One TCP connection to 127.0.0.1:port.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // The next answer (a 100 Continue too); none when the peer closes first
  // or nothing arrives within the time.
  std::optional<HttpReply> read_reply(int timeout_ms = 10000) {
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(timeout_ms)) return std::nullopt;
    }
    HttpReply reply;
    const std::string head = buffer_.substr(0, head_end);
    buffer_.erase(0, head_end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    reply.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers.emplace_back(line.substr(0, colon), value);
    }
    const std::size_t length = std::stoul(reply.header("Content-Length").value_or("0"));
    while (buffer_.size() < length) {
      if (!fill(timeout_ms)) return std::nullopt;
    }
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return reply;
  }

  // True when the server closes the connection within the time.
  bool closed_by_peer(int timeout_ms = 2000) {
    char byte;
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, timeout_ms) <= 0) return false;
    return ::recv(fd_, &byte, 1, MSG_PEEK) <= 0;
  }

 private:
  bool fill(int timeout_ms) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, timeout_ms) <= 0) return false;
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string buffer_;
};

// A POST /mcp as a client sends it; `extra` are whole header lines.
inline std::string mcp_post(std::uint16_t port, std::optional<std::string_view> token, std::string_view body,
                            std::string_view extra = "") {
  std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (token) request += "Authorization: Bearer " + std::string(*token) + "\r\n";
  request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request += std::string(extra) + "\r\n" + std::string(body);
  return request;
}

// One request on a fresh connection.
inline std::optional<HttpReply> http_exchange(std::uint16_t port, std::string_view request) {
  RawConnection connection(port);
  if (!connection.connected() || !connection.send(request)) return std::nullopt;
  return connection.read_reply();
}

inline std::optional<HttpReply> rpc(std::uint16_t port, std::string_view token, std::string_view body) {
  return http_exchange(port, mcp_post(port, token, body));
}

inline std::string ping_body(int id = 1) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
}

// mcp.json with port 0, so that a test's server takes a free port.
inline void write_free_port_settings(const std::filesystem::path& app_data_dir, std::string_view token,
                                     bool enabled = true) {
  std::filesystem::create_directories(app_data_dir);
  write_file(app_data_dir / "mcp.json", std::string(R"({"enabled":)") + (enabled ? "true" : "false") +
                                            R"(,"port":0,"token":")" + std::string(token) + "\"}");
}

// A tool that waits in its call until released; counts its calls.
class LatchedTool {
 public:
  ToolRunner runner() {
    return [this](const std::string& name, json::Value) -> ToolOutcome {
      if (name != "latched") return json::Value::object({{"tool", name}});
      std::unique_lock lock(mutex_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      ++finished_;
      changed_.notify_all();
      return json::Value::object({{"done", true}});
    };
  }
  bool wait_entered(int count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= count; });
  }
  bool wait_finished(int count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return finished_ >= count; });
  }
  int finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  int finished_ = 0;
  bool released_ = false;
};

inline std::string tool_call_body(std::string_view name, int id = 1) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
         std::string(name) + "\"}}";
}

}  // namespace korv::testing

namespace korv::testing {

// A listening socket on 127.0.0.1 that holds its port while it lives.
class HeldPort {
 public:
  explicit HeldPort(std::uint16_t port = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 4) == 0;
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~HeldPort() { release(); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  bool held() const { return held_; }
  std::uint16_t port() const { return port_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool held_ = false;
  std::uint16_t port_ = 0;
};

// A port that was free a moment ago.
inline std::uint16_t free_port() { return HeldPort().port(); }

// Whether anything accepts connections on the port.
inline bool accepts_connections(std::uint16_t port) { return RawConnection(port).connected(); }

}  // namespace korv::testing
