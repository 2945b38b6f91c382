// The feed texts of orchestrator events, built on their one-line texts.
#include "qiv/ui/host/event_lines.hpp"

#include "qiv/interact/interaction/event_line.hpp"

#include <gtest/gtest.h>

#include "qiv/core/text.hpp"
#include "qiv/interact/interaction/labels.hpp"
#include "qiv/interact/interaction/trace_lines.hpp"

namespace qiv::ui {
namespace {

namespace lines_ev = orchestrate::ev;
using orchestrate::Tone;

TEST(EventLines, AnAgentEventShowsItsCallSummaryAndActivity) {
  const runtime::HarnessEvent call = runtime::event::ToolCall{"c1", "files.read", Json{{"path", "a.md"}}};
  const interact::TraceLine summary = interact::format_call_summary_line(call);
  const auto line = interact::orch_event_line(lines_ev::Agent{"t1", "w", call});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, summary.detail && !summary.detail->empty()
                            ? summary.text + " \u00b7 " + clip_line(*summary.detail, 100)
                            : summary.text);
  EXPECT_EQ(line->tone, summary.tone);

  orchestrate::OrchEvent event{.seq = 4, .at_ms = 9, .project = "p", .kind = lines_ev::Agent{"t1", "w", call}};
  const FeedText text = orch_feed_text(orchestrate::write_orch_event(event).value());
  EXPECT_EQ(text.line, line->text);
  EXPECT_EQ(text.tone, rec::write_value(line->tone));
  EXPECT_FALSE(text.activity.is_null());

  event.kind = lines_ev::AgentState{"w", orchestrate::AgentState::idle};
  const FeedText none = orch_feed_text(orchestrate::write_orch_event(event).value());
  EXPECT_TRUE(none.line.is_null());
  EXPECT_TRUE(none.tone.is_null());
  EXPECT_TRUE(none.activity.is_null());
  EXPECT_TRUE(orch_feed_text(Json{{"type", "no_such_kind"}}).line.is_null());
}

}  // namespace
}  // namespace qiv::ui
