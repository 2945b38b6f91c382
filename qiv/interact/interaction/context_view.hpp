// What went into one request of an agent turn and what was kept out of it:
// the ten sections of the request's context with their token counts, the
// totals against the budget, and what the session holds beyond it.
//
//   ContextView view = context_view_build(report, /*preview=*/false, std::nullopt, counts);
//   Json json = rec::write_value(view);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/runtime/events/turn_records.hpp"

namespace qiv::interact {

enum class ContextSource { last_request, preview };

struct ContextSection {
  std::string key;
  std::string label;
  std::uint32_t tokens = 0;
  std::string about;
};

struct Excluded {
  std::string label;
  std::string detail;
  std::optional<std::uint64_t> tokens;
};

// What the session and its project store beyond the request (sizes in
// bytes of stored text), gathered just before a view is built.
struct ContextCounts {
  std::uint64_t transcript_bytes = 0;
  std::uint32_t turns_stored = 0;
  std::uint32_t conversation_tokens = 0;
  std::uint64_t gist_turns = 0;
  std::uint32_t merged_turns = 0;
  std::uint64_t raw_tool_calls = 0;
  std::uint64_t raw_tool_output_bytes = 0;
  std::uint64_t evidence_card_count = 0;
  std::uint64_t evidence_bytes = 0;
  std::uint64_t artifact_count = 0;
  std::uint64_t working_state_over_cap = 0;
  std::uint32_t compaction_count = 0;
};

struct ContextView {
  ContextSource source = ContextSource::last_request;
  std::uint64_t step = 0;
  std::uint32_t total = 0;
  std::uint32_t budget = 0;
  std::vector<ContextSection> included;
  std::uint32_t tool_schemas = 0;
  std::uint64_t loaded_actions = 0;
  std::uint64_t compressed_rounds = 0;
  std::vector<Excluded> excluded;
  std::optional<std::uint32_t> next_turn;
  runtime::ContextReport report;
};

// Cannot fail; sizes become tokens at a quarter of their bytes.
ContextView context_view_build(const runtime::ContextReport& report, bool preview, std::optional<std::uint32_t> next_turn,
                               const ContextCounts& counts);

// What the session record itself tells of what a request left out; the
// counts the project's stored calls, cards and transcript would add are not
// gathered here.
ContextCounts session_context_counts(const SessionRecord& record, std::uint32_t conversation_tokens,
                                     std::size_t artifacts);

// A token count in short form: as it is below 1,000, thousands with one
// decimal and "k" below 10,000, whole thousands and "k" from there; an
// exact half goes to the even digit (10,500 is 10k, 11,500 is 12k).
std::string format_token_count(std::uint64_t count);

}  // namespace qiv::interact

template <>
struct qiv::rec::EnumForm<qiv::interact::ContextSource> {
  static constexpr std::string_view names[] = {"last_request", "preview"};
};

template <>
struct qiv::rec::Form<qiv::interact::ContextSection> {
  using T = qiv::interact::ContextSection;
  static constexpr std::string_view name = "ContextSection";
  static constexpr auto fields = Table{required("key", &T::key), required("label", &T::label),
                                       required("tokens", &T::tokens), required("about", &T::about)};
};

template <>
struct qiv::rec::Form<qiv::interact::Excluded> {
  using T = qiv::interact::Excluded;
  static constexpr std::string_view name = "Excluded";
  static constexpr auto fields = Table{required("label", &T::label), required("detail", &T::detail),
                                       defaulted("tokens", &T::tokens, omit_none)};
};

template <>
struct qiv::rec::Form<qiv::interact::ContextView> {
  using T = qiv::interact::ContextView;
  static constexpr std::string_view name = "ContextView";
  static constexpr auto fields = Table{required("source", &T::source),
                                       required("step", &T::step),
                                       required("total", &T::total),
                                       required("budget", &T::budget),
                                       required("included", &T::included),
                                       required("tool_schemas", &T::tool_schemas),
                                       required("loaded_actions", &T::loaded_actions),
                                       required("compressed_rounds", &T::compressed_rounds),
                                       required("excluded", &T::excluded),
                                       defaulted("next_turn", &T::next_turn, omit_none),
                                       required("report", &T::report)};
};
