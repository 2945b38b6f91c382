// Locks for this system's threads: FIFO and cancellable, and a poisoning lock.
//
// Semaphore and CancellableMutex are for locks and permits that are held
// across waits or handed to another thread (capacity slots, per-execution
// locks). They differ from std::mutex in three ways:
//   - strict arrival order: permits go to waiters in the order they started
//     waiting, and a later small request never overtakes an earlier big one;
//   - acquire(stop) gives up when stop is requested while it waits, and its
//     place in the queue is withdrawn (which may let the waiters behind it go);
//   - the guard is a movable value that releases on destruction, on whichever
//     thread that happens.
//
//   qiv::Semaphore slots(4);
//   auto permit = slots.acquire(stop, 2);  // std::optional<Semaphore::Guard>
//   if (!permit) return;                   // stopped while waiting
//   std::jthread t([p = std::move(*permit)](std::stop_token) { ... });
//
// close() ends the semaphore for good: every waiter wakes refused and every
// later acquire is refused at once, so a shutdown never leaves a thread in
// line. Guards already handed out still give their permits back.
//
//   auto permit = slots.acquire_or_refused(stop);  // std::expected<Guard, Semaphore::Refused>
//   if (!permit && permit.error() == Semaphore::Refused::closed) return shutting_down();
//
// Guards own the semaphore's shared state, so a guard may outlive the
// semaphore (or mutex) it came from: releasing it then returns the permits to
// a line nobody waits in any more. A request for more permits than the
// semaphore will ever hold waits until stopped.
//
// Guarded<T> is for state behind an ordinary lock where a holder that fails
// half-way leaves the state broken: a lock released while an exception unwinds
// through it is marked poisoned, and the next attempt to take it is fatal
// (qiv::fatal "lock poisoned: <name>"). Its locks are plain std::mutex locks:
// short, never held across a wait, never moved to another thread.
//
//   qiv::Guarded<State> state("orchestrator state");
//   { auto s = state.lock(); s->tasks.push_back(t); }
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace qiv {

class Semaphore {
 public:
  // Holds `permits()` permits until destroyed or released.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    // Gives the permits back now; the guard is empty afterwards.
    void release();
    std::size_t permits() const { return permits_; }

   private:
    friend class Semaphore;
    struct State;
    Guard(std::shared_ptr<State> owner, std::size_t permits)
        : owner_(std::move(owner)), permits_(permits) {}

    std::shared_ptr<State> owner_;
    std::size_t permits_ = 0;
  };

  enum class Refused { stopped, closed };

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // Waits in line for n permits. nullopt when stop is requested before they
  // are granted (also when it was requested before the call) or the
  // semaphore is closed.
  [[nodiscard]] std::optional<Guard> acquire(std::stop_token stop, std::size_t n = 1);
  // The same, saying why it gave up; a close beats a stop requested with it.
  [[nodiscard]] std::expected<Guard, Refused> acquire_or_refused(std::stop_token stop, std::size_t n = 1);
  // The same, also giving up (nullopt, its place withdrawn) at `deadline`.
  [[nodiscard]] std::optional<Guard> acquire_until(std::stop_token stop, std::chrono::steady_clock::time_point deadline,
                                                   std::size_t n = 1);

  // n permits now, or nullopt if they are not free, anyone is queued or the
  // semaphore is closed.
  [[nodiscard]] std::optional<Guard> try_acquire(std::size_t n = 1);

  // Wakes every waiter (refused: closed) and refuses every later acquire.
  void close();
  bool closed() const;

  // Permits neither held nor already granted to a waiter.
  std::size_t available() const;
  // Callers currently queued in acquire().
  std::size_t waiting() const;

 private:
  using State = Guard::State;

  [[nodiscard]] std::expected<Guard, Refused> take(std::stop_token stop, std::chrono::steady_clock::time_point deadline,
                                     std::size_t n);

  std::shared_ptr<State> state_;
};

// A Semaphore of one: mutual exclusion with arrival order, cancellable waits
// and a guard that may be released on another thread.
class CancellableMutex {
 public:
  using Guard = Semaphore::Guard;

  CancellableMutex() = default;

  [[nodiscard]] std::optional<Guard> acquire(std::stop_token stop) { return sem_.acquire(std::move(stop), 1); }
  [[nodiscard]] std::optional<Guard> acquire_until(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
    return sem_.acquire_until(std::move(stop), deadline, 1);
  }
  [[nodiscard]] std::optional<Guard> try_acquire() { return sem_.try_acquire(1); }
  bool locked() const { return sem_.available() == 0; }
  std::size_t waiting() const { return sem_.waiting(); }

 private:
  Semaphore sem_{1};
};

namespace detail {
[[noreturn]] void lock_poisoned(std::string_view name);
void note_poisoned(std::string_view name);
}  // namespace detail

template <typename T>
class Guarded {
 public:
  // Access to the value while the lock is held.
  class Lock {
   public:
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    ~Lock() {
      // Still holding the mutex here: the flag is set before anyone else can
      // take the lock and see the broken state.
      if (std::uncaught_exceptions() > exceptions_) {
        owner_.poisoned_.store(true);
        detail::note_poisoned(owner_.name_);
      }
    }

    T& operator*() const { return owner_.value_; }
    T* operator->() const { return &owner_.value_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded& owner)
        : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {
      if (owner_.poisoned_.load()) detail::lock_poisoned(owner_.name_);
    }

    Guarded& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <typename... Args>
  explicit Guarded(std::string name, Args&&... args)
      : name_(std::move(name)), value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Blocks for the lock; fatal if a previous holder failed while holding it.
  [[nodiscard]] Lock lock() { return Lock(*this); }

  bool poisoned() const { return poisoned_.load(); }
  const std::string& name() const { return name_; }

 private:
  const std::string name_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace qiv
