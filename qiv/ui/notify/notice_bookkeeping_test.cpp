/*
 * Checks the bookkeeping at its limits: how notices get chat and kind, when markers age out, how
 * the wait is parsed, and which pairs are chosen or held back. Only the marker test opens a store,
 * in a temporary directory. The others work on values built in place, and the clock is a fixed
 * number wherever time matters, so each age can be worked out by hand.
 */
#include "qiv/ui/notify/notice_bookkeeping.hpp"

#include <gtest/gtest.h>

#include "qiv/store/records.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::ui {
namespace {

// Source and text are fixed because no check here depends on them; the time defaults to 0 for
// cases that look only at id, route and answerable.
AttentionItem item(std::string id, std::string route, bool answerable = false, std::uint64_t at = 0) {
  return AttentionItem{.id = std::move(id), .source = "t", .text = "b", .route = std::move(route),
                       .asked_ms = at, .answerable = answerable};
}

TEST(NoticeBookkeeping, NoticesTakeTheirChatAndKindFromTheItem) {
  struct Case {
    AttentionItem in;
    std::optional<std::string> chat;
    std::string kind;
  };
  // Near misses show that the separators count: "chat" and "chats:x" give no chat, and "failed"
  // and "failedx" stay completed without the slash.
  const Case cases[] = {
      {item("a", "chat:"), "", "completed"},
      {item("b", "chat"), std::nullopt, "completed"},
      {item("c", "chats:x"), std::nullopt, "completed"},
      {item("d", "chat:s1"), "s1", "completed"},
      {item("failed/x", "work/1"), std::nullopt, "needs_attention"},
      {item("failed", "work/1"), std::nullopt, "completed"},
      {item("failedx", "work/1"), std::nullopt, "completed"},
      {item("finished/x", "chat:s", true), "s", "needs_attention"},
  };
  for (const Case& c : cases) {
    const auto notices = notices_from_attention({c.in});
    ASSERT_EQ(notices.size(), 1U);
    EXPECT_EQ(notices[0].id, c.in.id);
    EXPECT_EQ(notices[0].chat, c.chat) << c.in.route;
    EXPECT_EQ(notices[0].kind, c.kind) << c.in.id;
  }
}

TEST(NoticeBookkeeping, MarkersAgeOutAfterFourteenDays) {
  qiv::testing::TempDir dir;
  auto store = store::store_open(dir.path() / "store").value();
  constexpr std::uint64_t now = 2'000'000'000'000;
  const auto put = [&](std::string_view id, Json value) {
    ASSERT_TRUE(store::store_record_put(*store, kNotifiedKind, id, "", value));
  };
  // The age is exactly the keep time, and only a greater age is pruned, so this one stays while
  // the next, a millisecond older, goes.
  put("kept", Json{{"id", "kept"}, {"at_ms", now - kNotifiedKeepMs}});
  put("old", Json{{"id", "old"}, {"at_ms", now - kNotifiedKeepMs - 1}});
  // This marker and the next two have no usable at_ms, so their age becomes the whole of now, far
  // beyond 14 days, and they are deleted.
  put("none", Json{{"id", "none"}});
  put("negative", Json{{"id", "negative"}, {"at_ms", -1}});
  put("fraction", Json{{"id", "fraction"}, {"at_ms", 1.5}});
  put("future", Json{{"id", "future"}, {"at_ms", now + 5}});
  // An id that is not text is skipped before its age is looked at, so this record survives
  // although its at_ms of 0 is long past.
  put("number", Json{{"id", 7}, {"at_ms", 0}});
  EXPECT_EQ(attention_notified_recent(*store, now), (std::set<std::string>{"future", "kept"}));
  std::vector<std::string> left;
  const auto listed = store::store_record_list(*store, kNotifiedKind).value();
  for (const Json& value : listed) left.push_back(print_json(value["id"]));
  // The ids are compared as printed JSON because text and a number are mixed, hence the quotes
  // around the text ones.
  EXPECT_EQ(left, (std::vector<std::string>{"\"kept\"", "\"future\"", "7"}));

  ASSERT_TRUE(attention_notified_mark(*store, "k@1", 10));
  ASSERT_TRUE(attention_notified_mark(*store, "k@1", 20));
  EXPECT_EQ(print_json(store::store_record_get(*store, kNotifiedKind, "k@1").value().value()),
            R"({"id":"k@1","at_ms":20})");
}

TEST(NoticeBookkeeping, PushWaitReadsDecimalMilliseconds) {
  using std::chrono::milliseconds;
  // The last value is one more than 64 bits hold; it must give the default and not wrap round to
  // 0.
  const std::pair<std::optional<std::string>, milliseconds> cases[] = {
      {"+250", milliseconds(250)},   {"250", milliseconds(250)},  {"0", milliseconds(0)},
      {"250ms", kDefaultPushWait},   {"-5", kDefaultPushWait},    {"", kDefaultPushWait},
      {"+", kDefaultPushWait},       {std::nullopt, kDefaultPushWait},
      {"18446744073709551616", kDefaultPushWait},
  };
  for (const auto& [value, wait] : cases) EXPECT_EQ(push_wait_of(value), wait) << value.value_or("<unset>");
}

TEST(NoticeBookkeeping, WebChoiceHoldsBackAndLeavesOut) {
  constexpr std::uint64_t now = 100'000'000;
  const auto device = [](std::string endpoint, std::uint64_t added) {
    Device d;
    d.endpoint = std::move(endpoint);
    d.added_ms = added;
    return d;
  };
  const std::vector<Device> devices = {device("https://a", 0), device("https://b", now - 20'000)};
  const std::vector<AttentionItem> items = {
      item("old", "chat:s", true, now - kWebNoticeWindowMs - 1),  // a day and a millisecond
      item("young", "chat:s", true, now - 10'000),                // younger than the wait
      item("due", "chat:s", true, now - 30'000),                  // before b was added
      item("both", "chat:s", true, now - 15'000),
  };
  // With a wait of 12'000, "old" is dropped silently and "young", aged 10'000, sets more. "due"
  // arose 30'000 ago, before b was added 20'000 ago, so only a gets it. "both", aged 15'000, goes
  // to a and b.
  auto choice = web_notice_choice(devices, items, {}, {}, now, 12'000);
  EXPECT_TRUE(choice.more);
  EXPECT_EQ(choice.pairs, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}, {0, 3}, {1, 3}}));

  // The oldest item within the day is still sent.
  auto edge = web_notice_choice(devices, {item("edge", "", false, now - kWebNoticeWindowMs)}, {}, {}, now, 0);
  // The age equals the window exactly and still passes. Only one pair results because b was added
  // after the item arose.
  EXPECT_EQ(edge.pairs.size(), 1U);
  EXPECT_FALSE(edge.more);

  // A notified key leaves that device out; presence ahead of now holds it back.
  const std::set<std::string> notified = {notified_key("both", "https://a")};
  const std::map<std::string, std::uint64_t> presence = {{push_device_id("https://b"), now + 1}};
  // The wait of 0 rules out youth as a reason, so more can come only from the presence of b, which
  // runs one millisecond past now.
  auto held = web_notice_choice(devices, {items[3]}, notified, presence, now, 0);
  EXPECT_TRUE(held.pairs.empty());
  EXPECT_TRUE(held.more);
  // Presence equal to now no longer holds b back. The item index is 0 because the list passed in
  // has a single item.
  auto lapsed = web_notice_choice(devices, {items[3]}, notified, {{push_device_id("https://b"), now}}, now, 0);
  EXPECT_EQ(lapsed.pairs, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 0}}));
  EXPECT_FALSE(lapsed.more);
}

}  // namespace
}  // namespace qiv::ui
