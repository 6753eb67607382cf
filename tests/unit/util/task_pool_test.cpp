/*
 * Tests for TaskPool: it adds threads up to its cap so tasks that block on each other all run,
 * queues posts beyond the cap, retires idle threads and starts one again for new work, and logs a
 * task's exception without stopping later tasks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "unit/util/log_capture.h"
#include "util/task_pool.h"

namespace astel {
namespace {

using namespace std::chrono_literals;

// Each task waits until all have started: only a pool that grows past the processor count finishes.
TEST(TaskPool, GrowsSoBlockedTasksDoNotStarveOthers) {
  // 24 tasks each wait until all 24 have started, so 24 threads must run at once; the cap of 64
  // leaves room.
  constexpr int kTasks = 24;
  TaskPool pool(64);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    pool.post([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      // With a predicate, wait_for returns false on timeout, so finished counts only tasks that
      // saw every task start.
      if (cv.wait_for(lock, 10s, [&] { return started == kTasks; })) ++finished;
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return started == kTasks; }));
  }
  // Polls for up to 1000 × 5ms = 5s while the woken workers record their result.
  for (int i = 0; i < 1000 && finished < kTasks; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(finished, kTasks);
}

TEST(TaskPool, CapQueuesTheRestAndRunsThemLater) {
  std::atomic<int> done{0};
  {
    TaskPool pool(2);
    for (int i = 0; i < 50; ++i) pool.post([&] { ++done; });
    // With 50 posts and a cap of 2, the other tasks must wait in the queue.
    EXPECT_LE(pool.thread_count(), 2u);
  }  // the destructor runs everything queued
  EXPECT_EQ(done, 50);
}

TEST(TaskPool, IdleThreadsRetireAndNewWorkStartsOneAgain) {
  TaskPool pool(8, 20ms);
  std::atomic<int> done{0};
  pool.post([&] { ++done; });
  // Polls for up to 400 × 5ms = 2s for the 20ms idle span to retire the worker.
  for (int i = 0; i < 400 && pool.thread_count() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.thread_count(), 0u);
  pool.post([&] { ++done; });
  for (int i = 0; i < 400 && done < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(done, 2);
}

TEST(TaskPool, ExceptionIsLoggedAndThePoolGoesOn) {
  auto sink = testing::capture_logs("info");
  std::atomic<int> done{0};
  {
    // A single thread runs both tasks in order, so the increment shows the thread outlived the
    // throw.
    TaskPool pool(1);
    pool.post([] { throw std::runtime_error("boom"); });
    pool.post([&] { ++done; });
  }
  EXPECT_EQ(done, 1);
  auto lines = sink->lines();
  // Exactly one line at info or above means the exception is the only thing logged.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  EXPECT_NE(lines[0].message.find("boom"), std::string::npos);
}

}  // namespace
}  // namespace astel
