// Named threads that are stopped and joined, never leaked.
//
// Every background task of this system runs on a thread started here. The
// body receives a std::stop_token and is expected to return soon after stop is
// requested (use the waits in qiv/core/wait.hpp). The thread carries its name
// in the OS (visible in debuggers and `ps -L`; cut to the 15 bytes Linux
// keeps).
//
// An exception escaping the body is caught at the thread's edge, logged as an
// error with the thread's name, and ends that thread only; the program goes on.
//
//   qiv::Thread t = qiv::spawn("qiv-poller", [](std::stop_token stop) { ... });
//   // ~Thread requests stop and joins.
//
//   qiv::ThreadSet threads;               // one per owner of background work
//   threads.spawn("qiv-dispatch", body);  // tracked until shutdown
//   threads.shutdown();                   // stop all, join all (also on destruction)
//
// A ThreadSet forgets threads that have finished the next time it starts one,
// so it can carry one short thread per turn for the life of the program. Once
// shut down it refuses new threads. The last owner may let go anywhere, even on
// one of the set's own threads: that thread is stopped and detached rather than
// joined (it would wait for itself), and runs its body to the end.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

namespace qiv {

using ThreadBody = std::move_only_function<void(std::stop_token)>;

// A std::jthread with a name: destruction requests stop and joins.
class Thread {
 public:
  Thread() = default;
  Thread(std::string name, ThreadBody body);

  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& other) noexcept;
  // Requests stop and joins; on the thread itself it detaches instead.
  ~Thread();

  const std::string& name() const { return name_; }
  bool joinable() const { return thread_.joinable(); }
  bool request_stop() { return thread_.request_stop(); }
  std::stop_source get_stop_source() { return thread_.get_stop_source(); }
  void join() { thread_.join(); }

 private:
  void release() noexcept;

  std::string name_;
  std::jthread thread_;
};

inline Thread spawn(std::string name, ThreadBody body) {
  return Thread(std::move(name), std::move(body));
}

class ThreadSet {
 public:
  ThreadSet() = default;
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  ~ThreadSet();

  // Starts a tracked thread and returns its stop source, so the caller can
  // stop this one alone; nullopt (and nothing started) after shutdown.
  std::optional<std::stop_source> spawn(std::string name, ThreadBody body);

  // Asks every thread to stop without waiting for them.
  void request_stop();

  // Asks every thread to stop, then waits for all of them but the caller's
  // own, which is detached. Idempotent.
  void shutdown();

  // Threads started and not yet finished.
  std::size_t running() const;

 private:
  struct Entry {
    std::string name;
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };

  std::mutex joining_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;
  bool shut_down_ = false;
};

}  // namespace qiv
