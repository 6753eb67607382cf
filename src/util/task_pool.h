// An elastic thread pool for command bodies: it grows on demand up to a generous cap, so one slow
// server never delays a command that only needs the database; idle threads retire after a while.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace astel {

class TaskPool {
 public:
  explicit TaskPool(std::size_t max_threads = 64, std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  // Runs every task already posted, then waits for the threads to end.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues fn; starts a thread when no idle one can take it and the cap allows. Callable from any thread.
  // An exception escaping fn is logged and swallowed.
  void post(std::function<void()> fn);

  // Threads alive right now (busy or idle).
  std::size_t thread_count() const;

  struct State;  // shared with the threads, which may outlive a post call

 private:
  std::shared_ptr<State> state_;
};

}  // namespace astel
