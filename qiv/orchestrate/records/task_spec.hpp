// TaskSpec: a task as asked for, before it becomes a task record. It travels
// as the `spec` of a submission and the `task` of a schedule.
//
// Written (compact text hashed by callers, so its bytes are fixed):
//   objective, context, artifacts, after, budget (null when none),
//   max_attempts (null when none), rules      always;
//   retry_delay_ms, item, report_to, work, thread   only when present;
//   reply, group_turn, person                 only when true;
//   images                                    only when not empty.
// So a spec with nothing optional is exactly
//   {"objective":"x","context":"","artifacts":[],"after":[],"budget":null,"max_attempts":null,"rules":[]}
// Read from an object (only objective required; unknown keys skipped) or an
// array of 1 to 16 elements. `later` is kept in memory only: never written,
// false after every read.
//
//   auto spec = qiv::rec::read<TaskSpec>(value);
//   std::string text = qiv::rec::write_text(spec);   // == print_json(write_value(spec))
//   qiv::rec::write_key(object, "spec", spec);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/budget.hpp"
#include "qiv/orchestrate/records/rules.hpp"

namespace qiv::orchestrate {

struct TaskSpec {
  std::string objective;
  std::string context;
  std::vector<std::string> artifacts;
  std::vector<std::string> after;  // tasks this one comes after
  std::optional<Budget> budget;    // none differs from a budget without limits
  std::optional<std::uint32_t> max_attempts;
  std::optional<std::uint64_t> retry_delay_ms;
  std::vector<RuleBinding> rules;
  std::optional<std::string> item;
  std::optional<std::string> report_to;
  std::optional<std::string> work;
  std::optional<std::string> thread;
  bool reply = false;
  bool group_turn = false;
  bool person = false;
  std::vector<std::string> images;
  bool later = false;  // in memory only; passed on to the task made from this one
};

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::TaskSpec> {
  using T = qiv::orchestrate::TaskSpec;
  static constexpr std::string_view name = "TaskSpec";
  static constexpr auto fields = Table{required("objective", &T::objective),
                                       defaulted("context", &T::context, always),
                                       defaulted("artifacts", &T::artifacts, always),
                                       defaulted("after", &T::after, always),
                                       defaulted("budget", &T::budget, always),
                                       defaulted("max_attempts", &T::max_attempts, always),
                                       defaulted("retry_delay_ms", &T::retry_delay_ms, omit_none),
                                       defaulted("rules", &T::rules, always),
                                       defaulted("item", &T::item, omit_none),
                                       defaulted("report_to", &T::report_to, omit_none),
                                       defaulted("work", &T::work, omit_none),
                                       defaulted("thread", &T::thread, omit_none),
                                       defaulted("reply", &T::reply, omit_false),
                                       defaulted("group_turn", &T::group_turn, omit_false),
                                       defaulted("person", &T::person, omit_false),
                                       defaulted("images", &T::images, omit_empty)};
};

// Compiled once, in task_spec.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::TaskSpec);
