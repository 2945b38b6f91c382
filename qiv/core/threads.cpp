#include "qiv/core/threads.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <exception>
#include <string_view>

#include "qiv/core/limits.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/text.hpp"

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

ThreadSet::~ThreadSet() { shutdown(); }

std::optional<std::stop_source> ThreadSet::spawn(std::string name, ThreadBody body) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return std::nullopt;

  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->finished->load()) {
      it->thread.join();  // already past its body: returns at once
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }

  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([name, finished, body = std::move(body)](std::stop_token stop) mutable {
    run(name, std::move(body), std::move(stop));
    finished->store(true);
  });
  auto& entry = entries_.emplace_back(Entry{std::move(name), std::move(finished), std::move(thread)});
  return entry.thread.get_stop_source();
}

void ThreadSet::request_stop() {
  std::lock_guard lock(mutex_);
  for (auto& e : entries_) e.thread.request_stop();
}

void ThreadSet::shutdown() {
  // Held for the whole shutdown, so a second caller returns only once every
  // thread has been joined.
  std::lock_guard joining(joining_);
  std::list<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    entries.swap(entries_);
  }
  // Threads may still use the set (a refused spawn, running()) while we wait,
  // so the set's own lock is not held here.
  for (auto& e : entries) e.thread.request_stop();
  for (auto& e : entries) {
    stop_and_release(e.thread);
    log::debug(kTarget, "background thread released", {{"thread", e.name}});
  }
}

std::size_t ThreadSet::running() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& e : entries_) n += e.finished->load() ? 0 : 1;
  return n;
}

}  // namespace qiv
