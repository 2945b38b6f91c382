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
// A ThreadSet hands a new body to one of its threads that has finished its
// last and waits idle, rather than starting a thread per body: a turn served
// over and over then costs no clone, no thread start on a cold core and no
// join. A few threads are kept idle, each ending once it has waited
// kIdleThreadWait for a body, so an idle program holds none for long; ended
// ones are joined the next time the set starts one. Each body still gets its
// own stop token and its own OS name. Once shut down the set refuses new
// bodies, and idle threads end at once. The last owner may let go anywhere,
// even on one of the set's own threads: that thread is stopped and detached
// rather than joined (it would wait for itself), and runs its body to the end.
#pragma once

#include <cstddef>
#include <functional>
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
  ThreadSet();
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  ~ThreadSet();

  // Runs the body on a tracked thread, an idle one of the set's or a new
  // one, and returns the body's stop source, so the caller can stop this one
  // alone; nullopt (and nothing run) after shutdown.
  std::optional<std::stop_source> spawn(std::string name, ThreadBody body);

  // Asks every running body to stop without waiting for them.
  void request_stop();

  // Asks every thread to stop, then waits for all of them but the caller's
  // own, which is detached. Idempotent.
  void shutdown();

  // Bodies started and not yet finished.
  std::size_t running() const;

  // What the set shares with its threads, which may outlive it.
  struct State;

 private:
  std::mutex joining_;
  const std::shared_ptr<State> state_;
};

}  // namespace qiv
