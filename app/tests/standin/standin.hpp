#pragma once

// Stand-ins for the outside servers the program talks to, for tests only.
// Each listens on 127.0.0.1 on a port of its own choosing, records every
// request it reads (method, target, headers, body, connection) and answers
// from a script. It serves a bounded number of connections and stops by
// itself 30 s after it started, so a forgotten one cannot hang a test run.
// A stand-in also serves as a forward proxy: a request sent through it keeps
// its absolute-form target ("http://host:port/path").

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korv::standin {

struct RecordedRequest {
  std::string method;
  std::string target;
  // Names in lower case, in the order they came.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t connection = 0;  // 1 for the first connection accepted, and so on

  // The first header of that (lower-case) name.
  std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedReply {
  enum class Ending {
    Complete,  // the body, then the next request or the end
    Never,     // headers promising far more than `body`, then nothing, connection kept open
    Cut,       // the same headers and `body`, then the connection is closed
  };
  int status = 200;
  std::string reason;  // empty: the standard phrase
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before anything is written
  // Complete only: when set, the body follows its headers one byte at a time
  // with this pause before each byte.
  std::chrono::milliseconds byte_interval{0};
  Ending ending = Ending::Complete;
};

using Script = std::function<ScriptedReply(const RecordedRequest&)>;

// A certificate chain and its key, both PEM.
struct TlsIdentity {
  std::string certificate_pem;
  std::string key_pem;
};

class Server {
 public:
  // Plain HTTP.
  static std::unique_ptr<Server> http(Script script);
  // HTTPS with the given identity.
  static std::unique_ptr<Server> https(Script script, TlsIdentity identity);
  // Accepts and reads requests but never answers; over TLS with an identity.
  static std::unique_ptr<Server> silent(std::optional<TlsIdentity> identity = std::nullopt);

  // Stops: the connections are closed and every thread is joined.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  unsigned short port() const;
  // "http://127.0.0.1:P" followed by `path` ("https://…" for HTTPS).
  std::string url(std::string_view path) const;

  using Requests = std::vector<RecordedRequest>;
  Requests requests() const;
  // Waits until `done` holds for the requests recorded so far (it is asked
  // again after each new one); false on time-out.
  bool wait_until(const std::function<bool(const Requests&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until `count` requests have been recorded.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::size_t connections() const;

  struct State;

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A port on 127.0.0.1 where a connection is refused: bound, never listening.
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  unsigned short port() const { return port_; }
  std::string url(std::string_view path) const;

 private:
  int socket_ = -1;
  unsigned short port_ = 0;
};

// A throw-away certificate authority, made fresh for each test.
class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // A server certificate signed by this CA for an IP address ("127.0.0.1")
  // or, when the text is no address, for that DNS name.
  TlsIdentity issue(std::string_view subject) const;
  // One certificate for several names and addresses; the first is its subject.
  TlsIdentity issue_for(const std::vector<std::string>& subjects) const;
  const std::string& certificate_pem() const { return certificate_pem_; }
  // Writes the CA certificate as a PEM file, for OutboundSettings::test_ca_file.
  void write_certificate(const std::filesystem::path& file) const;

  struct Keys;

 private:
  std::unique_ptr<Keys> keys_;
  std::string certificate_pem_;
};

// Unsets the standard proxy variables in both cases, so that a test's
// requests to 127.0.0.1 go direct whatever the environment holds.
void clear_proxy_environment();

}  // namespace korv::standin
