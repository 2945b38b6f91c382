// ContextReport: how the context of one model request was spent, in estimated
// tokens per part, against the request's budget. An agent record keeps its
// latest one as `last_context`.
//
// All 22 keys always written, in declaration order. Read from an object
// (fourteen keys required; role, rules, skills, memory, model_output,
// retrieved, ledger and action_schemas default to "" or 0) or an array of
// all 22 elements. step, compressed_rounds and loaded_actions are counts
// ("usize" in errors); the others are u32 token counts.
#pragma once

#include <cstdint>
#include <string>

#include "qiv/core/record.hpp"

namespace qiv::orchestrate {

struct ContextReport {
  std::uint64_t step = 0;
  std::string role;
  std::uint32_t instructions = 0;
  std::uint32_t project = 0;
  std::uint32_t capability_index = 0;
  std::uint32_t working_state = 0;
  std::uint32_t conversation = 0;
  std::uint32_t workspace = 0;
  std::uint32_t rules = 0;
  std::uint32_t skills = 0;
  std::uint32_t memory = 0;
  std::uint32_t task = 0;
  std::uint32_t tool_rounds = 0;
  std::uint32_t model_output = 0;
  std::uint32_t retrieved = 0;
  std::uint32_t ledger = 0;
  std::uint64_t compressed_rounds = 0;
  std::uint32_t tool_schemas = 0;
  std::uint32_t action_schemas = 0;
  std::uint64_t loaded_actions = 0;
  std::uint32_t total = 0;
  std::uint32_t budget = 0;

  friend bool operator==(const ContextReport&, const ContextReport&) = default;
};

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::ContextReport> {
  using T = qiv::orchestrate::ContextReport;
  static constexpr std::string_view name = "ContextReport";
  static constexpr auto fields = std::tuple{required<usize>("step", &T::step),
                                            defaulted("role", &T::role, always),
                                            required("instructions", &T::instructions),
                                            required("project", &T::project),
                                            required("capability_index", &T::capability_index),
                                            required("working_state", &T::working_state),
                                            required("conversation", &T::conversation),
                                            required("workspace", &T::workspace),
                                            defaulted("rules", &T::rules, always),
                                            defaulted("skills", &T::skills, always),
                                            defaulted("memory", &T::memory, always),
                                            required("task", &T::task),
                                            required("tool_rounds", &T::tool_rounds),
                                            defaulted("model_output", &T::model_output, always),
                                            defaulted("retrieved", &T::retrieved, always),
                                            defaulted("ledger", &T::ledger, always),
                                            required<usize>("compressed_rounds", &T::compressed_rounds),
                                            required("tool_schemas", &T::tool_schemas),
                                            defaulted("action_schemas", &T::action_schemas, always),
                                            required<usize>("loaded_actions", &T::loaded_actions),
                                            required("total", &T::total),
                                            required("budget", &T::budget)};
};
