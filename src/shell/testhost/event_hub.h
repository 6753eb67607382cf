// Fans events out to the open Server-Sent Events streams.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace astel::testhost {

class EventHub {
 public:
  struct Stream {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> frames;

    // The next frame, or nothing after the wait ran out.
    std::optional<std::string> next(std::chrono::milliseconds wait) {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, wait, [&] { return !frames.empty(); })) return std::nullopt;
      auto f = std::move(frames.front());
      frames.pop_front();
      return f;
    }
  };

  std::shared_ptr<Stream> subscribe() {
    auto s = std::make_shared<Stream>();
    std::lock_guard lock(mu_);
    streams_.insert(s);
    return s;
  }

  void unsubscribe(const std::shared_ptr<Stream>& s) {
    std::lock_guard lock(mu_);
    streams_.erase(s);
  }

  std::size_t stream_count() {
    std::lock_guard lock(mu_);
    return streams_.size();
  }

  // Returns how many streams got the frame.
  std::size_t publish(const std::string& frame) {
    std::lock_guard lock(mu_);
    for (const auto& s : streams_) {
      {
        std::lock_guard sl(s->mu);
        s->frames.push_back(frame);
      }
      s->cv.notify_one();
    }
    return streams_.size();
  }

 private:
  std::mutex mu_;
  std::set<std::shared_ptr<Stream>> streams_;
};

}  // namespace astel::testhost
