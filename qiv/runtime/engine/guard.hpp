// The guard of an engine: the effect authority that the orchestrator puts on
// the engines of its tasks and automation steps, so that a call that changes
// something runs at most once and only within the authority it was given.
//
// The engine asks the guard, for each call:
//   check    at the approval gate: covered, not covered, or refused
//   reserve  once the call may run, before its row is recorded
//   start    after the row is recorded running
//   finish   with the call's final invocation
//   abandon  when the call ends early after a reservation (started says
//            whether the tool may have begun); also when a cancelled or
//            abandoned call gives up
// Each answers ok or a refusal text; the engine turns refusals into
// NotAllowed with that text. The guard is shared by every call of the engine
// and by the engines of other turns of the same run: it must be safe to call
// from many threads.
//
// EffectReservation holds one call's reservation. Dropping it while still
// reserved calls abandon once; an abandon that fails is logged at error
// level (target qiv_runtime::guard, "could not retain the interrupted effect
// reservation", fields invocation and error) and otherwise ignored.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/runtime/engine/descriptor.hpp"

namespace qiv::runtime {

struct GuardVerdict {
  enum class Kind { covered, not_covered, refused };
  Kind kind = Kind::not_covered;
  std::string sentence;  // refused only

  static GuardVerdict covered() { return {Kind::covered, {}}; }
  static GuardVerdict not_covered() { return {Kind::not_covered, {}}; }
  static GuardVerdict refused(std::string text) { return {Kind::refused, std::move(text)}; }
};

class EffectReservation;

using GuardAnswer = std::expected<void, std::string>;

class ActionGuard {
 public:
  virtual ~ActionGuard() = default;
  virtual GuardVerdict check(std::string_view action, const Json& input, const ActionDescriptor& descriptor) = 0;
  [[nodiscard]] virtual GuardAnswer reserve(std::string_view project, const EffectReservation& reservation) = 0;
  [[nodiscard]] virtual GuardAnswer start(std::string_view project, const EffectReservation& reservation) = 0;
  [[nodiscard]] virtual GuardAnswer finish(std::string_view project, const EffectReservation& reservation) = 0;
  [[nodiscard]] virtual GuardAnswer abandon(std::string_view project, const EffectReservation& reservation, bool started) = 0;
};

// The guard an engine holds after `added` joins `installed`: `added` alone
// when nothing is installed, `installed` when both are the same object,
// else the pair of both, the installed one first. A pair asks the first,
// then the second; a check is refused when either refuses and covered only
// when both cover; a second reserve that refuses abandons the first.
std::shared_ptr<ActionGuard> combine_guards(std::shared_ptr<ActionGuard> installed,
                                            std::shared_ptr<ActionGuard> added);

class EffectReservation {
 public:
  EffectReservation(std::shared_ptr<ActionGuard> guard, std::string project, Invocation invocation)
      : guard_(std::move(guard)), project_(std::move(project)), invocation_(std::move(invocation)) {}
  EffectReservation(const EffectReservation&) = delete;
  EffectReservation& operator=(const EffectReservation&) = delete;
  ~EffectReservation() { release(); }

  const Invocation& invocation() const { return invocation_; }
  const std::string& project() const { return project_; }
  bool reserved() const { return reserved_; }
  bool started() const { return started_; }

  [[nodiscard]] GuardAnswer reserve();
  [[nodiscard]] GuardAnswer start();
  // Holds the final invocation, then asks the guard to settle the effect.
  [[nodiscard]] GuardAnswer finish(const Invocation& final_state);
  // Abandons the reservation now if it is still held (what dropping does).
  void release();

 private:
  std::shared_ptr<ActionGuard> guard_;
  std::string project_;
  Invocation invocation_;
  bool reserved_ = false;
  bool started_ = false;
};

}  // namespace qiv::runtime
