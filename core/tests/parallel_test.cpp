#include "core/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

namespace korv::parallel {
namespace {

// Each test sets the budget it runs under; the next one finds the default.
class ParallelTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override { set_thread_budget(GetParam()); }
  void TearDown() override { set_thread_budget(0); }
};

TEST_P(ParallelTest, EveryBlockRunsOnceAndNestedLoopsFinish) {
  // Blocks that themselves fan out: with every helper busy in the outer
  // loop, the inner loops are worked by the threads that wait for them.
  constexpr std::size_t kOuter = 16;
  constexpr std::size_t kInner = 32;
  std::vector<std::atomic<int>> runs(kOuter * kInner);
  for_each_block(kOuter, [&](std::size_t outer) {
    for_each_block(kInner, [&](std::size_t inner) { ++runs[outer * kInner + inner]; });
  });
  for (std::size_t block = 0; block < runs.size(); ++block) EXPECT_EQ(runs[block].load(), 1) << block;
}

TEST_P(ParallelTest, ThePipelineConsumesInTheOrderBlocksWereAdded) {
  struct Block {
    int number = 0;
    int squared = 0;
    std::vector<int> buffer;
  };
  std::vector<int> consumed;
  std::size_t reused = 0;
  {
    OrderedPipeline<Block> pipeline(
        3,
        [](Block& block) {
          // Later blocks are made faster, so they are ready out of order.
          std::this_thread::sleep_for(std::chrono::microseconds(200 * (block.number % 4)));
          block.squared = block.number * block.number;
          block.buffer.assign(64, block.number);
        },
        [&](Block& block) {
          consumed.push_back(block.squared);
          EXPECT_EQ(block.buffer.front(), block.number);
        });
    for (int number = 0; number < 40; ++number) {
      Block block = pipeline.spare();
      if (block.buffer.capacity() > 0) ++reused;
      block.number = number;
      pipeline.add(std::move(block));
    }
    pipeline.finish();
  }
  std::vector<int> expected(40);
  for (int number = 0; number < 40; ++number) expected[number] = number * number;
  EXPECT_EQ(consumed, expected);
  // At most three blocks are out at once, so the rest come back as spares.
  EXPECT_GE(reused, 36u);
}

TEST_P(ParallelTest, ATaskThatThrowsFailsItsWaitAndTheRestStillRun) {
  std::atomic<int> ran{0};
  TaskGroup group;
  for (int task = 0; task < 8; ++task) {
    group.run([&ran, task] {
      ++ran;
      if (task == 3) throw std::runtime_error("refused");
    });
  }
  EXPECT_THROW(group.wait(), std::runtime_error);
  EXPECT_EQ(ran.load(), 8);
}

INSTANTIATE_TEST_SUITE_P(Budgets, ParallelTest, ::testing::Values(1, 2, 8));

TEST(ParallelBudgetTest, WithABudgetOfOneEveryTaskRunsOnItsCaller) {
  set_thread_budget(1);
  EXPECT_EQ(thread_budget(), 1u);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> elsewhere{0};
  for_each_block(64, [&](std::size_t) {
    if (std::this_thread::get_id() != caller) ++elsewhere;
  });
  EXPECT_EQ(elsewhere.load(), 0);
  set_thread_budget(0);
  EXPECT_EQ(thread_budget(), std::max<std::size_t>(std::thread::hardware_concurrency(), 1));
}

TEST(ParallelBudgetTest, AWaitWithPatienceAnswersWhileAHelperStillWorks) {
  set_thread_budget(2);
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  TaskGroup group;
  const std::size_t task = group.run([&] {
    started = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(group.finish_within(task, std::chrono::milliseconds(20)));
  release = true;
  group.finish(task);
  set_thread_budget(0);
}

}  // namespace
}  // namespace korv::parallel
