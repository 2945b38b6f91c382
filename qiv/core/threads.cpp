#include "qiv/core/threads.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <list>
#include <string_view>
#include <vector>

#include "qiv/core/limits.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/wait.hpp"

namespace qiv {
namespace {

constexpr std::string_view kTarget = "qiv_core::threads";

// Cut where Linux cuts a thread's name, but not inside a UTF-8 sequence.
std::string os_name(std::string_view name) {
  return std::string(first_chars(name, kThreadNameBytes, TextUnit::bytes));
}

// The body is taken by value so that whatever it captured (guards, permits,
// channel ends) is released before the thread counts as finished.
void run(const std::string& name, ThreadBody body, std::stop_token stop) {
  pthread_setname_np(pthread_self(), os_name(name).c_str());
  try {
    body(std::move(stop));
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must be allowed to unwind
  } catch (const std::exception& e) {
    log::error(kTarget, "background thread failed", {{"thread", name}, {"error", e.what()}});
  } catch (...) {
    log::error(kTarget, "background thread failed",
               {{"thread", name}, {"error", "unknown exception"}});
  }
}

// Stops a thread and waits for it, unless it is the calling thread: a thread
// cannot join itself, so it is detached and finishes on its own.
void stop_and_release(std::jthread& thread) noexcept {
  if (!thread.joinable()) return;
  thread.request_stop();
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace

Thread::Thread(std::string name, ThreadBody body)
    : name_(std::move(name)),
      thread_([name = name_, body = std::move(body)](std::stop_token stop) mutable {
        run(name, std::move(body), std::move(stop));
      }) {}

Thread::~Thread() { release(); }

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    release();
    name_ = std::move(other.name_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void Thread::release() noexcept { stop_and_release(thread_); }

namespace {

// One thread of a set. Everything but `thread` is guarded by the set's mutex;
// `name` and `current` change only while the thread waits idle.
struct SetThread {
  std::condition_variable wake;
  std::optional<ThreadBody> next;  // handed over, not yet taken
  std::stop_source current;        // the stop source of the body it runs or ran last
  std::string name;                // the name of that body
  bool busy = true;                // a body handed over or running
  bool ended = false;              // past its loop: joining returns at once
  std::jthread thread;             // its own stop ends an idle wait
};

}  // namespace

struct ThreadSet::State {
  std::mutex mutex;
  std::list<std::shared_ptr<SetThread>> workers;  // alive, or ended and not yet joined
  std::vector<std::shared_ptr<SetThread>> idle;   // the last to finish at the back
  bool shut_down = false;
};

namespace {

// The loop of a set's thread: the body it was started with, then whatever the
// set hands it while it waits idle. It holds the set's state and itself, so
// it may go on once the set is gone (let go of on this very thread).
void run_set_thread(const std::shared_ptr<ThreadSet::State>& state, const std::shared_ptr<SetThread>& self,
          std::stop_token own) {
  std::unique_lock lock(state->mutex);
  // However the loop is left, cancellation included, the thread counts as
  // ended and no longer running a body.
  struct Ending {
    std::unique_lock<std::mutex>& lock;
    SetThread& worker;
    ~Ending() {
      if (!lock.owns_lock()) lock.lock();
      worker.busy = false;
      worker.ended = true;
    }
  } ending{lock, *self};
  for (;;) {
    {
      ThreadBody body = std::move(*self->next);
      self->next.reset();
      std::stop_token stop = self->current.get_token();
      lock.unlock();
      run(self->name, std::move(body), std::move(stop));
    }
    lock.lock();
    self->busy = false;
    if (state->shut_down || own.stop_requested() || state->idle.size() >= kIdleThreadsKept) return;
    state->idle.push_back(self);
    if (wait_for(self->wake, lock, own, kIdleThreadWait, [&] { return self->next.has_value(); }) !=
        WaitStatus::ready) {
      std::erase(state->idle, self);
      return;
    }
  }
}

}  // namespace

ThreadSet::ThreadSet() : state_(std::make_shared<State>()) {}

ThreadSet::~ThreadSet() { shutdown(); }

std::optional<std::stop_source> ThreadSet::spawn(std::string name, ThreadBody body) {
  std::stop_source stop;
  std::shared_ptr<SetThread> woken;
  // Outside the lock's scope: a worker whose thread could not be made lets
  // its body go once the lock is let go, since the body's parts may call
  // into the set as they end.
  std::shared_ptr<SetThread> worker;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->shut_down) return std::nullopt;

    std::erase_if(state_->workers, [](const std::shared_ptr<SetThread>& w) {
      if (!w->ended) return false;
      w->thread.join();  // already past its loop: returns at once
      return true;
    });

    if (!state_->idle.empty()) {
      worker = woken = std::move(state_->idle.back());
      state_->idle.pop_back();
      worker->busy = true;
    } else {
      worker = std::make_shared<SetThread>();
    }
    worker->next = std::move(body);
    worker->current = stop;
    worker->name = std::move(name);
    if (!woken) {
      // Recorded once it runs: a thread that cannot be made (the system's
      // limit) throws here, and the body goes with the unrecorded worker
      // rather than counting as running until shutdown. The thread waits
      // for the lock held here before it takes the body.
      worker->thread =
          std::jthread([state = state_, worker](std::stop_token own) { run_set_thread(state, worker, std::move(own)); });
      state_->workers.push_back(worker);
    }
  }
  // After the lock is let go, so the woken thread does not wait for it.
  if (woken) woken->wake.notify_one();
  return stop;
}

namespace {

// The stop sources of the bodies the set's threads run, taken under the set's
// lock and asked outside it: a body's stop callback may call into the set.
std::vector<std::stop_source> running_bodies(const std::list<std::shared_ptr<SetThread>>& threads) {
  std::vector<std::stop_source> out;
  for (const auto& t : threads) {
    if (t->busy) out.push_back(t->current);
  }
  return out;
}

}  // namespace

void ThreadSet::request_stop() {
  std::vector<std::stop_source> bodies;
  {
    std::lock_guard lock(state_->mutex);
    bodies = running_bodies(state_->workers);
  }
  for (auto& body : bodies) body.request_stop();
}

void ThreadSet::shutdown() {
  // Held for the whole shutdown, so a second caller returns only once every
  // thread has been joined.
  std::lock_guard joining(joining_);
  std::list<std::shared_ptr<SetThread>> workers;
  std::vector<std::stop_source> bodies;
  {
    std::lock_guard lock(state_->mutex);
    state_->shut_down = true;
    workers.swap(state_->workers);
    state_->idle.clear();
    bodies = running_bodies(workers);
  }
  // Threads may still use the set (a refused spawn, running()) while we wait,
  // so the set's own lock is not held here; an idle thread's own stop ends its
  // wait at once.
  for (auto& body : bodies) body.request_stop();
  for (const auto& w : workers) w->thread.request_stop();
  for (const auto& w : workers) {
    stop_and_release(w->thread);
    log::debug(kTarget, "background thread released", {{"thread", w->name}});
  }
}

std::size_t ThreadSet::running() const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& w : state_->workers) n += w->busy ? 1 : 0;
  return n;
}

}  // namespace qiv
