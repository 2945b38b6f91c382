#include "qiv/ui/host/views.hpp"

#include <gtest/gtest.h>

#include "qiv/model/mock.hpp"
#include "qiv/ui/host/chat_handle.hpp"
#include "qiv/ui/host/test_support.hpp"

namespace qiv::ui {
namespace {

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

class SummaryTest : public ::testing::Test, protected testing::HostFixture {
 protected:
  Json summary_json(const testing::SessionParts& parts) {
    const testing::FakeSession session(store, parts);
    auto written = summary_of(session).write_json();
    EXPECT_TRUE(written) << written.error().message;
    return written ? *written : Json();
  }
};

TEST_F(SummaryTest, NineKeysWithoutAWorkItemAndTenWithOne) {
  testing::SessionParts parts;
  parts.record.created_at = Timestamp::from_civil(2025, 3, 1, 12, 0, 0, 500'000'000);
  parts.record.updated_at = Timestamp::from_civil(2025, 3, 2);
  const Json plain = summary_json(parts);
  EXPECT_EQ(keys(plain), (std::vector<std::string>{"name", "tagline", "model", "project", "session", "grants",
                                                   "detail", "execution_mode", "execution_mode_revision"}));
  EXPECT_TRUE(plain["tagline"].is_null());
  EXPECT_EQ(print_json(plain["grants"]), "[]");
  EXPECT_EQ(plain["model"], "mock mock-script");  // one client: its label alone
  EXPECT_EQ(plain["execution_mode"], "auto");
  EXPECT_EQ(print_json(plain["project"]),
            print_json(Json{{"id", parts.project.id},
                            {"name", "Personal"},
                            {"target", "notes"},
                            {"current", true},
                            {"workspace", "/home/p/notes"}}));
  EXPECT_EQ(keys(plain["session"]), (std::vector<std::string>{"id", "short", "title", "project", "project_name",
                                                             "created_at", "updated_at", "turns", "tokens",
                                                             "current"}));
  EXPECT_EQ(plain["session"]["short"], "0b6c0f4e");
  EXPECT_EQ(plain["session"]["created_at"], "2025-03-01T12:00:00.5Z");
  EXPECT_EQ(plain["session"]["updated_at"], "2025-03-02T00:00:00Z");
  EXPECT_EQ(plain["session"]["project_name"], "Personal");

  parts.record.work_item = "w-1";
  parts.tagline = "at your side";
  parts.grants = {"files.write", "shell"};
  parts.second = std::make_shared<model::MockClient>(model::MockSetup{});
  const Json with_work = summary_json(parts);
  EXPECT_EQ(with_work.size(), 10u);
  EXPECT_EQ(keys(with_work)[5], "work");
  EXPECT_EQ(with_work["work"], "w-1");
  EXPECT_EQ(with_work["tagline"], "at your side");
  EXPECT_EQ(print_json(with_work["grants"]), R"(["files.write","shell"])");
  EXPECT_EQ(with_work["model"], "mock mock-script · mock mock-script");  // two clients
}

TEST_F(SummaryTest, AViewHoldsNullWhenTheSummaryCannotBeWritten) {
  testing::SessionParts parts;
  parts.record.updated_at.year = 10'000;  // no RFC 3339 text
  const ChatHandle chat(std::make_unique<testing::FakeSession>(store, parts));
  const ChatView view = chat.view();
  EXPECT_TRUE(view.summary.is_null());
  EXPECT_EQ(view.session, parts.record.id);
  EXPECT_EQ(view.project, parts.project.id);
}

TEST(Views, UiInfoWritesAbsentTextsAsNullAndSuggestionsAsPairs) {
  EXPECT_EQ(print_json(UiInfo{}.write_json()),
            R"({"accent":null,"theme":"system","logo":null,"welcome":{"title":null,"subtitle":null,"suggestions":[]},"scripts":[],"styles":[]})");
  UiInfo ui;
  ui.accent = "#3366ff";
  ui.theme = Theme::dark;
  ui.welcome.title = "Hi";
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
  EXPECT_EQ(print_json(MessageRecoveryReview{"Mail", HazardKind::submitted_unconfirmed, "t1"}.write_json()),
            R"({"app":"Mail","kind":"submitted_unconfirmed","token":"t1"})");
}

TEST(Views, SessionSummaryOfAShortIdAndWithParticipants) {
  SessionRecord record = SessionRecord::make("abc", "p", CarryPolicy{}, {});
  record.usage.prompt_tokens = 10;
  record.usage.completion_tokens = 5;
  SessionSummary s = SessionSummary::of(record, "Project", false);
  EXPECT_EQ(s.short_id, "abc");
  EXPECT_EQ(s.tokens, 15u);
  s.participants = std::vector<std::string>{"ana"};
  auto written = s.write_json();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->size(), 11u);
  EXPECT_EQ(keys(*written).front(), "participants");
}

}  // namespace
}  // namespace qiv::ui
