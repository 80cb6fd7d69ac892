// update_download of a large body (KORV_BENCH_MB, default 256 MB) from a
// loopback server against `curl -s -o` of the same address in the same run,
// and the download's peak memory above the idle process, measured in a
// fresh process of this program.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/commands/update/update.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;

// Times update_download against curl, both fetching the same body from a small HTTP server thread
// in this process, and measures the download's peak memory. main() starts the server, runs curl
// through the shell and then starts this program again with --download; that child goes through
// download_main() and prints its resident size before the download and its peak, both in KiB, for
// the parent to read from a pipe. The peak covers a process's whole life, which is why the
// download gets a fresh one. The figures come from /proc, so this needs Linux.
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::strtol(line.c_str() + std::char_traits<char>::length(field), nullptr, 10);
  }
  return 0;
}

// Gives the same folder for both purposes, so the download lands where main() looks for it.
class FixedDownloads final : public Folders {
 public:
  explicit FixedDownloads(fs::path folder) : folder_(std::move(folder)) {}
  std::expected<fs::path, std::string> app_data_dir() const override { return folder_; }
  std::expected<fs::path, std::string> downloads_dir() const override { return folder_; }

 private:
  fs::path folder_;
};

// Answers every connection with `size` bytes, then closes it.
void serve(int listener, std::size_t size) {
  const std::string chunk(1 << 20, 'b');
  // Serves one connection at a time; another client waits in the listen queue. The loop ends only
  // when accept fails.
  for (;;) {
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) return;
    std::string request;
    char buffer[4096];
    // Reads up to the blank line that ends the request headers. Closing a socket with unread input
    // can reset the connection and cost the client the end of the body.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::read(connection, buffer, sizeof buffer);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
    bool ok = ::write(connection, head.data(), head.size()) == static_cast<ssize_t>(head.size());
    for (std::size_t left = size; ok && left > 0;) {
      const std::size_t piece = std::min(left, chunk.size());
      const ssize_t written = ::write(connection, chunk.data(), piece);
      ok = written > 0;
      // A write may take only part of the piece, so the count falls by what was really sent.
      if (ok) left -= static_cast<std::size_t>(written);
    }
    ::close(connection);
  }
}

int download_main(const std::string& base, const std::string& folder) {
  // Read before the context exists, so that its memory counts as part of the download.
  const long idle = status_kib("VmRSS:");
  UpdateContext context{.outbound = {.download_base_url = base},
                        .running_version = "0.19.0",
                        .folders = std::make_shared<FixedDownloads>(folder)};
  auto saved = update_download(context, base + "/rel/setup.bin");
  if (!saved) {
    std::fprintf(stderr, "%s\n", saved.error().display().c_str());
    return 1;
  }
  // main() parses this line with the same format and expects it to be the last on standard output.
  std::printf("%ld %ld\n", idle, status_kib("VmHWM:"));
  return 0;
}

// Includes the start of the shell and the command. A failed command gives -1, which main()
// rejects.
double seconds_of(const std::string& command) {
  const auto started = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace
}  // namespace korv

int main(int argc, char** argv) {
  using namespace korv;
  if (argc == 4 && std::string(argv[1]) == "--download") return download_main(argv[2], argv[3]);
  const char* mb_text = std::getenv("KORV_BENCH_MB");
  // The shift turns MB into bytes: 256 becomes 268,435,456.
  const std::size_t size = (mb_text ? std::strtoull(mb_text, nullptr, 10) : 256) << 20;

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one at bind and getsockname reads it back for the
  // URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    return 1;
  }
  // The socket is already listening, so a client that connects before the thread runs simply
  // queues.
  std::thread(serve, listener, size).detach();
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  const fs::path folder = fs::temp_directory_path() / ("korv-update-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);

  const double reference = seconds_of("curl -s -o '" + (folder / "reference.bin").string() + "' " + base + "/rel/setup.bin");
  const std::string ours_command = std::string(argv[0]) + " --download " + base + " '" + folder.string() + "'";
  // Started before popen and read after pclose, so the child's start and exit count, as they do
  // for curl.
  const auto started = std::chrono::steady_clock::now();
  std::FILE* child = ::popen(ours_command.c_str(), "r");
  // The log writes to standard output too; the figures are the last line.
  std::string output;
  char buffer[4096];
  while (child && std::fgets(buffer, sizeof buffer, child)) output = buffer;
  long idle = 0;
  long peak = 0;
  const int read = std::sscanf(output.c_str(), "%ld %ld", &idle, &peak);
  const int status = child ? ::pclose(child) : -1;
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Checked before the folder is removed; a short file on either side fails the run.
  const bool same = fs::file_size(folder / "setup.bin") == size && fs::file_size(folder / "reference.bin") == size;
  fs::remove_all(folder);
  if (read != 2 || status != 0 || reference <= 0 || !same) {
    std::printf("update_download: the run failed\n");
    return 1;
  }
  // curl's time over ours, so higher is better: 0.83 allows about 1.2 times curl's time.
  std::printf("update_download: %zu MB in %.3f s, curl %.3f s; BENCH ratio %.2f (target >= 0.83)\n", size >> 20, ours,
              reference, reference / ours);
  // Both figures are KiB: an idle size of 8,192 and a peak of 28,672 print as 20.0.
  std::printf("memory: peak %.1f MB above the idle process (target <= 32)\n", static_cast<double>(peak - idle) / 1024);
  return 0;
}
