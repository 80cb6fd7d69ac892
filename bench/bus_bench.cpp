// The command bus and the tile cache against references measured in the same
// run: a synchronous round trip through dispatch_request and the command
// thread against a bare two-thread ping-pong (limit 2x), a tile cache hit of
// 256 KiB against a memcpy of the bytes (3x), and an evicting put at a full
// cache against a put that evicts nothing (1.5x).

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.hpp"
#include "bench/silent_shell.hpp"

#include "app/bus.hpp"
#include "app/state.hpp"

namespace {

// A binary flag handed between two threads.
struct Baton {
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;

  void give() {
    {
      std::lock_guard lock(mutex);
      ready = true;
    }
    changed.notify_one();
  }
  void take() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return ready; });
    ready = false;
  }
};

void BM_PingPongReference(benchmark::State& state) {
  Baton ping;
  Baton pong;
  bool stop = false;
  std::thread partner([&] {
    for (;;) {
      ping.take();
      if (stop) return;
      pong.give();
    }
  });
  for (auto _ : state) {
    ping.give();
    pong.take();
  }
  stop = true;
  ping.give();
  partner.join();
}
BENCHMARK(BM_PingPongReference)->UseRealTime();

korv::Reply bench_unit(korv::CommandCall&) { return korv::null_reply(); }

using korv::bench::SilentShell;

void BM_SyncCommandRoundTrip(benchmark::State& state) {
  auto shell = std::make_shared<SilentShell>();
  korv::CommandTable table({{"test_bench_unit", korv::CommandMode::Queued, &bench_unit}});
  korv::CommandBus bus(shell, std::move(table), korv::ManagedStates{}, std::make_shared<korv::Runtime>());
  Baton answered;
  for (auto _ : state) {
    korv::dispatch_request(bus, korv::Request{"test_bench_unit", korv::JsonPayload{"{}"},
                                              korv::Responder([&answered](korv::Reply) { answered.give(); })});
    answered.take();
  }
}
BENCHMARK(BM_SyncCommandRoundTrip)->UseRealTime();

constexpr std::size_t kTileBytes = 256 * 1024;

korv::TileKey tile_key(std::uint32_t x) { return korv::TileKey{"value", korv::LayerId{1}, 12, x, 9}; }

void BM_MemcpyTileReference(benchmark::State& state) {
  const korv::TileBytes source(kTileBytes, 0x5a);
  korv::TileBytes copy(source.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), source.data(), source.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyTileReference);

void BM_TileCacheGet(benchmark::State& state) {
  auto app = korv::new_app_state("/nonexistent");
  for (std::uint32_t x = 0; x < korv::kTileCacheCapacity; ++x) {
    korv::tile_cache_put(*app, tile_key(x), korv::TileBytes(x == 7 ? kTileBytes : 64, 0x5a));
  }
  for (auto _ : state) {
    auto hit = korv::tile_cache_get(*app, tile_key(7));
    benchmark::DoNotOptimize(hit->data());
  }
}
BENCHMARK(BM_TileCacheGet);

constexpr std::size_t kSmallTile = 64;

korv::TileKey tile_key_of(std::int64_t layer, std::uint32_t x) {
  return korv::TileKey{"value", korv::LayerId{layer}, 12, x, 9};
}

// Puts of fresh keys into a cache of 512 tiles with room to spare; the keys
// added are dropped again, untimed, before the room runs out.
void BM_TileCachePutNoEviction(benchmark::State& state) {
  korv::TileCache cache(2 * korv::kTileCacheCapacity);
  for (std::uint32_t x = 0; x < korv::kTileCacheCapacity; ++x) {
    cache.insert(tile_key_of(1, x), korv::TileBytes(kSmallTile, 1));
  }
  std::uint32_t x = 0;
  for (auto _ : state) {
    cache.insert(tile_key_of(2, x++), korv::TileBytes(kSmallTile, 1));
    if (cache.size() + 1 == cache.capacity()) {
      state.PauseTiming();
      cache.remove_owner(korv::LayerId{2});
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_TileCachePutNoEviction)->Iterations(200000);

void BM_TileCachePutEvicting(benchmark::State& state) {
  korv::TileCache cache;
  std::uint32_t x = 0;
  while (cache.size() < cache.capacity()) cache.insert(tile_key(x++), korv::TileBytes(kSmallTile, 1));
  for (auto _ : state) cache.insert(tile_key(x++), korv::TileBytes(kSmallTile, 1));
}
BENCHMARK(BM_TileCachePutEvicting)->Iterations(200000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  korv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  korv::bench::print_ratio(reporter, "BM_SyncCommandRoundTrip/real_time", "BM_PingPongReference/real_time", "2.0");
  korv::bench::print_ratio(reporter, "BM_TileCacheGet", "BM_MemcpyTileReference", "3.0");
  korv::bench::print_ratio(reporter, "BM_TileCachePutEvicting/iterations:200000",
              "BM_TileCachePutNoEviction/iterations:200000", "1.5");
  benchmark::Shutdown();
  return 0;
}
