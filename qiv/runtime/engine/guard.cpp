/*
 * Joins two guards into one that answers for both, and carries one call's reservation through
 * reserve, start and finish. The reservation hands itself to the guard at each step and changes
 * its flags only on an ok answer. Those flags tell release(), which the destructor also runs,
 * whether anything is left to abandon and whether the tool may have begun.
 */
#include "qiv/runtime/engine/guard.hpp"

#include "qiv/core/log.hpp"

namespace qiv::runtime {
namespace {

// Keeps no state besides the two guards and takes no lock, so calls from many threads rest on the
// guards' own locking.
class GuardPair final : public ActionGuard {
 public:
  GuardPair(std::shared_ptr<ActionGuard> first, std::shared_ptr<ActionGuard> second)
      : first_(std::move(first)), second_(std::move(second)) {}

  GuardVerdict check(std::string_view action, const Json& input, const ActionDescriptor& descriptor) override {
    auto a = first_->check(action, input, descriptor);
    // A refusal ends the check, but not_covered goes on, because the second guard may still refuse
    // and a refusal outranks it.
    if (a.kind == GuardVerdict::Kind::refused) return a;
    auto b = second_->check(action, input, descriptor);
    if (b.kind == GuardVerdict::Kind::refused) return b;
    if (a.kind == GuardVerdict::Kind::not_covered || b.kind == GuardVerdict::Kind::not_covered) {
      return GuardVerdict::not_covered();
    }
    return GuardVerdict::covered();
  }

  GuardAnswer reserve(std::string_view project, const EffectReservation& r) override {
    if (auto a = first_->reserve(project, r); !a) return a;
    auto b = second_->reserve(project, r);
    if (b) return b;
    // The caller sees a refusal and leaves reserved_ false, so its release() will not abandon;
    // without this undo the first guard would keep its reservation.
    if (auto undo = first_->abandon(project, r, false); !undo) {
      return std::unexpected(b.error() + "; could not release the first reservation: " + undo.error());
    }
    return b;
  }

  GuardAnswer start(std::string_view project, const EffectReservation& r) override {
    if (auto a = first_->start(project, r); !a) return a;
    // A refusal here undoes nothing, since the reservation is still held and its release abandons
    // both.
    return second_->start(project, r);
  }

  GuardAnswer finish(std::string_view project, const EffectReservation& r) override {
    if (auto a = first_->finish(project, r); !a) return a;
    return second_->finish(project, r);
  }

  GuardAnswer abandon(std::string_view project, const EffectReservation& r, bool started) override {
    // Both are asked before either answer is looked at, so a failure in the first cannot leave the
    // second holding. Failures "one" and "two" come back as "one; two".
    auto a = first_->abandon(project, r, started);
    auto b = second_->abandon(project, r, started);
    if (!a && !b) return std::unexpected(a.error() + "; " + b.error());
    if (!a) return a;
    return b;
  }

 private:
  std::shared_ptr<ActionGuard> first_;
  std::shared_ptr<ActionGuard> second_;
};

}  // namespace

std::shared_ptr<ActionGuard> combine_guards(std::shared_ptr<ActionGuard> installed,
                                            std::shared_ptr<ActionGuard> added) {
  // With both null the result is null.
  if (!installed) return added;
  if (!added || installed == added) return installed;
  return std::make_shared<GuardPair>(std::move(installed), std::move(added));
}

GuardAnswer EffectReservation::reserve() {
  auto r = guard_->reserve(project_, *this);
  if (r) reserved_ = true;
  return r;
}

GuardAnswer EffectReservation::start() {
  auto r = guard_->start(project_, *this);
  if (r) started_ = true;
  return r;
}

GuardAnswer EffectReservation::finish(const Invocation& final_state) {
  // Stored first because the guard learns the outcome only through the reservation.
  invocation_ = final_state;
  auto r = guard_->finish(project_, *this);
  // After a refusal the reservation stays held, so dropping it still abandons.
  if (r) reserved_ = false;
  return r;
}

void EffectReservation::release() {
  if (!reserved_) return;
  // Cleared before the guard is asked, so a later release does nothing even when this abandon
  // fails.
  reserved_ = false;
  if (auto r = guard_->abandon(project_, *this, started_); !r) {
    log::error("qiv_runtime::guard", "could not retain the interrupted effect reservation",
               {{"invocation", invocation_.id}, {"error", r.error()}});
  }
}

}  // namespace qiv::runtime
