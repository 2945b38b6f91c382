#include "qiv/ui/host/held_chat.hpp"

#include <gtest/gtest.h>

#include "qiv/store/records.hpp"
#include "qiv/ui/views/run_read.hpp"
#include "qiv/ui/host/test_support.hpp"

namespace qiv::ui {
namespace {

class HeldChatTest : public ::testing::Test, protected testing::HostFixture {
 protected:
  void put(std::string_view kind, std::string_view id, std::string_view scope, const Json& value) {
    auto done = store::store_record_put(*store, kind, id, scope, value);
    ASSERT_TRUE(done) << done.error().full_text();
  }
};

TEST_F(HeldChatTest, ListsNewestFirstWithUndatedChatsLast) {
  put("held_chat", "a", "p1", Json{{"session", "a"}, {"updated_at", "2025-01-02T00:00:00Z"}});
  put("held_chat", "b", "p1", Json{{"session", "b"}});
  put("held_chat", "c", "p2", Json{{"session", "c"}, {"updated_at", "2025-01-03T00:00:00Z"}});
  put("held_chat", "d", "p2", Json("x"));  // does not read
  put("held_chat", "e", "p1", Json{{"session", "e"}, {"updated_at", nullptr}});

  std::vector<std::string> order;
  for (const auto& chat : held_chats_list(*store, std::nullopt)) order.push_back(chat.session);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b", "e"}));

  order.clear();
  for (const auto& chat : held_chats_list(*store, "p2")) order.push_back(chat.session);
  EXPECT_EQ(order, (std::vector<std::string>{"c"}));
}

TEST_F(HeldChatTest, ReadsLenientlyAndByPosition) {
  const auto read = held_chat_records_read(
      {Json::object(), Json{{"session", "s"}, {"turns", 3}, {"extra", true}},
       *parse_json(R"(["s","desk","rt","p","rp","T","m","spec",null,"2025-01-01T00:00:00Z",2])"),
       *parse_json(R"(["s","desk","rt","p","rp","T","m","spec",null,null,2,"one too many"])"), Json(5)});
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].session, "");
  EXPECT_EQ(read[0].turns, 0u);
  EXPECT_FALSE(read[0].created_at);
  EXPECT_EQ(read[1].turns, 3u);
  EXPECT_EQ(read[2].place, "desk");
  EXPECT_EQ(read[2].turns, 2u);
  ASSERT_TRUE(read[2].updated_at);
  EXPECT_EQ(read[2].updated_at->year, 2025);
}

TEST_F(HeldChatTest, WorkingItemNeedsAReadableRecord) {
  put("held_chat", "s1", "p", Json{{"session", "s1"}, {"place", "desk"}, {"project", "p"}, {"title", "Notes"}});
  put("held_chat", "s2", "p", Json{{"turns", "many"}});
  EXPECT_EQ(print_json(*held_working_item(*store, "s1", "keep going")),
            R"({"session":"s1","title":"Notes","project":"p","input":"keep going","place":"desk"})");
  EXPECT_FALSE(held_working_item(*store, "s2", "x"));
  EXPECT_FALSE(held_working_item(*store, "missing", "x"));
  EXPECT_FALSE(held_working_item(*store, "", "x"));
}

TEST_F(HeldChatTest, AutomationRunReadTellsMissingFromUndecodable) {
  orchestrate::Run run;
  run.id = "r1";
  run.project = "p";
  run.created_ms = 7;
  auto written = rec::try_write_value(run);
  ASSERT_TRUE(written) << written.error().message;
  put("automation_run", "r1", "p", *written);
  Json damaged = *written;
  damaged.erase("phase");
  put("automation_run", "r2", "p", damaged);

  auto found = automation_run_read(*store, "r1");
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->created_ms, 7u);

  auto missing = automation_run_read(*store, "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  auto broken = automation_run_read(*store, "r2");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, RunReadErrorKind::Decode);
  EXPECT_EQ(broken.error().message, "missing field `phase`");
}

}  // namespace
}  // namespace qiv::ui
