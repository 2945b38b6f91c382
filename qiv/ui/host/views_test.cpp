/*
 * Checks the JSON that session summaries, page settings, hazards and recovery reviews write,
 * comparing exact text or key order rather than single values alone. The summary tests open the
 * fixture's stored session through a new engine, change the session's record or engine in place,
 * and then write the summary, so every change must come before that call. The remaining tests
 * build their values directly and need no engine.
 */
#include "qiv/ui/host/views.hpp"

#include <gtest/gtest.h>

#include "qiv/interact/interaction/engine.hpp"
#include "qiv/runtime/engine/approvals.hpp"
#include "qiv/ui/host/chat_handle.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/ui/host/engine.hpp"
#include "qiv/ui/dispatch/real_engine_support.hpp"
#include "qiv/ui/host/test_support.hpp"

namespace qiv::ui {
namespace {

// Keys come out in the order the object iterates them, so comparing the result with a list checks
// the order as well as the names.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// What the engine keeps of a session: for a test to change what the
// summary is made from.
interact::Interaction& interaction_of(ChatSession& session) {
  return session.engine();
}

class SummaryTest : public ::testing::Test, protected testing::HostFixture {
 protected:
  // The stored session the fixture holds, opened by a new engine that
  // `adjust` configured.
  std::unique_ptr<ChatSession> open_session(const std::function<void(interact::InteractionConfig&)>& adjust = {}) {
    auto opened = next_engine(adjust)->first_chat_session();
    EXPECT_TRUE(opened) << (opened ? std::string() : opened.error().full_text());
    // A failed open is recorded above and gives null; the callers' ASSERT_TRUE then ends the test
    // before the pointer is used.
    return opened ? std::move(*opened) : nullptr;
  }

  Json summary_json(const ChatSession& session) {
    auto written = summary_of(session).write_json();
    EXPECT_TRUE(written) << written.error().message;
    return written ? *written : Json();
  }
};

TEST_F(SummaryTest, NineKeysWithoutAWorkItemAndTenWithOne) {
  auto plain_session = open_session();
  ASSERT_TRUE(plain_session);
  // This is a reference to the record the summary is made from, not a copy, so the times set below
  // show up in it.
  SessionRecord& record = testing::engine_session_record(*plain_session);
  // Half a second is given as 500,000,000 nanoseconds and must print as ".5", without trailing
  // zeros; the whole second in updated_at must print no fraction.
  record.created_at = Timestamp::from_civil(2025, 3, 1, 12, 0, 0, 500'000'000);
  record.updated_at = Timestamp::from_civil(2025, 3, 2);
  const Json plain = summary_json(*plain_session);
  // With no work item on the record the "work" key is left out altogether, while an absent tagline
  // keeps its key and is null.
  EXPECT_EQ(keys(plain), (std::vector<std::string>{"name", "tagline", "model", "project", "session", "grants",
                                                   "detail", "execution_mode", "execution_mode_revision"}));
  EXPECT_TRUE(plain["tagline"].is_null());
  EXPECT_EQ(print_json(plain["grants"]), "[]");
  EXPECT_EQ(plain["model"], "mock mock-script");  // one client: its label alone
  EXPECT_EQ(plain["execution_mode"], "auto");
  EXPECT_EQ(print_json(plain["project"]),
            print_json(Json{{"id", project.id},
                            {"name", "Personal"},
                            {"target", "notes"},
                            {"current", true},
                            {"workspace", *project.workspace}}));
  EXPECT_EQ(keys(plain["session"]), (std::vector<std::string>{"id", "short", "title", "project", "project_name",
                                                             "created_at", "updated_at", "turns", "tokens",
                                                             "current"}));
  EXPECT_EQ(plain["session"]["short"], "0b6c0f4e");
  EXPECT_EQ(plain["session"]["created_at"], "2025-03-01T12:00:00.5Z");
  EXPECT_EQ(plain["session"]["updated_at"], "2025-03-02T00:00:00Z");
  EXPECT_EQ(plain["session"]["project_name"], "Personal");

  // The tagline comes from the engine's configuration, so it has to be set before the session
  // opens; the work item and the grants are added to the open session afterwards.
  auto with_work_session = open_session([](interact::InteractionConfig& config) { config.tagline = "at your side"; });
  ASSERT_TRUE(with_work_session);
  testing::engine_session_record(*with_work_session).work_item = "w-1";
  // The grants are saved as "shell", then "files.write", and expected the other way round below:
  // the summary lists them sorted, not in the order they were given.
  for (const char* granted : {"shell", "files.write"}) {
    runtime::ApprovalRequest request;
    request.action = granted;
    request.class_ = granted;
    interaction_of(*with_work_session).approvals()->save_grant(request, runtime::ApprovalDecision::allow_session);
  }
  const Json with_work = summary_json(*with_work_session);
  EXPECT_EQ(with_work.size(), 10u);
  // Counting from 0, name, tagline, model, project and session take places 0 to 4, so "work"
  // stands at 5, just before the grants.
  EXPECT_EQ(keys(with_work)[5], "work");
  EXPECT_EQ(with_work["work"], "w-1");
  EXPECT_EQ(with_work["tagline"], "at your side");
  EXPECT_EQ(print_json(with_work["grants"]), R"(["files.write","shell"])");
}

TEST_F(SummaryTest, AViewHoldsNullWhenTheSummaryCannotBeWritten) {
  auto session = open_session();
  ASSERT_TRUE(session);
  // RFC 3339 gives a year four digits, so 10,000 makes this one time unwritable, and the whole
  // summary fails with it.
  testing::engine_session_record(*session).updated_at.year = 10'000;  // no RFC 3339 text
  const ChatHandle chat(std::move(session));
  const ChatView view = chat.view();
  EXPECT_TRUE(view.summary.is_null());
  // The local `session` hides the fixture's member and was moved from above; `this->session` is
  // the stored session, whose id the view must still give.
  EXPECT_EQ(view.session, this->session.id);
  EXPECT_EQ(view.project, project.id);
}

TEST(Views, UiInfoWritesAbsentTextsAsNullAndSuggestionsAsPairs) {
  // Default settings write unset texts as null but empty lists as [], so a reader of the lists
  // finds an array in either case.
  EXPECT_EQ(print_json(UiInfo{}.write_json()),
            R"({"accent":null,"theme":"system","logo":null,"welcome":{"title":null,"subtitle":null,"suggestions":[]},"scripts":[],"styles":[]})");
  UiInfo ui;
  ui.accent = "#3366ff";
  ui.theme = Theme::dark;
  ui.welcome.title = "Hi";
  // A suggestion is a label and its prompt, written as a two-element array and not as an object
  // with keys.
  ui.welcome.suggestions = {{"Plan", "plan my week"}};
  ui.scripts = {"a.js"};
  EXPECT_EQ(print_json(ui.write_json()),
            R"({"accent":"#3366ff","theme":"dark","logo":null,"welcome":{"title":"Hi","subtitle":null,"suggestions":[["Plan","plan my week"]]},"scripts":["a.js"],"styles":[]})");
}

TEST(Views, HazardAndRecoveryReviewForms) {
  EXPECT_EQ(print_json(HazardStatus{HazardKind::draft_present, "Mail"}.write_json()),
            R"({"kind":"draft_present","app":"Mail"})");
  EXPECT_EQ(print_json(HazardStatus{HazardKind::submitted_unconfirmed, "Chat"}.write_json()),
            R"({"kind":"submitted_unconfirmed","app":"Chat"})");
  // The review puts the app before the kind, the reverse of the hazard status; the printed text
  // holds both orders fixed.
  EXPECT_EQ(print_json(MessageRecoveryReview{"Mail", HazardKind::submitted_unconfirmed, "t1"}.write_json()),
            R"({"app":"Mail","kind":"submitted_unconfirmed","token":"t1"})");
}

TEST(Views, SessionSummaryOfAShortIdAndWithParticipants) {
  // An id of three characters is shorter than the eight-character short form seen in the summary
  // test, so it must come back whole.
  SessionRecord record = SessionRecord::make("abc", "p", CarryPolicy{}, {});
  record.usage.prompt_tokens = 10;
  record.usage.completion_tokens = 5;
  SessionSummary s = SessionSummary::of(record, "Project", false);
  EXPECT_EQ(s.short_id, "abc");
  // The tokens are the prompt's and the completion's together: 10 + 5 = 15.
  EXPECT_EQ(s.tokens, 15u);
  s.participants = std::vector<std::string>{"ana"};
  auto written = s.write_json();
  ASSERT_TRUE(written);
  // The ten keys of a summary without participants, plus "participants", which is written first.
  EXPECT_EQ(written->size(), 11u);
  EXPECT_EQ(keys(*written).front(), "participants");
}

}  // namespace
}  // namespace qiv::ui
