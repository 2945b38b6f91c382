// The held chats' live table: mirrored approvals listed, found and closed,
// the copy layer's count, and the texts of a place that cannot be used.
#include "qiv/ui/places/held/held_state.hpp"

#include "qiv/ui/places/held/held_test_support.hpp"

namespace qiv::ui {
namespace {

using testing::HeldHostTest;

class HeldState : public HeldHostTest {};

TEST_F(HeldState, ClosingAnIdRemovesEveryCopyAndAnnouncesItOnce) {
  ASSERT_TRUE(host);
  HeldChatMirror entry;
  // Two approvals share rt:1 and differ only in `n`, so removal has to go by id rather than by
  // whole value.
  entry.approvals = Json::array({Json{{"id", "rt:1"}}, Json{{"id", "rt:2"}}, Json{{"id", "rt:1"}, {"n", 2}}});
  host->held_chats().set_mirror("s1", entry);
  HeldChatMirror other;
  other.approvals = Json::array({Json{{"id", "rt:9"}}});
  host->held_chats().set_mirror("s2", other);
  // Three approvals from s1 plus one from s2: the snapshot spans sessions and keeps duplicates.
  EXPECT_EQ(held_table_snapshot(*host).size(), 4u);

  // Taken after both mirrors are set, so that only events from the close are counted.
  const auto before = seq();
  close_mirrored_approval(*host, "s1", "rt:1");
  const auto events = events_since(before);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "approval_closed");
  EXPECT_EQ(events[0]["id"], "rt:1");
  EXPECT_EQ(host->held_chats().mirror("s1")->approvals, Json::array({Json{{"id", "rt:2"}}}));

  // Nothing listed, or a session without an entry: nothing is announced.
  const auto later = seq();
  // Each call misses for its own reason: rt:1 is already gone, s2 has an entry but lists only
  // rt:9, and "none" has no entry. The last shows that closing stays within the session, as rt:9
  // is still listed under s2.
  close_mirrored_approval(*host, "s1", "rt:1");
  close_mirrored_approval(*host, "s2", "rt:2");
  close_mirrored_approval(*host, "none", "rt:9");
  EXPECT_TRUE(events_since(later).empty());
  // What remains is rt:2 in s1 and rt:9 in s2.
  EXPECT_EQ(held_table_snapshot(*host).size(), 2u);
}

TEST(HeldApprovalLookup, MatchesIdsByValueAndFindsOnlyTextIds) {
  // Holds the number 7, an element without an id, and the text "7" twice, so both the type of an
  // id and the order of duplicates matter below.
  const std::vector<Json> list{Json{{"id", 7}}, Json{{"title", "no id"}}, Json{{"id", "7"}, {"n", 1}},
                               Json{{"id", "7"}, {"n", 2}}};
  EXPECT_TRUE(approval_listed(list, Json{{"id", 7}}));
  EXPECT_TRUE(approval_listed(list, Json::object()));  // a missing id is null on both sides
  EXPECT_FALSE(approval_listed(list, Json{{"id", 8}}));
  // Here the only element has an id, so a null id finds no partner.
  EXPECT_FALSE(approval_listed({Json{{"id", 1}}}, Json::object()));

  const auto found = find_mirrored_approval(list, "7");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["n"], 1);  // the number 7 is passed over
  EXPECT_FALSE(find_mirrored_approval(list, "8"));
}

TEST_F(HeldState, TheCopyCountSurvivesAChatReadAndMakesNoEntry) {
  ASSERT_TRUE(host);
  // No entry exists for s1 yet, so the count is dropped rather than creating one.
  held_chat_keep_changes(*host, "s1", 4);
  EXPECT_FALSE(host->held_chats().mirror("s1"));

  host->held_chats().set_mirror("s1", HeldChatMirror{});
  held_chat_keep_changes(*host, "s1", 4);
  // This mirror leaves `changes` at its default. Setting it must replace the summary yet carry
  // over the 4 already kept, which is why both are checked afterwards.
  HeldChatMirror answer;
  answer.summary = Json{{"model", "m"}};
  host->held_chats().set_mirror("s1", answer);
  const auto kept = host->held_chats().mirror("s1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->changes, 4u);
  EXPECT_EQ(kept->summary["model"], "m");

  // The copy layer reaches the count through the host's route.
  ASSERT_TRUE(host->routes().held_chat_changes);
  host->routes().held_chat_changes(*host, "s1", 9);
  EXPECT_EQ(host->held_chats().mirror("s1")->changes, 9u);
}

TEST_F(HeldState, APlaceThatCannotBeUsedIsNamedFirst) {
  ASSERT_TRUE(host);
  HeldChat held;
  held.place = "Studio";
  // `kind` defaults to Refused, so only the rows expecting NotAnswering spell it out; in the
  // answering row it is not read, because no error is expected.
  const struct {
    interact::LinkStatus status;
    std::optional<std::string> text;
    UiErrorKind kind = UiErrorKind::Refused;
  } cases[] = {
      {interact::kLinkAnswering, std::nullopt},
      {interact::kLinkNotKnown, "Studio is not answering", UiErrorKind::NotAnswering},
      {interact::kLinkNotAnswering, "Studio is not answering", UiErrorKind::NotAnswering},
      {interact::kLinkSignedOut, "Studio signed this computer out: set it up again"},
      {interact::kLinkOlderVersion, "Studio runs an older version that cannot hold chats"},
  };
  for (const auto& c : cases) {
    set_status(c.status);
    const std::optional<UiError> why = held_place_check(*host, held);
    // Comparing optionals covers both outcomes in one check: an empty `text` demands that there is
    // no error at all.
    EXPECT_EQ(why ? std::optional(why->full_text()) : std::nullopt, c.text) << int(c.status);
    if (why) {
      EXPECT_EQ(ui_error_kind_name(why->kind), ui_error_kind_name(c.kind)) << int(c.status);
    }
  }
  // The fixture registers only "Studio", so this name fails the lookup in an existing registry
  // instead of taking the branch for a host without links.
  held.place = "lab";
  const std::optional<UiError> unknown = held_place_check(*host, held);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->full_text(), "lab is not set up here");
  EXPECT_EQ(ui_error_kind_name(unknown->kind), "Refused");
}

}  // namespace
}  // namespace qiv::ui
