/*
 * Checks the short texts of a turn against exact expected values, from single event lines to usage
 * phrases and the note of a stored turn. The event lines come from a table, and each row is
 * formatted on its own. The phrase and note tests instead change one Metrics or one Turn step by
 * step, so their checks depend on the order of the statements above them.
 */
#include "qiv/interact/interaction/trace_lines.hpp"

#include <gtest/gtest.h>

#include "qiv/core/text.hpp"

namespace qiv::interact {
namespace {

using orchestrate::EntryKind;
using orchestrate::Tone;
namespace event = runtime::event;

// One row of the table. The whole line is compared, so a row also pins the kind, the tone and
// whether there is a detail.
struct TraceLinesLineCase {
  std::string name;
  runtime::HarnessEvent event;
  TraceLine want;
};

// Only the total, the budget and the compressed rounds vary between rows. The four parts get
// different fixed numbers, so two parts swapped in the text would show up.
runtime::ContextReport report(std::uint32_t total, std::uint32_t budget, std::uint64_t compressed) {
  runtime::ContextReport r;
  r.total = total;
  r.budget = budget;
  r.working_state = 3;
  r.conversation = 40;
  r.tool_rounds = 2;
  r.retrieved = 1;
  r.compressed_rounds = compressed;
  return r;
}

TEST(TraceLines, OneLinePerEvent) {
  // The 1200 prompt tokens are expected in full as "1200 in", not shortened as in the context
  // line. With no cached tokens the "cached" part is left out.
  model::Usage measured{.prompt_tokens = 1200, .completion_tokens = 30, .measured = true, .cached_tokens = 0,
                        .cache_write_tokens = 0};
  // Not measured and partly cached, so the line needs both additions, "(5 cached)" first and then
  // "(est.)".
  model::Usage estimated{.prompt_tokens = 10, .completion_tokens = 2, .measured = false, .cached_tokens = 5,
                         .cache_write_tokens = 0};
  runtime::ApprovalRequest request;
  request.action = "files.write";
  request.preview = "write a.md";
  // Longer than a line may show: the 200 characters come out as 89 and an ellipsis, 90 in all,
  // before the duration is added.
  const std::string summary200(200, 's');
  // Context totals shorten by size: 12345 gives "12k", 1234 gives "1.2k" and 999 stays as it is.
  // The text row counts the raw characters, 5 + 4 blanks and line break + 5 = 14, although the
  // accented letter takes two bytes in UTF-8; its detail folds the blanks into one space. A tool
  // result without a duration gets no time, and one without an error shows its context tokens as
  // the detail.
  const std::vector<TraceLinesLineCase> cases = {
      {"classified", event::Classified{true}, {"classified: direct", {}, EntryKind::classified, Tone::muted}},
      {"plan", event::Plan{{"read", "write"}}, {"plan: read \u2192 write", {}, EntryKind::plan, Tone::normal}},
      {"step", event::Step{2}, {"step 2", {}, EntryKind::step, Tone::accent}},
      {"context", event::Context{report(12345, 200000, 0)},
       {"context 12k / 200k \u00b7 state 3 \u00b7 conversation 40 \u00b7 tool results 2 \u00b7 retrieved 1", {},
        EntryKind::context, Tone::muted}},
      {"context compressed", event::Context{report(1234, 999, 4)},
       {"context 1.2k / 999 \u00b7 state 3 \u00b7 conversation 40 \u00b7 tool results 2 \u00b7 retrieved 1 \u00b7 4 "
        "rounds compressed",
        {}, EntryKind::context, Tone::muted}},
      {"text", event::TextDelta{"h\u00e9llo  \n world"},
       {"text 14 chars", "h\u00e9llo world", EntryKind::text, Tone::muted}},
      {"withdrawn", event::TextWithdrawn{"ab"}, {"text withdrawn 2 chars", "ab", EntryKind::retry, Tone::muted}},
      {"model", event::ModelCall{"reason", "mock:m1", measured, 1500, std::nullopt, 0},
       {"model reason \u00b7 mock:m1 \u00b7 1200 in / 30 out \u00b7 1.5s", {}, EntryKind::model_call, Tone::muted}},
      {"model est", event::ModelCall{"plan", "mock:m1", estimated, 400, std::nullopt, 0},
       {"model plan \u00b7 mock:m1 \u00b7 10 in / 2 out (5 cached) (est.) \u00b7 400ms", {}, EntryKind::model_call,
        Tone::muted}},
      {"tool call", event::ToolCall{"c1", "files.read", Json{{"path", "a.md"}}},
       {"files.read", "{\"path\":\"a.md\"}", EntryKind::tool_call, Tone::normal}},
      {"tool ok", event::ToolResult{.id = "c1", .action = "files.read", .ok = true, .summary = "read a.md",
                                    .invocation = "i1", .duration_ms = std::nullopt, .error = std::nullopt,
                                    .context_tokens = 0, .raw_tokens = 0, .files = {}, .before = {}},
       {"\u2713 read a.md", "+0 tokens to context", EntryKind::tool_result, Tone::normal}},
      {"tool failed", event::ToolResult{.id = "c1", .action = "files.read", .ok = false, .summary = summary200,
                                        .invocation = "i1", .duration_ms = 12, .error = "no such file",
                                        .context_tokens = 9, .raw_tokens = 0, .files = {}, .before = {}},
       {"\u2717 " + std::string(89, 's') + "\u2026 \u00b7 12ms", "no such file", EntryKind::tool_result,
        Tone::error}},
      {"duplicate", event::Duplicate{"files.read", "same"}, {"reused files.read", "same", EntryKind::reused,
                                                              Tone::muted}},
      {"retrieval", event::Retrieval{"notes"}, {"recall notes", {}, EntryKind::retrieval, Tone::normal}},
      {"needs approval", event::NeedsApproval{"files.write"},
       {"refused files.write (no approver)", {}, EntryKind::refused, Tone::warning}},
      {"asked", event::ApprovalRequested{request}, {"asked: write a.md", {}, EntryKind::approval_asked,
                                                     Tone::warning}},
      {"allowed", event::ApprovalResolved{"files.write", "write", runtime::ApprovalDecision::allow_session},
       {"approval allowed for session (write)", {}, EntryKind::approval, Tone::muted}},
      {"denied", event::ApprovalResolved{"files.write", "write", runtime::ApprovalDecision::deny},
       {"approval denied (write)", {}, EntryKind::approval, Tone::warning}},
      {"capability", event::Capability{"web.search", "needs a key"},
       {"web.search", "needs a key", EntryKind::capability, Tone::normal}},
      {"state", event::StateUpdate{"fact", "x"}, {"state fact", "x", EntryKind::state, Tone::normal}},
      {"note", event::Note{"finding", "y"}, {"note finding", "y", EntryKind::note, Tone::normal}},
      {"present", event::Present{runtime::PresentDirective{.view = "file", .artifact = std::nullopt,
                                                           .path = "a.md", .locator = std::nullopt,
                                                           .pane = "left", .note = "look"}},
       {"present show file a.md \u2014 look", {}, EntryKind::present, Tone::normal}},
      {"self-check", event::SelfCheck{false, "missing source"},
       {"self-check failed", "missing source", EntryKind::self_check, Tone::warning}},
      {"steered", event::Steered{"also this", ""}, {"your message reached the model", "also this",
                                                     EntryKind::steered, Tone::accent}},
      {"retry", event::Retry{"reason", 2, 1000, "rate limited", false},
       {"retry reason #2 after 1.0s", "rate limited", EntryKind::retry, Tone::warning}},
      {"repair", event::Retry{"reason", 1, 400, "bad json", true},
       {"repair reason #1: the reply could not be used", "bad json", EntryKind::retry, Tone::warning}},
      {"stall", event::Stall{3, false}, {"stall: 3 idle steps, agent nudged", {}, EntryKind::stall, Tone::warning}},
      {"rules", event::Rules{{runtime::RuleRef{"house", 2, "r1"}}, 1},
       {"rules: 1 applied, 1 held back", "house@2:r1", EntryKind::rules, Tone::muted}},
      {"cancelled", event::Cancelled{}, {"cancelled", {}, EntryKind::cancelled, Tone::warning}},
      {"interrupted", event::Interrupted{}, {"interrupted: the app stopped", {}, EntryKind::cancelled,
                                             Tone::warning}},
      {"answer", event::Answer{"h\u00e9", true}, {"answer (2 chars, streamed)", {}, EntryKind::answer,
                                                  Tone::success}},
  };
  // The row's name is printed on failure, and EXPECT_EQ lets the remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(format_call_summary_line(c.event), c.want) << c.name;
}

TEST(TraceLines, ShortTextAndDurations) {
  // A text of exactly the limit stays whole. At 91 characters two are lost, since the ellipsis
  // counts towards the 90.
  EXPECT_EQ(clip_line(std::string(90, 'x'), 90), std::string(90, 'x'));
  EXPECT_EQ(clip_line(std::string(91, 'x'), 90), std::string(89, 'x') + "\u2026");
  EXPECT_EQ(duration_text(400), "400ms");
  // The switch from milliseconds to seconds lies between 999 and 1000.
  EXPECT_EQ(duration_text(999), "999ms");
  EXPECT_EQ(duration_text(1000), "1.0s");
  EXPECT_EQ(duration_text(1500), "1.5s");
}

TEST(UsagePhrases, InOrder) {
  // One object serves all three checks, so a value stays set until a later line changes it.
  Metrics m;
  m.tool_calls = 1;
  m.prompt_tokens = 1000;
  m.completion_tokens = 234;
  m.tokens_measured = true;
  // 1000 + 234 tokens make 1234, shown as "1.2k". The time is in seconds even below one second:
  // 400 ms is "0.4s" here, where duration_text gives "400ms".
  EXPECT_EQ(turn_usage_phrases(m, 400, false, false),
            (std::vector<std::string>{"1 tool", "1.2k tokens", "0.4s", "no evidence cited"}));
  m.tool_calls = 0;
  m.tokens_measured = false;
  // Zero tools leave out their phrase, and unmeasured tokens get a "~". The turn is direct, so the
  // missing citations are not mentioned.
  EXPECT_EQ(turn_usage_phrases(m, 12345, false, true), (std::vector<std::string>{"~1.2k tokens", "12.3s"}));
  m.tool_calls = 3;
  // Here the citations remove the last phrase, and a time of zero is still shown.
  EXPECT_EQ(turn_usage_phrases(m, 0, true, false), (std::vector<std::string>{"3 tools", "~1.2k tokens", "0.0s"}));
}

TEST(StoredTurnNote, ByHowTheTurnEnded) {
  Turn turn = Turn::make(0, "q");
  turn.incomplete = true;
  EXPECT_EQ(stored_turn_note(turn).note, "Did not finish.");
  EXPECT_TRUE(stored_turn_note(turn).phrases.empty());  // no model call

  // This error gets a note of its own and sets the flag; its text is not repeated after "Did not
  // finish:".
  turn.error = "interrupted: the app stopped before this turn finished";
  auto interrupted = stored_turn_note(turn);
  EXPECT_EQ(interrupted.note, "Interrupted before it finished.");
  EXPECT_TRUE(interrupted.interrupted);

  turn.error = "the model's reply could not be used: bad json";
  // With a model call recorded, the usage phrases appear; without one the list was empty.
  turn.metrics.model_calls["reason"] = 1;
  auto unusable = stored_turn_note(turn);
  // The part after the colon, "bad json", is dropped and the first letter is raised.
  EXPECT_EQ(unusable.note, "Did not finish: The model's reply could not be used.");
  EXPECT_FALSE(unusable.phrases.empty());

  // An error without a special form is shown as it stands, small first letter included.
  turn.error = "boom";
  EXPECT_EQ(stored_turn_note(turn).note, "Did not finish: boom");

  turn.incomplete = false;
  turn.error.reset();
  // The model call recorded above is still in the metrics. That matters for back() below, which
  // needs a list that is not empty.
  auto done = stored_turn_note(turn);
  EXPECT_FALSE(done.note);
  // Direct (no plan call) and nothing cited: no "no evidence cited".
  EXPECT_EQ(done.phrases.back(), "0.0s");
}

}  // namespace
}  // namespace qiv::interact
