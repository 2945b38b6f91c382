// Records that harness events carry whole: the token usage of a model reply,
// a reference to one applied rule, and the make-up of one model request's
// context.
//
// Usage JSON: {"prompt_tokens", "completion_tokens", "measured",
// "cached_tokens", "cache_write_tokens"}, all five always written; the
// first three are required on reading, the last two read as 0 when absent
// (also when left off the end of the array form).
//
// RuleRef JSON: {"set", "version", "id"}, all required; text form
// "<set>@<version>:<id>".
//
// ContextReport JSON: the 22 members below in their order, all always
// written. Read from an object (fourteen keys required; role, rules, skills,
// memory, model_output, retrieved, ledger and action_schemas default to ""
// or 0) or an array of all 22 elements. step, compressed_rounds and
// loaded_actions are counts ("usize" in errors); the others are u32 token
// counts.
#pragma once

#include <cstdint>
#include <string>

#include "qiv/core/record.hpp"
#include "qiv/model/client.hpp"

namespace qiv::runtime {

struct RuleRef {
  std::string set;
  std::uint32_t version = 0;
  std::string id;

  // "<set>@<version>:<id>"
  std::string text() const { return set + "@" + std::to_string(version) + ":" + id; }

  friend bool operator==(const RuleRef&, const RuleRef&) = default;
};

// Token counts of the sections of one model request.
struct ContextReport {
  std::uint64_t step = 0;  // the turn's step the request belongs to
  std::string role;        // "plan", "reason", "synthesize", ...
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
  std::uint32_t total = 0;   // tokens of the whole request
  std::uint32_t budget = 0;  // the request's token budget

  friend bool operator==(const ContextReport&, const ContextReport&) = default;
};

}  // namespace qiv::runtime

template <>
struct qiv::rec::Form<qiv::model::Usage> {
  using U = qiv::model::Usage;
  static constexpr std::string_view name = "Usage";
  static constexpr auto fields = Table{
      required("prompt_tokens", &U::prompt_tokens), required("completion_tokens", &U::completion_tokens),
      required("measured", &U::measured), defaulted("cached_tokens", &U::cached_tokens, always),
      defaulted("cache_write_tokens", &U::cache_write_tokens, always)};
};

template <>
struct qiv::rec::Form<qiv::runtime::RuleRef> {
  using R = qiv::runtime::RuleRef;
  static constexpr std::string_view name = "RuleRef";
  static constexpr auto fields =
      Table{required("set", &R::set), required("version", &R::version), required("id", &R::id)};
};

template <>
struct qiv::rec::Form<qiv::runtime::ContextReport> {
  using C = qiv::runtime::ContextReport;
  static constexpr std::string_view name = "ContextReport";
  static constexpr auto fields = Table{
      required<usize>("step", &C::step),
      defaulted("role", &C::role, always),
      required("instructions", &C::instructions),
      required("project", &C::project),
      required("capability_index", &C::capability_index),
      required("working_state", &C::working_state),
      required("conversation", &C::conversation),
      required("workspace", &C::workspace),
      defaulted("rules", &C::rules, always),
      defaulted("skills", &C::skills, always),
      defaulted("memory", &C::memory, always),
      required("task", &C::task),
      required("tool_rounds", &C::tool_rounds),
      defaulted("model_output", &C::model_output, always),
      defaulted("retrieved", &C::retrieved, always),
      defaulted("ledger", &C::ledger, always),
      required<usize>("compressed_rounds", &C::compressed_rounds),
      required("tool_schemas", &C::tool_schemas),
      defaulted("action_schemas", &C::action_schemas, always),
      required<usize>("loaded_actions", &C::loaded_actions),
      required("total", &C::total),
      required("budget", &C::budget)};
};

// Compiled once, in turn_records.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::model::Usage);
QIV_RECORD_OUT_OF_LINE(qiv::runtime::RuleRef);
QIV_RECORD_OUT_OF_LINE(qiv::runtime::ContextReport);
