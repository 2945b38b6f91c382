// A stop that comes with the caller's stop or when a time limit passes,
// whichever is first, for calls that take only a stop token:
//
//   LimitedStop limited(stop, 6s);
//   auto email = ask(limited.token());
//   if (limited.passed()) ...
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace qiv {

class LimitedStop {
 public:
  LimitedStop(std::stop_token outer, std::chrono::milliseconds limit)
      : forward_(std::move(outer), Forward{&source_}), timer_([this, limit](std::stop_token done) {
          std::mutex mutex;
          std::condition_variable_any wake;
          std::unique_lock lock(mutex);
          if (!wake.wait_for(lock, done, limit, [] { return false; }) && !done.stop_requested()) {
            source_.request_stop();
          }
        }) {}
  LimitedStop(const LimitedStop&) = delete;
  LimitedStop& operator=(const LimitedStop&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  bool passed() const { return source_.stop_requested(); }

 private:
  struct Forward {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Forward> forward_;
  std::jthread timer_;
};

}  // namespace qiv
