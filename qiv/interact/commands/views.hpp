// The reports of the session commands, built from plain records so that the
// host's own calls (the usage arm, the page's trace) can show the same views.
//
//   Report r = usage_view(usage_of(session));        // "Usage · this session"
//   Report t = trace_view(turn_trace(record));        // "Trace · <input>"
//   Report c = call_detail_view(call, invocation);    // "#2 files.read"
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/records/invocation.hpp"
#include "qiv/core/records/research_state.hpp"
#include "qiv/interact/interaction/command_table.hpp"
#include "qiv/interact/interaction/commands.hpp"
#include "qiv/interact/interaction/context_view.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/orchestrate/records/trace.hpp"
#include "qiv/runtime/engine/approvals.hpp"

namespace qiv::interact {

// What /usage shows of a session.
struct UsageView {
  std::string model;
  std::uint32_t turns = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t cached_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint32_t model_calls = 0;
  std::uint32_t tool_calls = 0;
  std::uint32_t duplicate_tool_calls = 0;
  std::uint32_t peak_prompt_tokens = 0;
  std::uint64_t elapsed_ms = 0;
  bool measured = true;
  // [tokens, budget] of the last request; left out without one.
  std::optional<std::vector<std::uint32_t>> context;
  std::optional<double> cost;
};

// The session's usage, summed over the turns it ran: their model calls'
// tokens, tool calls and repeats answered from an earlier result, the
// largest request and the time the turns took.
UsageView usage_of(const Interaction& session);

// (uncached × input + cached × cached price + completion × output) per
// million tokens; cached tokens above the prompt leave no uncached part.
double usage_cost(const Price& price, std::uint64_t prompt, std::uint64_t cached, std::uint64_t completion);

Report usage_view(const UsageView& usage);

// The working state with its data view "state"; `view` is state_view's JSON
// of `state`.
Report working_state_view(const ResearchState& state, const Json& view);

// Help: the optional help text, the commands grouped (other groups before
// "Session"), then the key bindings; data "commands".
Report help_view(const std::vector<SharedCommand>& commands, const KeyBindings& keys,
                 const std::optional<std::string>& help_text);

// The tools table over these descriptors (sorted by name, byte order).
Report tools_view(std::vector<runtime::ActionDescriptor> descriptors, const std::vector<std::string>& preloaded);

Report trace_view(const orchestrate::Trace& trace);
Report call_detail_view(const orchestrate::CallView& call, const std::optional<Invocation>& invocation);
// "/trace <n>": leading "#"s skipped, then an optional "+" and up to 64
// bits of decimal digits; none for anything else.
std::optional<std::uint64_t> trace_call_number(std::string_view text);

// The context card: sections, budget meter, schemas, what was kept out.
Report context_report(const ContextView& view);

// The grants view: the removal's outcome first when there was one, then
// the project's lasting grants and the session's own.
struct GrantRemoval {
  std::string name;
  bool removed = false;
};
Report grants_view(const std::vector<runtime::LastingGrant>& lasting, const std::vector<std::string>& session,
                   const std::optional<GrantRemoval>& removal);

// "2.3s" from 1000 ms up, else "850ms"; negative durations count as 0.
std::string duration_text(std::int64_t ms);

// Form override of a float that is written as null when it is not finite,
// where the kit refuses it: the usage view shows a cost it could not work
// out rather than fail as a whole.
struct FiniteOrNull {};

}  // namespace qiv::interact

template <>
struct qiv::rec::detail::Codec<double, qiv::interact::FiniteOrNull> {
  using Finite = Codec<double, Auto>;
  static constexpr bool can_fail = false;
  static bool read(const Json& in, double& out, ReadContext& cx) { return Finite::read(in, out, cx); }
  static bool write(double v, Json& out, WriteContext& w) {
    if (std::isfinite(v)) return Finite::write(v, out, w);
    set_null(out);
    return true;
  }
  static bool append(double v, std::string& out, WriteContext& w) {
    if (std::isfinite(v)) return Finite::append(v, out, w);
    out += "null";
    return true;
  }
  static bool equal(double a, double b) { return Finite::equal(a, b); }
};

template <>
struct qiv::rec::Form<qiv::interact::UsageView> {
  using T = qiv::interact::UsageView;
  static constexpr std::string_view name = "UsageView";
  static constexpr auto fields = Table{required("model", &T::model),
                                       required("turns", &T::turns),
                                       required("prompt_tokens", &T::prompt_tokens),
                                       required("completion_tokens", &T::completion_tokens),
                                       required("cached_tokens", &T::cached_tokens),
                                       required("total_tokens", &T::total_tokens),
                                       required("model_calls", &T::model_calls),
                                       required("tool_calls", &T::tool_calls),
                                       required("duplicate_tool_calls", &T::duplicate_tool_calls),
                                       required("peak_prompt_tokens", &T::peak_prompt_tokens),
                                       required("elapsed_ms", &T::elapsed_ms),
                                       required("measured", &T::measured),
                                       optional("context", &T::context, omit_none),
                                       optional<qiv::interact::FiniteOrNull>("cost", &T::cost, omit_none)};
};
