#include "qiv/exec/admission.hpp"

#include <functional>

namespace qiv::exec {

namespace {

// Lowers the waiting count however the wait ends.
struct WaitingGuard {
  std::atomic<std::size_t>& count;
  ~WaitingGuard() { count.fetch_sub(1); }
};

}  // namespace

std::shared_ptr<CodeRunAdmission> CodeRunAdmission::create(std::size_t slots, std::size_t max_waiting) {
  return std::make_shared<CodeRunAdmission>(slots, max_waiting);
}

CodeRunAdmission::Ticket::~Ticket() {
  // The folder's entry is settled before the guards go: a call they wake
  // finds the admission's folders as they will stay.
  if (owner_) owner_->let_go(folder_, folder_sem_);
  turn_.reset();
  slot_.reset();
}

std::shared_ptr<Semaphore> CodeRunAdmission::folder_semaphore(const std::filesystem::path& folder) {
  std::lock_guard held(folders_lock_);
  auto& sem = folders_[folder];
  if (!sem) {
    sem = std::make_shared<Semaphore>(1);
    // Made after a close: it is closed too, so no call waits on it.
    if (slots_.closed()) sem->close();
  }
  return sem;
}

void CodeRunAdmission::let_go(const std::filesystem::path& folder, std::shared_ptr<Semaphore>& held) {
  std::lock_guard lock(folders_lock_);
  held.reset();
  const auto it = folders_.find(folder);
  if (it != folders_.end() && it->second.use_count() == 1) folders_.erase(it);
}

std::size_t CodeRunAdmission::folders() const {
  std::lock_guard held(folders_lock_);
  return folders_.size();
}

void CodeRunAdmission::shut(std::atomic<bool>& why) {
  // The reason is set before the semaphores close: a call they wake reads it.
  why.store(true);
  std::lock_guard held(folders_lock_);
  slots_.close();
  for (auto& [folder, sem] : folders_) sem->close();
}

void CodeRunAdmission::close() { shut(cleanup_failed_); }

void CodeRunAdmission::end() { shut(ended_); }

bool CodeRunAdmission::is_closed() const { return cleanup_failed_.load(); }

CodeRunAdmission::Refusal CodeRunAdmission::refusal_of(Semaphore::Refused refused) const {
  if (refused != Semaphore::Refused::closed) return Refusal::Stopped;
  return cleanup_failed_.load() || !ended_.load() ? Refusal::Closed : Refusal::Ended;
}

std::expected<CodeRunAdmission::Ticket, CodeRunAdmission::Refusal> CodeRunAdmission::acquire(
    const std::filesystem::path& folder, std::stop_token stop) {
  if (slots_.closed()) return std::unexpected(refusal_of(Semaphore::Refused::closed));
  auto sem = folder_semaphore(folder);
  std::optional<Semaphore::Guard> turn = sem->try_acquire();
  if (turn) {
    if (auto slot = slots_.try_acquire())
      return Ticket(shared_from_this(), folder, std::move(sem), std::move(*turn), std::move(*slot));
  }
  std::size_t seen = waiting_.load();
  do {
    if (seen >= max_waiting_) {
      turn.reset();
      let_go(folder, sem);
      return std::unexpected(Refusal::TooManyWaiting);
    }
  } while (!waiting_.compare_exchange_weak(seen, seen + 1));
  std::optional<Ticket> ticket;
  std::optional<Refusal> refused;
  {
    WaitingGuard counted{waiting_};
    // Both waits end on a close as on a stop: a call queued behind its
    // folder's running call is refused then, not when that run ends.
    if (!turn) {
      auto got = sem->acquire_or_refused(stop);
      if (got) turn.emplace(std::move(*got));
      else refused = refusal_of(got.error());
    }
    if (turn) {
      auto slot = slots_.acquire_or_refused(stop);
      if (slot) ticket.emplace(Ticket(shared_from_this(), folder, sem, std::move(*turn), std::move(*slot)));
      else refused = refusal_of(slot.error());
    }
  }
  if (refused) {
    turn.reset();
    let_go(folder, sem);
    return std::unexpected(*refused);
  }
  sem.reset();
  return std::move(*ticket);
}

}  // namespace qiv::exec
