/*
 * Turns a chat's figures and records into reports made of titles, fields, tables and muted notes.
 * The views keep no state and change nothing: each takes its input, fills a Report from top to
 * bottom and returns it, and many also attach the input itself as named data, so a reader that
 * wants exact numbers need not parse the text. Small helpers give enum values their wording and
 * tone, so that the views share one vocabulary. For usage the work is in two steps: the counters
 * are first gathered from the session into a plain value, which is then laid out.
 */
#include "qiv/interact/commands/views.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "qiv/core/text.hpp"
#include "qiv/interact/commands/builtin.hpp"

namespace qiv::interact {

namespace {

namespace ev = runtime::event;
using orchestrate::CallStatus;

// Removes spaces, tabs and line ends from the end only. A text made of nothing else becomes empty.
std::string trim_end(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

struct StatusLook {
  std::string_view label;
  Tone tone;
};

// The switch has no default label, so a compiler can warn when a status is added without wording.
// The return after it covers a value outside the enum. "denied" is a person's choice, while
// "refused" is a call that needed approval and did not get it, so the two read differently.
StatusLook status_look(CallStatus status) {
  switch (status) {
    case CallStatus::running: return {"running", Tone::accent};
    case CallStatus::ok: return {"ok", Tone::success};
    case CallStatus::failed: return {"failed", Tone::error};
    case CallStatus::denied: return {"denied by you", Tone::warning};
    case CallStatus::refused: return {"not run: needed approval", Tone::warning};
    case CallStatus::reused: return {"reused an earlier result", Tone::muted};
    case CallStatus::not_run: return {"not run (turn stopped)", Tone::muted};
  }
  return {"running", Tone::accent};
}

std::string_view decision_label(runtime::ApprovalDecision decision) {
  switch (decision) {
    case runtime::ApprovalDecision::allow_once: return "allowed once";
    case runtime::ApprovalDecision::allow_session: return "allowed for session";
    case runtime::ApprovalDecision::allow_always: return "allowed in this project";
    case runtime::ApprovalDecision::deny: return "denied";
  }
  // A value outside the enum reads as a denial, so an unknown decision is not shown as a
  // permission.
  return "denied";
}

// The word "changes" is also used in the note below the tools table, so the two have to be altered
// together.
StatusLook risk_look(RiskTier risk) {
  switch (risk) {
    case RiskTier::read: return {"read", Tone::success};
    case RiskTier::observe: return {"observe", Tone::accent};
    case RiskTier::mutate: return {"changes", Tone::warning};
  }
  return {"read", Tone::success};
}

// Pretty JSON text; empty when the value cannot be written.
std::string pretty(const Json& value) {
  try {
    return trim_end(print_json_pretty(value));
  } catch (...) {
    // A detail view is still useful without one of its values, so a failure to print gives an
    // empty block instead of losing the whole report.
    return {};
  }
}

}  // namespace

std::string duration_text(std::int64_t ms) {
  // A negative duration counts as zero. From 1000 on, the unit is seconds with one decimal: 999
  // gives "999ms", 1000 gives "1.0s" and 90'000 gives "90.0s", as there is no step to minutes.
  const std::uint64_t n = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  if (n >= 1000) return fmt::format("{:.1f}s", static_cast<double>(n) / 1000.0);
  return fmt::format("{}ms", n);
}

double usage_cost(const Price& price, std::uint64_t prompt, std::uint64_t cached, std::uint64_t completion) {
  // Cached tokens are a part of the prompt count. If a provider reports more cached than prompt
  // tokens, the unsigned subtraction would wrap to a huge number, so the uncached part is taken as
  // zero.
  const std::uint64_t uncached = cached > prompt ? 0 : prompt - cached;
  // Without a separate price for cached input, those tokens cost as much as other input.
  const double cached_price = price.cached.value_or(price.input);
  // Prices are per million tokens. With input at 3, cached at 0.3 and output at 15, a prompt of
  // 10'000 with 4'000 cached and 1'000 completion tokens costs (18'000 + 1'200 + 15'000) /
  // 1'000'000 = 0.0342.
  return (static_cast<double>(uncached) * price.input + static_cast<double>(cached) * cached_price +
          static_cast<double>(completion) * price.output) /
         1'000'000.0;
}

UsageView usage_of(const Interaction& session) {
  UsageView usage;
  // The chat's own client, which answers both its tiers and follows a model
  // switch; the runtime's pair stays the one it started with.
  const model::SharedClient& client = session.runtime().model();
  // Passing the same client for both tiers makes the text say "(single tier)".
  usage.model = routing_text(client, client);
  const SessionUsage& used = session.turn_usage();
  usage.turns = used.turns;
  usage.prompt_tokens = used.prompt_tokens;
  usage.completion_tokens = used.completion_tokens;
  usage.cached_tokens = used.cached_tokens;
  usage.model_calls = used.model_calls;
  usage.tool_calls = used.tool_calls;
  usage.duplicate_tool_calls = used.duplicate_tool_calls;
  usage.peak_prompt_tokens = used.peak_prompt_tokens;
  usage.elapsed_ms = used.elapsed_ms;
  // Cached tokens are not added, because the prompt count already contains them.
  usage.total_tokens = usage.prompt_tokens + usage.completion_tokens;
  // Before the first turn there is nothing to estimate, so the zeros count as measured and get no
  // "~" mark.
  usage.measured = usage.turns == 0 || used.measured;
  // Stays unset until a request has been made. The order is total, then budget, and usage_view
  // reads the two by position.
  if (const auto& last = session.last_request()) {
    usage.context = std::vector<std::uint32_t>{last->total, last->budget};
  }
  // With no known price the cost stays unset and its line is left out, which is different from a
  // cost of zero.
  if (const auto& price = session.price()) {
    usage.cost = usage_cost(*price, usage.prompt_tokens, usage.cached_tokens, usage.completion_tokens);
  }
  return usage;
}

Report usage_view(const UsageView& usage) {
  // Put in front of the token totals and the cost when the provider did not report usage; the note
  // at the end explains the sign.
  const std::string mark = usage.measured ? "" : "~";
  Report report;
  report.title = "Usage \u00b7 this session";
  report.add_field("model", usage.model);
  report.add_field("turns", usage.turns);
  report.add_field("tokens", mark + format_token_count(usage.total_tokens) + " (" + mark +
                                 format_token_count(usage.prompt_tokens) + " in / " + mark +
                                 format_token_count(usage.completion_tokens) + " out)");
  if (usage.cached_tokens != 0) report.add_field("cached input", format_token_count(usage.cached_tokens));
  report.add_field("largest request", format_token_count(usage.peak_prompt_tokens) + " tokens");
  report.add_field("model calls", usage.model_calls);
  report.add_field("tool calls", fmt::format("{} ({} repeats avoided)", usage.tool_calls, usage.duplicate_tool_calls));
  // The unsigned count is capped before the cast. A value above the int64 maximum would otherwise
  // turn negative, and duration_text would show it as 0ms.
  report.add_field("time", duration_text(static_cast<std::int64_t>(std::min<std::uint64_t>(
                               usage.elapsed_ms, std::numeric_limits<std::int64_t>::max()))));
  // The context is a plain list in the data, so its length is checked before the two positions are
  // read.
  if (usage.context && usage.context->size() == 2) {
    report.add_field("context", format_token_count((*usage.context)[0]) + " / " + format_token_count((*usage.context)[1]));
  }
  // Four decimals, since a short chat can cost less than a cent.
  if (usage.cost) report.add_field("cost", fmt::format("{}${:.4f}", mark, *usage.cost));
  if (!usage.measured) {
    report.add_text("~ some numbers are estimates (the provider did not report usage)", Tone::muted);
  }
  report.set_data("usage", usage);
  return report;
}

// The state decides only whether there is anything to show. The text and the figures come from the
// view, which has to describe the same state.
Report working_state_view(const ResearchState& state, const Json& view) {
  Report report;
  // Each section and both halves of the graph are looked at, so a state with just one edge or one
  // next action still counts as filled.
  const bool empty = state.goal.empty() && state.hypotheses.empty() && state.findings.empty() &&
                     state.rejected.empty() && state.interesting.empty() && state.questions.empty() &&
                     state.next_actions.empty() && state.graph.nodes.empty() && state.graph.edges.empty();
  if (empty) {
    report.add_text("The working state is empty.", Tone::muted);
  } else {
    report.title = "Working state \u00b7 " + format_token_count(view.value("digest_tokens", std::uint64_t{0})) + " tokens";
    report.add_code(trim_end(view.value("digest", std::string())));
    // Unlike the fields read with a default, this key has to be present when the state is not
    // empty: at() throws when it is missing.
    const Json& not_sent = view.at("not_sent");
    if (not_sent.is_array() && !not_sent.empty()) {
      std::string items;
      for (const Json& pair : not_sent) {
        if (!items.empty()) items += ", ";
        // Each pair is a name and then a count, and is printed the other way round: ["findings",
        // 3] becomes "3 findings".
        items += fmt::format("{} {}", pair.at(1).get<std::uint64_t>(), pair.at(0).get<std::string>());
      }
      report.add_text(fmt::format("stored but not sent (over {} per section): {}",
                                  view.value("per_section", std::uint64_t{0}), items),
                      Tone::muted);
    }
  }
  // The data is attached for an empty state as well, so a reader of the data gets the same form in
  // both cases.
  report.data = Data{"state", view};
  return report;
}

Report help_view(const std::vector<SharedCommand>& commands, const KeyBindings& keys,
                 const std::optional<std::string>& help_text) {
  Report report;
  if (help_text) report.add_text(*help_text);
  const std::vector<CommandDescription> described = command_descriptions(commands);
  std::vector<std::string> groups;
  for (const auto& info : described) {
    // Groups are collected in the order in which the commands first name them, each once.
    if (std::find(groups.begin(), groups.end(), info.group) == groups.end()) groups.push_back(info.group);
  }
  // Moves "Session" to the end and leaves the other groups in their order. A plain partition would
  // not promise to keep that order.
  std::stable_partition(groups.begin(), groups.end(), [](const std::string& g) { return g != "Session"; });
  for (const std::string& group : groups) {
    report.add_heading(group);
    std::vector<Row> rows;
    for (const auto& info : described) {
      if (info.group != group) continue;
      // A command without arguments has an empty usage, which would leave a space after its name;
      // trim_end removes it. The row's own command is the bare name, without the usage text.
      rows.push_back(Row{{{trim_end("/" + info.name + " " + info.usage), Tone::accent}, {info.summary, Tone::muted}},
                         Tone::normal,
                         "/" + info.name});
    }
    report.add_table({{"", Align::left}, {"", Align::left}}, std::move(rows));
  }
  if (!keys.empty()) {
    report.add_heading("Keys");
    std::vector<Row> rows;
    // A key is only described, so its row carries no command to run.
    for (const auto& [key, does] : keys) rows.push_back(Row{{{key, Tone::accent}, {does, Tone::muted}}, Tone::normal, {}});
    report.add_table({{"", Align::left}, {"", Align::left}}, std::move(rows));
  }
  report.set_data("commands", described);
  return report;
}

// The descriptors are taken by value because they are sorted here, and the caller's list must keep
// its order.
Report tools_view(std::vector<runtime::ActionDescriptor> descriptors, const std::vector<std::string>& preloaded) {
  std::stable_sort(descriptors.begin(), descriptors.end(),
                   [](const auto& a, const auto& b) { return std::string_view(a.name) < std::string_view(b.name); });
  std::vector<Row> rows;
  for (const auto& d : descriptors) {
    const StatusLook risk = risk_look(d.risk);
    // A tool counts as preloaded on an exact match of its name.
    const bool loaded = std::find(preloaded.begin(), preloaded.end(), d.name) != preloaded.end();
    rows.push_back(Row{{{std::string(risk.label), risk.tone},
                        {loaded ? d.name + " \u00b7preloaded" : d.name, Tone::normal},
                        {d.summary, Tone::muted}},
                       Tone::normal,
                       {}});
  }
  Report report;
  report.add_table({{"", Align::left}, {"", Align::left}, {"", Align::left}}, std::move(rows));
  report.add_text(fmt::format("{} actions. `changes` asks before running. Schemas load on demand; the model sees a "
                              "one-line index.",
                              descriptors.size()),
                  Tone::muted);
  return report;
}

// Reads a call number as a person may type it: "12", "#12" and "+12" all give 12. Any number of
// "#" may lead, then at most one "+", so "+#12" is not a number.
std::optional<std::uint64_t> trace_call_number(std::string_view text) {
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  // from_chars does not accept a leading plus, so it is removed here. A minus sign is left in
  // place and makes the parse fail.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Both parts are needed: the error covers text that is no number or does not fit in 64 bits, and
  // the end position catches leftovers such as the "a" in "12a".
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

Report trace_view(const orchestrate::Trace& trace) {
  Report report;
  report.title = "Trace \u00b7 " + clip_line(trace.input, 60);
  std::vector<Row> rows;
  for (const auto& entry : trace.entries) {
    // A tool entry can come without a call number. Only with one does it get the "#n" prefix and a
    // command that opens the call's details.
    const bool opens_call = entry.kind == EntryKind::tool_call && entry.call;
    std::string text = opens_call ? fmt::format("#{} {}", *entry.call, entry.text) : entry.text;
    // These kinds frame the turn and start at the margin. Everything else happens inside a step
    // and is indented by two spaces.
    const bool flush = entry.kind == EntryKind::step || entry.kind == EntryKind::cancelled ||
                       entry.kind == EntryKind::answer;
    if (!flush) text = "  " + text;
    // The time column is in seconds with two decimals, so an entry at 1'234 ms shows "1.23s". It
    // is aligned to the right so that the decimal points line up.
    rows.push_back(Row{{{fmt::format("{:.2f}s", static_cast<double>(entry.at_ms) / 1000.0), Tone::muted},
                        {std::move(text), entry.tone},
                        {entry.detail.value_or(""), Tone::muted}},
                       Tone::normal,
                       opens_call ? std::optional<std::string>(fmt::format("/trace {}", *entry.call)) : std::nullopt});
  }
  report.add_table({{"", Align::right}, {"", Align::left}, {"", Align::left}}, std::move(rows));
  if (trace.error) report.add_text("error: " + *trace.error, Tone::error);
  const std::string mark = trace.measured ? "" : "~";
  const std::string calls = trace.model_calls == 1 ? "1 model call" : fmt::format("{} model calls", trace.model_calls);
  // The elapsed time is capped before the cast for the same reason as in usage_view, and the token
  // counts carry "~" when they were not measured.
  report.add_text(fmt::format("{} total \u00b7 {} \u00b7 {}{} in / {}{} out \u00b7 /trace <n> for a call's input and output",
                              duration_text(static_cast<std::int64_t>(std::min<std::uint64_t>(
                                  trace.elapsed_ms, std::numeric_limits<std::int64_t>::max()))),
                              calls, mark, format_token_count(trace.prompt_tokens), mark,
                              format_token_count(trace.completion_tokens)),
                  Tone::muted);
  report.set_data("trace", trace);
  return report;
}

// Shows one call from two sources: the trace's view of it, which is always there, and the stored
// invocation, which is optional. Status, approval and input come from the first, the command line
// and the output from the second.
Report call_detail_view(const orchestrate::CallView& call, const std::optional<Invocation>& invocation) {
  Report report;
  report.title = fmt::format("#{} {}", call.n, call.action);
  const StatusLook look = status_look(call.status);
  report.add_field("status", std::string(look.label), look.tone);
  report.add_field("step", call.step);
  if (call.duration_ms) report.add_field("duration", duration_text(*call.duration_ms));
  if (call.approval) {
    report.add_field("approval", fmt::format("{} ({}, {})", decision_label(call.approval->decision), call.approval->class_,
                                             call.approval->remembered ? "remembered for the session" : "asked"));
  }
  // What the call cost later requests: the tokens its result added, how many requests carried it,
  // and the step at which it dropped out, if it did.
  if (call.context_tokens) {
    report.add_field("context",
                     fmt::format("+{} tokens (distilled); carried by {} later request(s){}", *call.context_tokens,
                                 call.seen_by_requests,
                                 call.left_window_at ? fmt::format("; left the window at step {}", *call.left_window_at)
                                                     : std::string()));
  }
  if (call.summary) report.add_field("result", clip_line(*call.summary, 200));
  report.add_heading("input");
  report.add_code(pretty(call.input));
  if (invocation) {
    if (invocation->command) {
      std::string words;
      // The words are joined with single spaces and no quoting, so an argument that contains a
      // space looks like two. The line is meant for reading, not for running.
      for (const auto& word : *invocation->command) words += (words.empty() ? "" : " ") + word;
      report.add_field("command", std::move(words));
    }
    report.add_heading(fmt::format("output (invocation {})", invocation->id));
    const std::string output = pretty(invocation->output);
    // These are views into the output string above, which must stay alive and unchanged while they
    // are used.
    std::vector<std::string_view> lines;
    // The test is "<=" so that an empty output still gives one empty line. The loop ends at the
    // last piece, the one with no newline after it: "a\nb" gives "a" and "b".
    for (std::size_t start = 0; start <= output.size();) {
      const std::size_t end = output.find('\n', start);
      lines.push_back(std::string_view(output).substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    std::string shown;
    // Shows at most 40 lines and counts the rest, so an output of 100 lines ends with "60 more
    // lines".
    for (std::size_t i = 0; i < lines.size() && i < 40; ++i) {
      if (i != 0) shown += '\n';
      shown += lines[i];
    }
    report.add_code(std::move(shown));
    if (lines.size() > 40) report.add_text(fmt::format("\u2026 {} more lines", lines.size() - 40), Tone::muted);
    if (invocation->error) report.add_text("error: " + *invocation->error, Tone::error);
  } else {
    report.add_text("(no stored output: denied, reused, or not run)", Tone::muted);
  }
  report.set_data("call", call);
  return report;
}

Report context_report(const ContextView& view) {
  Report report;
  report.title = view.source == ContextSource::preview ? std::string("Context \u00b7 next request (preview)")
                                                       : fmt::format("Context \u00b7 last request (step {})", view.step);
  std::vector<Row> rows;
  for (const auto& section : view.included) {
    // A section that adds no tokens stays in the table but is muted, so it can be seen that it was
    // considered and is empty.
    const Tone tone = section.tokens == 0 ? Tone::muted : Tone::normal;
    rows.push_back(Row{{{section.label, Tone::normal}, {format_token_count(section.tokens), Tone::normal}}, tone, {}});
  }
  report.add_table({{"", Align::left}, {"", Align::right}}, std::move(rows));
  report.add_meter("of the budget", view.total, view.budget);
  report.add_field("Tool schemas (extra)",
                   fmt::format("{} ({} loaded)", format_token_count(view.tool_schemas), view.loaded_actions),
                   Tone::muted);
  // Present only when the view holds an estimate for the turn to come; it is worded as
  // approximate.
  if (view.next_turn) {
    report.add_text(fmt::format("next turn starts at about {} (preview)", format_token_count(*view.next_turn)),
                    Tone::muted);
  }
  report.add_heading("Kept out of the request");
  for (const auto& excluded : view.excluded) report.add_field(excluded.label, excluded.detail);
  report.set_data("context", view);
  return report;
}

Report grants_view(const std::vector<runtime::LastingGrant>& lasting, const std::vector<std::string>& session,
                   const std::optional<GrantRemoval>& removal) {
  Report report;
  // The outcome of a removal is told before the lists. A name that matched no lasting grant is a
  // warning and not an error, and the remaining grants are shown either way.
  if (removal) {
    if (removal->removed) {
      report.add_text("Removed. Agents ask again before `" + removal->name + "`.", Tone::success);
    } else {
      report.add_text("No lasting grant named `" + removal->name + "` in this project.", Tone::warning);
    }
  }
  // The early return keeps the removal message: taking away the last grant shows "Removed" and
  // then this line.
  if (lasting.empty() && session.empty()) {
    report.add_text("Nothing runs without asking. Approvals offer \"for this session\" and \"always in this project\".",
                    Tone::muted);
    return report;
  }
  if (!lasting.empty()) {
    report.add_heading("Always in this project");
    std::vector<Row> rows;
    for (const auto& grant : lasting) {
      // Only the first ten characters of the time are shown, the date in a form such as
      // "2030-01-02T03:04:05Z". A shorter text gives an empty cell instead of part of a date. The
      // row's command removes this grant.
      rows.push_back(Row{{{grant.class_, Tone::normal},
                          {grant.preview, Tone::muted},
                          {grant.granted_at.size() < 10 ? std::string() : grant.granted_at.substr(0, 10), Tone::muted}},
                         Tone::normal,
                         "/grants remove " + grant.class_});
    }
    report.add_table({{"", Align::left}, {"", Align::left}, {"", Align::left}}, std::move(rows));
  }
  std::string own;
  for (const auto& cls : session) {
    // A class granted both ways is already in the table above, and the lasting grant is the one
    // that outlives the session, so it is not repeated here.
    const bool lasts = std::any_of(lasting.begin(), lasting.end(), [&](const auto& g) { return g.class_ == cls; });
    if (lasts) continue;
    if (!own.empty()) own += ", ";
    own += cls;
  }
  // Stays empty when each of the session's classes is also a lasting grant, and then the heading
  // is left out too.
  if (!own.empty()) {
    report.add_heading("For this session");
    report.add_text(std::move(own));
  }
  return report;
}

}  // namespace qiv::interact
