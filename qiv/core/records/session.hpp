// The session record: one conversation of a project with an agent, as the
// store keeps it in the `json` column of `sessions`. Its turns are stored
// apart (turn.hpp) and so are its posts (post.hpp).
//
// JSON (keys in this order):
//   id, project, title, work_item*, execution_scope*, execution_managed+,
//   background+, created_at, updated_at, turn_count, model*, gists,
//   dropped_turns, usage, compactions, policy, posts_read, execution_mode,
//   execution_mode_revision
// (* left out when absent, null read as absent; + left out when false.)
// id, project, title, created_at, updated_at and turn_count are required;
// every other missing key takes its default: usage all zero and not
// measured, policy the default CarryPolicy (3, 300, 500, 4000, 2000, 8,
// 160), execution_mode manual. The array form holds ten to nineteen elements.
//
// A stored record without `execution_mode` reads as manual; a new record
// (`make`) starts as auto.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/timestamp.hpp"

namespace qiv {

// How a session's agent is to act.
enum class ExecutionMode { plan, manual, auto_ };

// Totals of a session's turns. Every member is always written; reading
// requires all but cached_tokens and cache_write_tokens (0 when missing).
// The array form holds the eleven values in order.
struct SessionUsage {
  std::uint32_t turns = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t cached_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint32_t model_calls = 0;
  std::uint32_t tool_calls = 0;
  std::uint32_t duplicate_tool_calls = 0;
  std::uint32_t peak_prompt_tokens = 0;
  bool measured = false;
  std::uint64_t elapsed_ms = 0;

  friend bool operator==(const SessionUsage&, const SessionUsage&) = default;
};

// Limits for carrying earlier turns and gists into the next request. The
// member initialisers are the default policy. Every member is always
// written; reading requires all but newest_answer_chars (4000 when missing)
// and older_answer_chars (2000 when missing). Errors name the type "usize".
struct CarryPolicy {
  std::uint64_t recent_turns = 3;
  std::uint64_t input_chars = 300;
  std::uint64_t answer_chars = 500;
  std::uint64_t newest_answer_chars = 4000;
  std::uint64_t older_answer_chars = 2000;
  std::uint64_t max_gists = 8;
  std::uint64_t gist_chars = 160;

  friend bool operator==(const CarryPolicy&, const CarryPolicy&) = default;
};

struct SessionRecord {
  std::string id;
  std::string project;
  std::string title;
  std::optional<std::string> work_item;
  std::optional<std::string> execution_scope;
  bool execution_managed = false;
  bool background = false;  // carries on work in the background (for example work handed off for later)
  Timestamp created_at;
  Timestamp updated_at;
  std::uint32_t turn_count = 0;     // turns counted into the session, numbered from 0
  std::optional<std::string> model;
  std::vector<std::string> gists;   // stand for earlier turns no longer carried whole, oldest first
  std::uint32_t dropped_turns = 0;  // carried neither whole nor as a gist
  SessionUsage usage;
  std::uint32_t compactions = 0;
  CarryPolicy policy;
  std::uint64_t posts_read = 0;     // seq of the last post taken in
  ExecutionMode execution_mode = ExecutionMode::manual;
  std::uint64_t execution_mode_revision = 0;

  // A new session made now (UTC): empty title, zero counters, no gists,
  // mode auto.
  static SessionRecord make(std::string id, std::string project, CarryPolicy policy,
                            std::optional<std::string> model);

  // Sets the mode when it differs and raises the revision by one (staying
  // at the largest value); an equal mode changes nothing. True when changed.
  bool change_execution_mode(ExecutionMode mode);

  // Fails only on an unwritable timestamp.
  [[nodiscard]] std::expected<Json, rec::WriteError> write_json() const;
  [[nodiscard]] static std::expected<SessionRecord, rec::ReadError> from_json(const Json& value);
};

}  // namespace qiv

template <>
struct qiv::rec::EnumForm<qiv::ExecutionMode> {
  static constexpr std::string_view names[] = {"plan", "manual", "auto"};
};

template <>
struct qiv::rec::Form<qiv::SessionUsage> {
  static constexpr std::string_view name = "SessionUsage";
  static constexpr auto fields = Table{
      required("turns", &SessionUsage::turns),
      required("prompt_tokens", &SessionUsage::prompt_tokens),
      required("completion_tokens", &SessionUsage::completion_tokens),
      defaulted("cached_tokens", &SessionUsage::cached_tokens, always),
      defaulted("cache_write_tokens", &SessionUsage::cache_write_tokens, always),
      required("model_calls", &SessionUsage::model_calls),
      required("tool_calls", &SessionUsage::tool_calls),
      required("duplicate_tool_calls", &SessionUsage::duplicate_tool_calls),
      required("peak_prompt_tokens", &SessionUsage::peak_prompt_tokens),
      required("measured", &SessionUsage::measured),
      required("elapsed_ms", &SessionUsage::elapsed_ms)};
};

template <>
struct qiv::rec::Form<qiv::CarryPolicy> {
  static constexpr std::string_view name = "CarryPolicy";
  static constexpr auto fields = Table{
      required<usize>("recent_turns", &CarryPolicy::recent_turns),
      required<usize>("input_chars", &CarryPolicy::input_chars),
      required<usize>("answer_chars", &CarryPolicy::answer_chars),
      defaulted<usize>("newest_answer_chars", &CarryPolicy::newest_answer_chars, always),
      defaulted<usize>("older_answer_chars", &CarryPolicy::older_answer_chars, always),
      required<usize>("max_gists", &CarryPolicy::max_gists),
      required<usize>("gist_chars", &CarryPolicy::gist_chars)};
};

template <>
struct qiv::rec::Form<qiv::SessionRecord> {
  static constexpr std::string_view name = "SessionRecord";
  static constexpr auto fields = Table{
      required("id", &SessionRecord::id),
      required("project", &SessionRecord::project),
      required("title", &SessionRecord::title),
      defaulted("work_item", &SessionRecord::work_item, omit_none),
      defaulted("execution_scope", &SessionRecord::execution_scope, omit_none),
      defaulted("execution_managed", &SessionRecord::execution_managed, omit_false),
      defaulted("background", &SessionRecord::background, omit_false),
      required("created_at", &SessionRecord::created_at),
      required("updated_at", &SessionRecord::updated_at),
      required("turn_count", &SessionRecord::turn_count),
      defaulted("model", &SessionRecord::model, omit_none),
      defaulted("gists", &SessionRecord::gists, always),
      defaulted("dropped_turns", &SessionRecord::dropped_turns, always),
      defaulted("usage", &SessionRecord::usage, always),
      defaulted("compactions", &SessionRecord::compactions, always),
      defaulted("policy", &SessionRecord::policy, always),
      defaulted("posts_read", &SessionRecord::posts_read, always),
      defaulted("execution_mode", &SessionRecord::execution_mode, always),
      defaulted("execution_mode_revision", &SessionRecord::execution_mode_revision, always)};
};
