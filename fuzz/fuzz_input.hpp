#pragma once

// Shared pieces of the fuzz targets: the libFuzzer entry point's signature,
// a reader that turns the input bytes into typed values, and a scratch file
// for the readers that only take a path.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace korv::fuzz {

// A property the target checks does not hold: print it and abort, which both
// the fuzzing engine and the replay driver report as a crash.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline void check(bool holds, const char* what) {
  if (!holds) fail(what);
}

// Typed values taken from the front of the input; past its end, zeros.
class ByteSource {
 public:
  ByteSource(const std::uint8_t* data, std::size_t size) : at_(data), end_(data + size) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - at_); }
  std::uint8_t byte() { return at_ == end_ ? 0 : *at_++; }
  template <class T>
  T value() {
    T out{};
    const std::size_t n = remaining() < sizeof(T) ? remaining() : sizeof(T);
    std::memcpy(&out, at_, n);
    at_ += n;
    return out;
  }
  std::string_view rest() {
    std::string_view out(reinterpret_cast<const char*>(at_), remaining());
    at_ = end_;
    return out;
  }

 private:
  const std::uint8_t* at_;
  const std::uint8_t* end_;
};

// One file per process, rewritten for each input; the engine runs inputs
// one after another.
inline const std::filesystem::path& scratch_path(std::string_view suffix) {
  static const std::filesystem::path path = [&] {
    const char* dir = std::getenv("TMPDIR");
    std::filesystem::path base = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    return base / ("korv-fuzz-" + std::to_string(::getpid()) + std::string(suffix));
  }();
  return path;
}

inline const std::filesystem::path& write_scratch(std::string_view bytes, std::string_view suffix) {
  const auto& path = scratch_path(suffix);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

}  // namespace korv::fuzz
