// The test host's UI thread: the main thread runs posted functions one at a time, as a GTK loop would.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace astel::testhost {

class UiQueue {
 public:
  // Queues fn for the UI thread; callable from any thread.
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

  // Runs fn on the UI thread and waits for it; at once when called there.
  void run_and_wait(std::function<void()> fn) {
    if (on_ui()) {
      fn();
      return;
    }
    std::mutex m;
    std::condition_variable done_cv;
    bool done = false;
    post([&] {
      fn();
      std::lock_guard lock(m);
      done = true;
      done_cv.notify_one();
    });
    std::unique_lock lock(m);
    done_cv.wait(lock, [&] { return done; });
  }

  bool on_ui() const { return std::this_thread::get_id() == ui_thread_; }

  // Makes the calling thread the UI thread.
  void adopt_current_thread() { ui_thread_ = std::this_thread::get_id(); }

  // Runs posted functions until quit(); returns the exit code.
  int run() {
    adopt_current_thread();
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
        if (queue_.empty()) return code_;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

  void quit(int code) {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
      code_ = code;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::thread::id ui_thread_;
  bool quit_ = false;
  int code_ = 0;
};

}  // namespace astel::testhost
