/*
 * Runs posted callables on detached worker threads that share one State through a shared_ptr, so a
 * worker can still touch it after the destructor returns. post queues a task and starts a worker
 * only when queued tasks outnumber idle workers. Workers drain the queue, wait up to idle_timeout
 * for more, then retire. The destructor sets stop and waits until the queue is empty and no thread
 * remains.
 */
#include "util/task_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "util/log.h"

namespace astel {

struct TaskPool::State {
  std::mutex mu;
  std::condition_variable work_cv;  // a task was queued, or stop
  std::condition_variable done_cv;  // a thread ended
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;  // threads waiting for work
  std::size_t max_threads;
  std::chrono::milliseconds idle_timeout;
  bool stop = false;
};

namespace {

// Catching everything keeps an exception from unwinding out of a detached thread, which would call
// std::terminate.
void run_task(std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::module("astel_lib::util::task_pool").error("Задача завершилась исключением: {}", e.what());
  } catch (...) {
    log::module("astel_lib::util::task_pool").error("Задача завершилась исключением");
  }
}

void worker(std::shared_ptr<TaskPool::State> s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->queue.empty()) {
      // With stop set, a worker still drains queued tasks before leaving, and the destructor
      // relies on that.
      if (s->stop) break;
      ++s->idle;
      // The predicate form returns false only on timeout with nothing queued and no stop.
      bool got = s->work_cv.wait_for(lock, s->idle_timeout, [&] { return !s->queue.empty() || s->stop; });
      --s->idle;
      if (!got) break;  // idle too long: retire
      continue;
    }
    auto fn = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    run_task(fn);
    fn = nullptr;  // release captures outside the lock
    lock.lock();
  }
  --s->threads;
  // Notified after the count drops, so the destructor's wait sees threads == 0.
  s->done_cv.notify_all();
}

}  // namespace

TaskPool::TaskPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->idle_timeout = idle_timeout;
}

TaskPool::~TaskPool() {
  std::unique_lock lock(state_->mu);
  state_->stop = true;
  state_->work_cv.notify_all();
  // Tasks still queued hold replies; if every thread retired meanwhile, run them here.
  while (!state_->queue.empty() && state_->threads == 0) {
    auto fn = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    run_task(fn);
    lock.lock();
  }
  state_->done_cv.wait(lock, [&] { return state_->threads == 0 && state_->queue.empty(); });
}

void TaskPool::post(std::function<void()> fn) {
  auto& s = *state_;
  std::unique_lock lock(s.mu);
  s.queue.push_back(std::move(fn));
  // For example, with three queued and two idle, a new thread starts, up to max_threads.
  if (s.queue.size() > s.idle && s.threads < s.max_threads) {
    ++s.threads;
    try {
      std::thread(worker, state_).detach();
    } catch (const std::system_error& e) {
      --s.threads;
      log::module("astel_lib::util::task_pool").warn("Не удалось запустить поток: {}", e.what());
      if (s.threads == 0) {
        // No thread would ever take it: run it here rather than lose its reply.
        auto task = std::move(s.queue.back());
        s.queue.pop_back();
        lock.unlock();
        run_task(task);
        return;
      }
    }
  }
  s.work_cv.notify_one();
}

std::size_t TaskPool::thread_count() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

}  // namespace astel
