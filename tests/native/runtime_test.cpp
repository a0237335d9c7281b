#include "shell/runtime.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

namespace rt = shell::rt;

namespace {

rt::Task<int> add_in_blocking_pool(int a, int b) {
  auto job = rt::spawn_blocking([a, b] { return a + b; });
  int sum = co_await std::move(job);
  co_return sum;
}

rt::Task<std::string> nested() {
  int x = co_await add_in_blocking_pool(2, 3);
  co_return "x=" + std::to_string(x);
}

}  // namespace

TEST(Runtime, TaskAwaitsBlockingWorkAndNestedTasks) { EXPECT_EQ(rt::spawn(nested()).join(), "x=5"); }

TEST(Runtime, BlockingJobsThatWaitDoNotStarveEachOtherOrTheWorkers) {
  // More waiting jobs than there are workers: each must get a thread of its own, and a task
  // on the worker pool must still run while they all wait.
  constexpr int waiting = 40;
  std::latch release(1);
  std::atomic<int> started = 0;
  std::vector<rt::JoinHandle<rt::Unit>> handles;
  for (int i = 0; i < waiting; ++i) {
    handles.push_back(rt::spawn_blocking([&] {
      ++started;
      release.wait();
    }));
  }
  auto worker = rt::spawn([]() -> rt::Task<int> { co_return 7; }());
  EXPECT_EQ(worker.join(), 7);
  while (started.load() < waiting) std::this_thread::yield();
  EXPECT_GE(rt::blocking_threads(), static_cast<std::size_t>(waiting));
  release.count_down();
  for (auto& h : handles) h.join();
}

TEST(Runtime, OnMainRunsOnTheThreadThatIteratesTheDefaultContext) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const auto main_id = std::this_thread::get_id();
  std::thread::id seen;
  // Named: the coroutine reads `seen` and `loop` through this closure while it runs.
  auto body = [&]() -> rt::Task<int> {
    auto on_main = rt::on_main([&] {
      seen = std::this_thread::get_id();
      return 11;
    });
    int v = co_await std::move(on_main);
    rt::run_on_main([loop] { g_main_loop_quit(loop); });
    co_return v;
  };
  auto handle = rt::spawn(body());
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  EXPECT_EQ(handle.join(), 11);
  EXPECT_EQ(seen, main_id);
}

TEST(Runtime, CompletionsArriveInTheOrderTheyFinishNotTheOrderStarted) {
  auto [slow_done, slow] = rt::pending<int>();
  auto [fast_done, fast] = rt::pending<int>();
  std::mutex lock;
  std::vector<int> order;
  auto record = [&](rt::JoinHandle<int> h) -> rt::Task<void> {
    int v = co_await h;
    std::lock_guard guard(lock);
    order.push_back(v);
  };
  auto a = rt::spawn(record(std::move(slow)));
  auto b = rt::spawn(record(std::move(fast)));
  fast_done.complete(2);
  b.join();
  slow_done.complete(1);
  a.join();
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

namespace {

rt::Task<std::size_t> length_in_blocking_pool(std::string text) {
  // The handle is made before the co_await: a capturing lambda inside the co_await expression
  // itself is destroyed twice by g++ 12.
  auto job = rt::spawn_blocking([text = std::move(text)] { return text.size(); });
  co_return co_await std::move(job);
}

}  // namespace

TEST(Runtime, OwnedCapturesSurviveTheAwaitOnceTheHandleIsMadeFirst) {
  for (int i = 0; i < 200; ++i) EXPECT_EQ(rt::spawn(length_in_blocking_pool(std::string(100, 'x'))).join(), 100u);
}

namespace {

rt::Task<std::string> outcome_of_failing_job(bool standard) {
  auto job = rt::try_blocking([standard]() -> int {
    if (standard) throw std::runtime_error("the disk went away");
    throw 42;
  });
  auto result = co_await std::move(job);
  co_return result ? std::to_string(*result) : "failed: " + result.error();
}

}  // namespace

TEST(Runtime, AJobThatThrowsFailsItsAwaiterNotTheProcess) {
  EXPECT_EQ(rt::spawn(outcome_of_failing_job(true)).join(), "failed: the disk went away");
  EXPECT_EQ(rt::spawn(outcome_of_failing_job(false)).join(), "failed: the task ended abnormally");
  auto fine = rt::try_blocking([] { return 7; });
  EXPECT_EQ(fine.join(), 7);

  // A bare job that throws is the pool's last line of defence: the pool goes on serving.
  rt::post_blocking([] { throw std::logic_error("unexpected"); });
  auto after = rt::spawn_blocking([] { return 1; });
  EXPECT_EQ(after.join(), 1);
}
