/*
 * Checks the research operations against a real store in a temporary directory: each test writes
 * through the store, reads back through it, and looks at or alters the same rows with plain SQL
 * where the store's own answer would not show what is on disk. Test rows are kept apart by
 * project, call and session ids, and several tests add a row under a second project or session to
 * show that a lookup does not cross over. Rows that the store would not write itself, such as
 * damaged JSON or a digest held in the older form, are put in with SQL.
 */
#include "qiv/store/research.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/core/canonical_json.hpp"
#include "qiv/store/commit_group.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/limits.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::store {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A fresh store for one test. Members are destroyed in reverse order, so this hold on the store is
// released before the directory it lives in goes.
struct ResearchFixture {
  qiv::testing::TempDir dir;
  std::shared_ptr<Store> store;
  ResearchFixture() {
    auto opened = store_open(dir / "store");
    EXPECT_TRUE(opened.has_value());
    store = *opened;
  }
  // Each call makes its own access to meta.db beside the store's, so what it reads is what the
  // store has written to the file, and what it writes reaches the store as a change from outside.
  testing::RawDb raw() const { return testing::RawDb(store->root() / "meta.db"); }
};

// A card with the three-byte summary "sum"; tests that care about text_len or the summary set
// their own. The digest is any text the test likes and need not match a stored call.
EvidenceCard card(std::string invocation, std::string digest, Timestamp at) {
  EvidenceCard c = EvidenceCard::make(std::move(invocation), "files.read", true, "sum");
  c.call_digest = std::move(digest);
  c.created_at = at;
  return c;
}

TEST(EvidenceCards, PutGetListAndTheNewestCardOfADigest) {
  ResearchFixture fx;
  const auto early = Timestamp::from_civil(2025, 1, 1, 10);
  const auto late = Timestamp::from_civil(2025, 1, 1, 11);
  // The later card goes in first, so neither the lookup by digest nor the oldest-first list can
  // pass by following the order of insertion.
  ASSERT_TRUE(store_put_evidence_card(*fx.store, "p", card("i-late", "d", late)).has_value());
  ASSERT_TRUE(store_put_evidence_card(*fx.store, "p", card("i-early", "d", early)).has_value());
  // Same digest and time as i-late, but in another project: it must not turn up in the list of
  // "p", which is expected to hold exactly two cards.
  ASSERT_TRUE(store_put_evidence_card(*fx.store, "other", card("i-other", "d", late)).has_value());

  auto newest = store_evidence_card_by_digest(*fx.store, "p", "d");
  ASSERT_TRUE(newest.has_value() && newest->has_value());
  EXPECT_EQ((*newest)->invocation, "i-late");
  // A digest without a card is a successful read of an empty optional, not an error.
  auto none = store_evidence_card_by_digest(*fx.store, "p", "none");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  auto list = store_evidence_cards_list(*fx.store, "p");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2U);
  EXPECT_EQ((*list)[0].invocation, "i-early");

  // A second put for the same call replaces the first.
  EvidenceCard again = card("i-early", "d2", early);
  again.summary = "second";
  ASSERT_TRUE(store_put_evidence_card(*fx.store, "p", again).has_value());
  auto got = store_evidence_card_get(*fx.store, "p", "i-early");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->summary, "second");
  // Still two cards: the put wrote over the row of i-early, although its digest changed from d to
  // d2, rather than adding a third.
  EXPECT_EQ(store_evidence_cards_list(*fx.store, "p")->size(), 2U);
}

TEST(EvidenceCards, TextLenCountsBytesOfSummaryAndIdentifiers) {
  ResearchFixture fx;
  EvidenceCard five = card("a", "d", Timestamp::now());
  five.summary = "fiveb";
  five.identifiers = {"abc", "defg"};
  EvidenceCard bare = card("b", "d", Timestamp::now());
  bare.summary = "héllo";  // 6 bytes, 5 characters
  ASSERT_TRUE(store_put_evidence_card(*fx.store, "p", five).has_value());
  ASSERT_TRUE(store_put_evidence_card(*fx.store, "p", bare).has_value());
  auto db = fx.raw();
  // 5 bytes of "fiveb" plus 3 of "abc" and 4 of "defg" give 12; quotes, commas and brackets of the
  // JSON are not counted.
  EXPECT_EQ(db.scalar("SELECT text_len FROM evidence_cards WHERE invocation_id='a'"), "12");
  EXPECT_EQ(db.scalar("SELECT text_len FROM evidence_cards WHERE invocation_id='b'"), "6");
}

TEST(EvidenceCards, AStoredCardThatDoesNotReadFailsTheList) {
  ResearchFixture fx;
  ASSERT_TRUE(store_put_evidence_card(*fx.store, "p", card("a", "d", Timestamp::now())).has_value());
  // The text stays valid JSON but gives the call id as a number, so the failure comes from reading
  // it as a card, not from parsing.
  fx.raw().exec("UPDATE evidence_cards SET json='{\"invocation\":1}'");
  auto list = store_evidence_cards_list(*fx.store, "p");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().kind, StoreErrorKind::Json);
}

// A card whose call digest carries a long input keeps the digest as a
// reference to its stored call: the row and its index hold a short key, and
// every read (by the call, by the digest, listed) gives the digest whole. A
// card whose call is not stored, and a long digest written whole as an
// older program wrote it, keep their text.
TEST(EvidenceCards, ALongDigestIsKeptAsAReferenceToItsCallAndReadBackWhole) {
  ResearchFixture fx;
  Invocation call = Invocation::make("files.write", RiskTier::mutate, Json{{"path", "a"}, {"text", std::string(5000, 't')}});
  call.status = InvocationStatus::ok;
  ASSERT_TRUE(store_invocation_insert(*fx.store, "p", call));
  const std::string digest = call_digest(call.action, call.input);
  // Without this the rest could pass with the digest simply kept whole in the row, and the
  // reference would go untested.
  ASSERT_GT(digest.size(), kCardDigestInRow);
  const auto at = Timestamp::from_civil(2025, 1, 1, 10);
  ASSERT_TRUE(store_put_evidence_card(*fx.store, "p", card(call.id, digest, at)));
  const std::string orphan_digest = "files.write|" + std::string(3000, 'o');
  ASSERT_TRUE(store_put_evidence_card(*fx.store, "p", card("no-such-call", orphan_digest, at)));
  const std::string old_digest = "files.read|" + std::string(3000, 'r');
  {
    EvidenceCard old = card("old-call", old_digest, at);
    std::string json;
    ASSERT_TRUE(old.write_json(json));
    // Written by SQL because a put chooses the form itself; here the whole digest stands in both
    // the column and the JSON. The values are spliced between single quotes, so they must hold
    // none. The final 3 is the byte length of "sum".
    fx.raw().exec("INSERT INTO evidence_cards(project_id, invocation_id, action, call_digest, created_at, json, "
                  "text_len) VALUES('p', 'old-call', 'files.read', '" + old_digest + "', '2025-01-01T10:00:00Z', '" +
                  json + "', 3)");
  }

  // SQLite gives 1 for a true condition. The input alone has 5000 characters of text, so a digest
  // held whole in either column would break its limit.
  EXPECT_EQ(fx.raw().scalar("SELECT length(call_digest) < 100 AND length(json) < 1000 FROM evidence_cards "
                            "WHERE invocation_id='" + call.id + "'"),
            "1");
  struct Case {
    const char* name;
    std::string invocation;
    std::string digest;
  };
  const Case cases[] = {{"kept as a reference", call.id, digest},
                        {"its call is not stored", "no-such-call", orphan_digest},
                        {"written whole before", "old-call", old_digest}};
  auto listed = store_evidence_cards_list(*fx.store, "p");
  ASSERT_TRUE(listed) << listed.error().full_text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store_evidence_card_get(*fx.store, "p", c.invocation);
    ASSERT_TRUE(got && *got) << (got ? "none" : got.error().full_text());
    EXPECT_TRUE((*got)->call_digest == c.digest);
    auto found = store_evidence_card_by_digest(*fx.store, "p", c.digest);
    ASSERT_TRUE(found && *found) << (found ? "none" : found.error().full_text());
    EXPECT_EQ((*found)->invocation, c.invocation);
    EXPECT_TRUE((*found)->call_digest == c.digest);
    bool seen = false;
    // The three cards share one created_at, so the list is searched for each rather than relying
    // on a position in it.
    for (const auto& l : *listed) seen = seen || (l.invocation == c.invocation && l.call_digest == c.digest);
    EXPECT_TRUE(seen);
  }
  // One more space makes another digest, so the lookup has to tell long digests apart by their
  // whole text.
  auto other = store_evidence_card_by_digest(*fx.store, "p", digest + " ");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());

  // A call whose stored input no longer gives the digest fails the card's
  // read rather than give it another call's digest.
  Invocation changed = call;
  // The copy keeps the call's id, so the put below replaces the stored call the card refers to.
  changed.input["text"] = "other";
  ASSERT_TRUE(store_invocation_put(*fx.store, "p", changed));
  auto broken = store_evidence_card_get(*fx.store, "p", call.id);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message, HasSubstr("no longer holds its input"));
  // Found by its digest, the card needs no call to give it back.
  auto by_digest = store_evidence_card_by_digest(*fx.store, "p", digest);
  ASSERT_TRUE(by_digest && *by_digest);
  EXPECT_TRUE((*by_digest)->call_digest == digest);
}

TEST(ResearchStates, KeptPerConversationAndScrubbedWithoutChangingTheGivenState) {
  ResearchFixture fx;
  ResearchState state;
  state.goal = "find the leak";
  state.findings = {Claim{"the config says API_TOKEN=abc", ClaimType::fact, {}}};
  const ResearchState given = state;
  ASSERT_TRUE(store_research_state_put(*fx.store, "p", "s1", state).has_value());
  EXPECT_EQ(state, given);

  auto back = store_research_state_get(*fx.store, "p", "s1");
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ((*back)->findings.at(0).text, "the config says API_TOKEN=[redacted]");
  // Reads the column itself: the secret must be gone from the file, not merely hidden when the
  // state is read. The table holds a single row at this point.
  EXPECT_THAT(fx.raw().scalar("SELECT json FROM research_state"), Not(HasSubstr("abc")));

  auto none = store_research_state_get(*fx.store, "p", "s2");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  ResearchState other;
  other.goal = "other";
  ASSERT_TRUE(store_research_state_put(*fx.store, "p", "s2", other).has_value());
  EXPECT_EQ((*store_research_state_get(*fx.store, "p", "s1"))->goal, "find the leak");

  // Valid JSON again, but the finding has nothing except its text, so it does not read as a
  // research state.
  fx.raw().exec("UPDATE research_state SET json='{\"findings\":[{\"text\":\"t\"}]}' WHERE session_id='s2'");
  auto bad = store_research_state_get(*fx.store, "p", "s2");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, StoreErrorKind::Json);
}

// A state read again with nothing written between is answered as read; a
// write by another connection, another project's row or the state put again
// shows at the next read.
TEST(ResearchStates, ARepeatedReadFollowsEveryChangeOfTheRow) {
  ResearchFixture fx;
  ResearchState state;
  state.goal = "first";
  ASSERT_TRUE(store_research_state_put(*fx.store, "p", "s1", state).has_value());
  // Gives "(none)" both for a missing row and for a failed read; the expectation inside tells the
  // two apart by failing the test on an error.
  auto goal = [&](std::string_view project) {
    auto read = store_research_state_get(*fx.store, project, "s1");
    EXPECT_TRUE(read.has_value());
    return read && *read ? (*read)->goal : std::string("(none)");
  };
  EXPECT_EQ(goal("p"), "first");
  EXPECT_EQ(goal("p"), "first");
  fx.raw().exec("UPDATE research_state SET json=json_set(json, '$.goal', 'elsewhere') WHERE session_id='s1'");
  EXPECT_EQ(goal("p"), "elsewhere");
  // Same session id under another project: the state just read for "p" must not answer for "q".
  EXPECT_EQ(goal("q"), "(none)");
  state.goal = "put again";
  ASSERT_TRUE(store_research_state_put(*fx.store, "p", "s1", state).has_value());
  EXPECT_EQ(goal("p"), "put again");
  fx.raw().exec("DELETE FROM research_state");
  EXPECT_EQ(goal("p"), "(none)");
}

// Inside a commit group the store's data version is unknown, so each read
// steps to the row: what the group wrote last is what it reads, whichever
// of the texts it wrote before that was.
TEST(ResearchStates, AReadInsideAGroupFollowsTheGroupsOwnWrites) {
  ResearchFixture fx;
  CommitGroup group(*fx.store);
  ResearchState state;
  // The texts alternate so that the third write equals the first: a read that recognised a text
  // seen before, instead of following the row, could answer with a stale goal.
  for (const char* goal : {"first", "second", "first", "second"}) {
    state.goal = goal;
    ASSERT_TRUE(store_research_state_put(*fx.store, "p", "s1", state).has_value());
    auto read = store_research_state_get(*fx.store, "p", "s1");
    ASSERT_TRUE(read && *read) << goal;
    EXPECT_EQ((*read)->goal, goal);
  }
  ASSERT_TRUE(group.commit().has_value());
  EXPECT_EQ((*store_research_state_get(*fx.store, "p", "s1"))->goal, "second");
}

TEST(Notes, KindColumnAndScrubbedJson) {
  ResearchFixture fx;
  Note note = Note::make(NoteKind::next_step, "rotate PASSWORD=hunter2", Author::agent);
  ASSERT_TRUE(store_note_put(*fx.store, "p", note).has_value());
  auto db = fx.raw();
  // The kind is also kept as a column of its own, in its text form.
  EXPECT_EQ(db.scalar("SELECT kind FROM notes"), "next_step");
  EXPECT_THAT(db.scalar("SELECT json FROM notes"), HasSubstr("PASSWORD=[redacted]"));
  EXPECT_EQ(db.scalar("SELECT id FROM notes"), note.id);
}

TEST(ProjectStatistics, EmptyProjectAndSums) {
  ResearchFixture fx;
  // An expected compares equal to a plain value only when it holds one, so this also checks that a
  // project without rows is a success with all zeros.
  EXPECT_EQ(store_project_stats(*fx.store, "p"), ProjectStats{});
  EvidenceCard c = card("a", "d", Timestamp::now());
  c.summary = "abcd";
  ASSERT_TRUE(store_put_evidence_card(*fx.store, "p", c).has_value());
  // The records are empty objects and only output_len carries a size, so the sum can come from
  // nowhere but the column. The row in "q" must stay out.
  fx.raw().exec(
      "INSERT INTO invocations(project_id, id, action, status, created_at, json, output_len) VALUES"
      "('p','i1','a','ok','t','{}',10),('p','i2','a','ok','t','{}',5),('q','i3','a','ok','t','{}',7)");
  auto stats = store_project_stats(*fx.store, "p");
  ASSERT_TRUE(stats.has_value());
  // Two calls with 10 + 5 = 15 bytes of output, one card with the 4 bytes of "abcd", and no
  // artifacts.
  EXPECT_EQ(*stats, (ProjectStats{2, 15, 1, 4, 0}));
}

}  // namespace
}  // namespace qiv::store
