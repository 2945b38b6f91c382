// Group records in their JSON forms and the store operations on them, over a
// real store.
#include "qiv/orchestrate/groups/group_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {
namespace {

// Text that does not parse fails the test through EXPECT and hands back a default Json, so the
// caller carries on instead of dereferencing an empty result.
Json parsed(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

TEST(GroupForms, ReadAndWriteAsStored) {
  // The unknown key `x` is tolerated, and the two maps are left out on purpose: they must read as
  // empty and still be written as `{}`.
  auto bare = Group::read_value(parsed(R"({"id":"g-1","name":"W","members":[],"created_ms":1,"updated_ms":2,"x":[1]})"));
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_TRUE(bare->threads.empty());
  EXPECT_TRUE(bare->cursors.empty());
  EXPECT_EQ(print_json(bare->write_json()),
            R"({"id":"g-1","name":"W","members":[],"threads":{},"cursors":{},"created_ms":1,"updated_ms":2})");

  // Assigned out of order so that the printed text shows the sorting by key: "a/x", "a/y", "b/x".
  bare->threads = {{"b/x", "1"}, {"a/y", "2"}, {"a/x", "3"}};
  EXPECT_EQ(print_json(bare->write_json()["threads"]), R"({"a/x":"3","a/y":"2","b/x":"1"})");

  // Each text breaks one kind of rule: a null map, a cursor that is a number, no members, a member
  // without its agent, and required keys left out. The last must stay at index 4, because it is
  // read again below for its message.
  const char* refused[] = {
      R"({"id":"g-1","name":"W","members":[],"threads":null,"created_ms":1,"updated_ms":2})",
      R"({"id":"g-1","name":"W","members":[],"cursors":{"a/b":5},"created_ms":1,"updated_ms":2})",
      R"({"id":"g-1","name":"W","created_ms":1,"updated_ms":2})",
      R"({"id":"g-1","name":"W","members":[{"project":"p1"}],"created_ms":1,"updated_ms":2})",
      R"({"id":"g-1","members":[],"updated_ms":2})",
  };
  for (const char* text : refused) EXPECT_FALSE(Group::read_value(parsed(text))) << text;
  auto no_name = Group::read_value(parsed(refused[4]));
  EXPECT_NE(no_name.error().message.find("`name`"), std::string::npos) << no_name.error().message;
}

TEST(GroupForms, MessagesOfThePersonAndFailedOnes) {
  // `from` is absent here rather than null: both mean the person, and writing puts the explicit
  // null back while a false `failed` stays out.
  auto person = GroupMessage::read_value(parsed(R"({"id":"m-1","group":"g-1","text":"hi","at_ms":0})"));
  ASSERT_TRUE(person) << person.error().message;
  EXPECT_FALSE(person->from);
  EXPECT_EQ(print_json(person->write_json()), R"({"id":"m-1","group":"g-1","from":null,"text":"hi","at_ms":0})");
  auto failed = GroupMessage::read_value(
      parsed(R"({"id":"m-2","group":"g-1","from":{"project":"p1","agent":"ana"},"text":"x","at_ms":3,"failed":true})"));
  ASSERT_TRUE(failed) << failed.error().message;
  EXPECT_EQ(failed->from, (Member{"p1", "ana"}));
  EXPECT_EQ(failed->write_json()["failed"], true);
  // A negative time, a fractional time and a missing text are each refused.
  for (const char* text : {R"({"id":"m-1","group":"g-1","text":"hi","at_ms":-1})",
                           R"({"id":"m-1","group":"g-1","text":"hi","at_ms":1.5})",
                           R"({"id":"m-1","group":"g-1","at_ms":1})"}) {
    EXPECT_FALSE(GroupMessage::read_value(parsed(text))) << text;
  }
}

// A time ahead of every clock the tests run under and of the latest id made
// in this process, whatever ran before: the counter and that time are
// shared by the whole process.
std::uint64_t time_ahead_ms() {
  // A clock of 0 can never be the larger time, so the id made here carries the latest time this
  // process has used. Asking also uses up one counter value.
  const std::string latest = new_record_id("m-", 0);
  // Cuts out the digits between the prefix and the last dash: in "m-0000000000042-000007" that
  // dash is at 15, so 13 characters are taken from position 2.
  const std::uint64_t made = std::stoull(latest.substr(2, latest.rfind('-') - 2));
  // The added second puts the answer strictly above both bounds, and the floor gives the time 14
  // digits, which the size check in the next test relies on.
  return std::max<std::uint64_t>(made, 18'000'000'000'000) + 1'000;
}

TEST(GroupIds, PaddedTimeAndARisingCounter) {
  EXPECT_EQ(record_id_text("m-", 42, 7), "m-0000000000042-000007");
  // Thirteen digits is a minimum, so a 14-digit time is kept whole, while the counter 1,000,003
  // wraps to 3.
  EXPECT_EQ(record_id_text("g-", 17'000'000'000'000, 1'000'003), "g-17000000000000-000003");
  // Ahead of every id this process made, so the time part is this one.
  const std::uint64_t ms = time_ahead_ms();
  const auto first = new_record_id("m-", ms);
  const auto second = new_record_id("g-", ms);
  // Two for the prefix, 14 for the time, one dash and six for the counter make 23; the first 17
  // characters are everything before the counter.
  ASSERT_EQ(first.size(), 23u) << first;  // a time of 14 digits
  EXPECT_EQ(first.substr(0, 17), record_id_text("m-", ms, 0).substr(0, 17));
  EXPECT_EQ(first.substr(2, 15), second.substr(2, 15));
  // The prefixes differ but the counter is shared, so the second id has the higher one; equal
  // widths let a text comparison stand for a numeric one.
  EXPECT_LT(first.substr(17), second.substr(17));
}

class GroupStore : public testing::OrchFixture {
 protected:
  // Both times start at 1, so a later test can tell whether an operation stamped the group.
  Group stored_group(std::string id = "g-1") {
    Group group{.id = std::move(id), .name = "Writers", .members = {{"p1", "ana"}, {"p1", "bob"}}, .threads = {},
                .cursors = {}, .created_ms = 1, .updated_ms = 1};
    EXPECT_TRUE(store_put_group(*store_, group));
    return group;
  }
  std::size_t stored_messages() {
    auto all = store::store_record_list(*store_, kGroupMessageKind, std::nullopt);
    return all ? all->size() : 0;
  }
};

TEST_F(GroupStore, PostingNeedsTheGroupAndStampsIt) {
  auto missing = group_post_message(*store_, "g-none", std::nullopt, "hi", false, 9);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full_text(), "there is no group `g-none`");
  // A refused post must leave no message behind either, not just report the error.
  EXPECT_EQ(stored_messages(), 0u);

  stored_group();
  auto posted = group_post_message(*store_, "g-1", Member{"p1", "ana"}, "done", false, 9);
  ASSERT_TRUE(posted) << posted.error().full_text();
  EXPECT_EQ(posted->at_ms, 9u);
  auto group = store_get_group(*store_, "g-1");
  ASSERT_TRUE(group);
  // The stamp moved from 1 to the time given to the post.
  EXPECT_EQ(group->updated_ms, 9u);
}

TEST_F(GroupStore, MessagesListByIdAndSkipWhatDoesNotRead) {
  stored_group();
  // Writes raw records instead of going through GroupMessage, which is what allows one without its
  // text to be stored.
  const auto put = [&](const std::string& id, std::uint64_t at, bool with_text) {
    Json value = Json::object({{"id", id}, {"group", "g-1"}, {"from", nullptr}, {"at_ms", at}});
    if (with_text) value["text"] = "t" + id;
    ASSERT_TRUE(store::store_record_put(*store_, kGroupMessageKind, id, "g-1", value));
  };
  // Written out of id order, and with m-1 carrying a later time than m-3, so only sorting by id
  // gives m-1 before m-3. The record without text is skipped and does not fail the listing.
  put("m-3", 1, true);
  put("m-1", 5, true);
  put("m-2", 2, false);
  auto listed = store_list_group_messages(*store_, "g-1");
  ASSERT_TRUE(listed) << listed.error().full_text();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "m-1");
  EXPECT_EQ((*listed)[1].id, "m-3");
  auto none = store_list_group_messages(*store_, "g-other");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(GroupStore, ThreadsAndCursorsChangeOneEntryEach) {
  stored_group();
  ASSERT_TRUE(group_set_thread(*store_, "g-1", "p1/ana", "s-1"));
  ASSERT_TRUE(group_set_cursor(*store_, "g-1", "p1/ana", "m-9", std::nullopt));
  // Interleaved with the cursor changes, so an operation that lost another field or another
  // member's entry would show in the comparisons below.
  ASSERT_TRUE(group_set_thread(*store_, "g-1", "p1/bob", "s-2"));
  // The seen id wins over the message id: m-7 is stored, and m-reply is not.
  ASSERT_TRUE(group_set_cursor(*store_, "g-1", "p1/ana", "m-reply", std::string("m-7")));
  auto group = store_get_group(*store_, "g-1");
  ASSERT_TRUE(group);
  EXPECT_EQ(group->threads, (std::map<std::string, std::string>{{"p1/ana", "s-1"}, {"p1/bob", "s-2"}}));
  EXPECT_EQ(group->cursors, (std::map<std::string, std::string>{{"p1/ana", "m-7"}}));
  // Threads and cursors leave the group's stamp alone; it still holds the 1 it was stored with.
  EXPECT_EQ(group->updated_ms, 1u);

  auto missing = group_set_thread(*store_, "g-none", "p1/ana", "s-1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full_text(), "there is no group `g-none`");
  // The failed change must not have created the group as a side effect.
  auto none = store::store_record_get(*store_, kGroupKind, "g-none");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace qiv::orchestrate

namespace qiv::orchestrate {
namespace {

TEST(GroupIds, AClockSteppedBackKeepsIdsRising) {
  const std::uint64_t ms = time_ahead_ms();
  const auto later = new_record_id("m-", ms);
  // The clock is 500 seconds behind, yet the id keeps the time part of the one before and rises
  // through the counter alone.
  const auto earlier_clock = new_record_id("m-", ms - 500'000);
  EXPECT_LT(later, earlier_clock);
  EXPECT_EQ(earlier_clock.substr(0, 17), later.substr(0, 17));
  // Equal time parts alone would not show which time was used; this pins it to the later clock.
  EXPECT_EQ(later.substr(0, 17), record_id_text("m-", ms, 0).substr(0, 17));
}

TEST(GroupIds, TheCounterWrapsAfter999999) {
  std::string id;
  // The counter may start anywhere, since other tests share it. A million ids in a row cover every
  // value once, so the loop is sure to meet 999999 within its bound.
  for (int i = 0; i <= 1'000'000 && !id.ends_with("-999999"); ++i) id = new_record_id("g-", 1);
  ASSERT_TRUE(id.ends_with("-999999")) << id;
  // The prefix changes but the count carries on, so the wrap lands on zero for the next id of
  // whatever kind.
  EXPECT_TRUE(new_record_id("m-", 1).ends_with("-000000"));
}

}  // namespace
}  // namespace qiv::orchestrate
