// When a code.run call may start: at most `slots` runs at once, never two
// in one project folder, at most `max_waiting` calls waiting (one more is
// refused at once). A run whose cleanup failed closes the admission for good:
// every waiting and later call is refused until the program restarts. The
// program's stop ends it the same way, so that no run starts while the
// program winds down.
//
//   auto ticket = admission->acquire(project, stop);   // Ticket, or Closed / TooManyWaiting / Stopped
//   ... run; the ticket gives the folder's turn and the slot back when it goes
//
// A call first takes its folder's turn, then a slot (never the other way,
// so two calls cannot block each other); each in the order calls began to
// wait. A call that gets both at once never counts as waiting. A call that
// stops waiting gives back what it holds and leaves the count.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "qiv/core/sync.hpp"

namespace qiv::exec {

class CodeRunAdmission : public std::enable_shared_from_this<CodeRunAdmission> {
 public:
  enum class Refusal { Closed, TooManyWaiting, Stopped, Ended };

  class Ticket {
   public:
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) noexcept = default;
    ~Ticket();

   private:
    friend class CodeRunAdmission;
    Ticket(std::shared_ptr<CodeRunAdmission> owner, std::filesystem::path folder,
           std::shared_ptr<Semaphore> folder_sem, Semaphore::Guard turn, Semaphore::Guard slot)
        : owner_(std::move(owner)),
          folder_(std::move(folder)),
          folder_sem_(std::move(folder_sem)),
          turn_(std::move(turn)),
          slot_(std::move(slot)) {}
    std::shared_ptr<CodeRunAdmission> owner_;
    std::filesystem::path folder_;
    std::shared_ptr<Semaphore> folder_sem_;
    std::optional<Semaphore::Guard> turn_;
    std::optional<Semaphore::Guard> slot_;
  };

  static std::shared_ptr<CodeRunAdmission> create(std::size_t slots, std::size_t max_waiting);
  CodeRunAdmission(std::size_t slots, std::size_t max_waiting) : slots_(slots), max_waiting_(max_waiting) {}

  [[nodiscard]] std::expected<Ticket, Refusal> acquire(const std::filesystem::path& folder, std::stop_token stop);
  // After incomplete cleanup: every waiting and later call is refused with
  // Closed, and is_closed answers true.
  void close();
  // At the program's stop: every waiting and later call is refused with
  // Ended (Closed when a cleanup closed it too).
  void end();
  bool is_closed() const;
  std::size_t waiting() const { return waiting_.load(); }
  // Folders some call holds or waits for.
  std::size_t folders() const;

 private:
  std::shared_ptr<Semaphore> folder_semaphore(const std::filesystem::path& folder);
  void let_go(const std::filesystem::path& folder, std::shared_ptr<Semaphore>& held);
  void shut(std::atomic<bool>& why);
  Refusal refusal_of(Semaphore::Refused refused) const;

  Semaphore slots_;
  std::size_t max_waiting_;
  std::atomic<std::size_t> waiting_{0};
  std::atomic<bool> cleanup_failed_{false};
  std::atomic<bool> ended_{false};
  mutable std::mutex folders_lock_;
  std::map<std::filesystem::path, std::shared_ptr<Semaphore>> folders_;
};

}  // namespace qiv::exec
