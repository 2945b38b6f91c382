// Why a task's run was told to stop, and how a second request combines with
// one already made.
//
//   std::optional<StopReason> request;
//   merge_stop_request(request, StopReason::budget("tokens: 1001 of 1000"));
//   merge_stop_request(request, StopReason::cancelled());   // Cancelled wins
#pragma once

#include <optional>
#include <string>

namespace qiv::orchestrate {

enum class StopKind {
  Cancelled,       // a person or an operation stopped the task; the run ends it cancelled
  Restart,         // the running turn stops so that the run starts over
  BudgetExceeded,  // the run ends failed: "budget exceeded: <limit>"
  Interrupted,     // never stored: the process is stopping
  Suspend,         // the agent was paused: the run leaves its task suspended
};

struct StopReason {
  StopKind kind = StopKind::Cancelled;
  std::string limit;  // the exceeded limit of BudgetExceeded; empty otherwise
  std::string note;   // why a Cancelled stop was asked, when it says; empty otherwise

  static StopReason cancelled() { return {StopKind::Cancelled, {}, {}}; }
  // Cancelled, the task ending with `note` as its error.
  static StopReason cancelled_because(std::string note) { return {StopKind::Cancelled, {}, std::move(note)}; }
  static StopReason restart() { return {StopKind::Restart, {}, {}}; }
  static StopReason interrupted() { return {StopKind::Interrupted, {}, {}}; }
  static StopReason suspend() { return {StopKind::Suspend, {}, {}}; }
  static StopReason budget(std::string limit) { return {StopKind::BudgetExceeded, std::move(limit), {}}; }

  friend bool operator==(const StopReason&, const StopReason&) = default;
};

// The error of a task that ends cancelled for this reason: its note, else
// "cancelled".
inline std::string cancelled_error(const StopReason& reason) {
  return reason.note.empty() ? std::string("cancelled") : reason.note;
}

// The first reason stays, except that Cancelled replaces any other reason
// (dropping its text). Kinds added later follow the same rule: only Cancelled
// overrides.
inline void merge_stop_request(std::optional<StopReason>& stored, StopReason next) {
  if (!stored || (next.kind == StopKind::Cancelled && stored->kind != StopKind::Cancelled)) {
    stored = std::move(next);
  }
}

}  // namespace qiv::orchestrate
