/*
 * Runs the memory functions against a real store in a temporary directory, with two projects so
 * that scope checks have something to cross. The tests go through the fixture's short calls, which
 * act in project p as its agent, its person or its reviewer, and compare refusals by their exact
 * text. Where the public functions cannot produce a state, such as a row with a foreign project or
 * one too many live rows, the test edits the database file directly and then reads through the
 * store again.
 */
#include "qiv/store/memory.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A store with project "p" (chat "chat", call "call") and project "q"
// (chat "qchat", call "qcall").
struct MemoryFixture {
  qiv::testing::TempDir dir;
  std::shared_ptr<Store> store;
  std::string p;
  std::string q;

  // Checks here use EXPECT because GoogleTest's ASSERT macros return from the function, which a
  // constructor does not allow.
  MemoryFixture() {
    auto opened = store_open(dir / "store");
    EXPECT_TRUE(opened.has_value());
    store = *opened;
    Project pp = Project::make("P", "");
    Project qq = Project::make("Q", "");
    p = pp.id;
    q = qq.id;
    EXPECT_TRUE(store_project_put(*store, pp).has_value());
    EXPECT_TRUE(store_project_put(*store, qq).has_value());
    EXPECT_TRUE(store_session_insert(*store, "chat", p, Json::object({{"id", "chat"}})).has_value());
    EXPECT_TRUE(store_session_insert(*store, "qchat", q, Json::object({{"id", "qchat"}})).has_value());
    // The calls are put in as bare rows: a proposal only asks whether the call exists in the
    // project, so the other columns can hold fillers.
    testing::RawDb db(store->root() / "meta.db");
    db.exec("INSERT INTO invocations(project_id, id, action, status, created_at, json, output_len) VALUES ('" + p +
            "','call','a','ok','t','{}',0),('" + q + "','qcall','a','ok','t','{}',0)");
  }

  // Proposes as the call of project p, so a new memory comes back pending.
  std::expected<ProjectMemory, StoreError> agent(std::string_view topic, std::string_view body,
                                                 std::optional<std::string> replaces = std::nullopt) {
    return store_memory_propose(*store, p, topic, body, memory_source::Agent{"call"}, replaces);
  }
  // Proposes as the chat of project p, so a new memory comes back active, with that chat as its
  // reviewer.
  std::expected<ProjectMemory, StoreError> person(std::string_view topic, std::string_view body,
                                                  std::optional<std::string> replaces = std::nullopt) {
    return store_memory_propose(*store, p, topic, body, memory_source::Person{"chat"}, replaces);
  }
  std::expected<ProjectMemory, StoreError> review(const std::string& id, MemoryReview action,
                                                  std::string_view chat = "chat") {
    return store_memory_review(*store, p, id, action, chat);
  }
  // Gives the bodies in list order, so one comparison checks both which memories are live and
  // which was written last.
  std::vector<std::string> live_bodies() {
    std::vector<std::string> out;
    auto live = store_memory_list(*store, p);
    EXPECT_TRUE(live.has_value());
    if (live) {
      for (const auto& m : *live) out.push_back(m.body);
    }
    return out;
  }
};

// Checks the error kind and the whole message, including the "memory: " prefix. The ASSERT leaves
// only this helper, so after a failure the calling test goes on.
void expect_refused(const std::expected<ProjectMemory, StoreError>& got, std::string_view text) {
  ASSERT_FALSE(got.has_value()) << "expected refusal: " << text;
  EXPECT_EQ(got.error().kind, StoreErrorKind::Memory);
  EXPECT_EQ(got.error().message, "memory: " + std::string(text));
}

TEST(ProjectMemoryStore, LifeCycle) {
  MemoryFixture fx;
  // An agent's proposal waits; accepting makes it active with its reviewer.
  auto a = fx.agent(" Build ", "  use make  ");
  ASSERT_TRUE(a.has_value()) << a.error().message;
  EXPECT_TRUE(a->state.is_pending());
  EXPECT_EQ(a->topic, "Build");
  EXPECT_EQ(a->body, "use make");
  EXPECT_EQ(a->id.size(), 36U);
  // An agent repeating its own pending proposal gets the same id back, so no second row is made.
  EXPECT_EQ(fx.agent("Build", "use make")->id, a->id);  // the same proposal again
  auto accepted = fx.review(a->id, MemoryReview::accept);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_TRUE(accepted->state.is_active());
  EXPECT_EQ(accepted->reviewed_by, "chat");
  // An equal time shows that the second accept returned the stored memory and wrote nothing.
  EXPECT_EQ(fx.review(a->id, MemoryReview::accept)->updated_at, accepted->updated_at);  // unchanged

  // A person's memory is active at once; its topic then needs a replacement.
  auto b = fx.person("Tests", "run ctest");
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(b->state.is_active());
  EXPECT_EQ(b->reviewed_by, "chat");
  // The topic differs only in letter case and the body is new, so this is no duplicate but a
  // second memory for a topic already taken.
  expect_refused(fx.person("TESTS", "run make test"), "this topic already has a memory; replace it explicitly");
  auto c = fx.person("tests", "run make test", b->id);
  ASSERT_TRUE(c.has_value());
  auto old = store_memory_get(*fx.store, fx.p, b->id);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->state, MemoryState(memory_state::Superseded{c->id}));
  // Both sides of a replacement carry one time, as the superseded memory copies it from the new
  // one.
  EXPECT_EQ(old->updated_at, c->updated_at);
  // The superseded "run ctest" is gone from the list, and the replacement stands last because it
  // was written last.
  EXPECT_THAT(fx.live_bodies(), ElementsAre("use make", "run make test"));

  // Reject a pending memory; rejecting again returns it as it is.
  auto d = fx.agent("Docs", "in docs/");
  auto rejected = fx.review(d->id, MemoryReview::reject);
  ASSERT_TRUE(rejected.has_value());
  EXPECT_EQ(rejected->state, MemoryState(memory_state::Rejected{}));
  // Compares the whole memory, so a changed time or reviewer would fail here too.
  EXPECT_EQ(fx.review(d->id, MemoryReview::reject), rejected);
  expect_refused(fx.review(d->id, MemoryReview::accept), "only a pending memory can be reviewed");
  // An active memory cannot be rejected; it leaves the list by being forgotten or replaced.
  expect_refused(fx.review(c->id, MemoryReview::reject), "only a pending memory can be reviewed");

  // Forgetting empties the memory, takes it off the list and frees its topic.
  auto forgotten = fx.review(a->id, MemoryReview::forget);
  ASSERT_TRUE(forgotten.has_value());
  EXPECT_EQ(forgotten->topic, "");
  EXPECT_EQ(forgotten->body, "");
  EXPECT_EQ(forgotten->state, MemoryState(memory_state::Forgotten{}));
  EXPECT_THAT(fx.live_bodies(), ElementsAre("run make test"));
  // The new topic matches the forgotten "Build" in all but case, so it would be refused if the
  // forgotten memory still held its topic.
  EXPECT_TRUE(fx.person("build", "use ninja").has_value());
}

// The same words have different outcomes depending on who proposes them and whether the match is
// pending or active.
TEST(ProjectMemoryStore, IdenticalProposals) {
  MemoryFixture fx;
  auto pending = fx.agent("Build", "use make");
  // A person proposing the same accepts the agent's memory, which keeps its source.
  auto accepted = fx.person("BUILD", "use make");
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->id, pending->id);
  EXPECT_TRUE(accepted->state.is_active());
  EXPECT_EQ(accepted->source, MemorySource(memory_source::Agent{"call"}));
  EXPECT_EQ(fx.person("Build", "use make")->updated_at, accepted->updated_at);  // active: unchanged
  // An agent's identical proposal to an active memory is no match: a new
  // pending one is refused for its topic.
  expect_refused(fx.agent("Build", "use make"), "this topic already has a memory; replace it explicitly");
}

// Proposals that were valid when made are checked again at acceptance, against the memories active
// by then.
TEST(ProjectMemoryStore, AcceptanceChecksWhatChangedMeanwhile) {
  MemoryFixture fx;
  auto first = fx.agent("Deploy", "via ssh");
  auto second = fx.agent("deploy", "via rsync");  // pending ones do not block each other
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(fx.review(first->id, MemoryReview::accept).has_value());
  // The second proposal names no memory to replace, so the first, now active on the same topic,
  // blocks it.
  expect_refused(fx.review(second->id, MemoryReview::accept), "this topic changed; propose an explicit replacement");

  auto replacement = fx.agent("Deploy", "via scp", first->id);
  ASSERT_TRUE(replacement.has_value());
  ASSERT_TRUE(fx.person("Deploy", "via ftp", first->id).has_value());  // replaces it first
  // The proposal names the first memory, but "via ftp" is now the active one. The search for
  // rivals comes before the look at the replaced memory, so this refusal is the one given.
  expect_refused(fx.review(replacement->id, MemoryReview::accept),
                 "this topic changed; propose an explicit replacement");
}

// Here the topic has no active memory left, so the search for rivals passes and the state of the
// named memory decides. Its row is still found because forgetting keeps it, which gives this text
// and not "memory not found in this project".
TEST(ProjectMemoryStore, ThePreviousMemoryChanged) {
  MemoryFixture fx;
  auto first = fx.person("Deploy", "via ssh");
  auto replacement = fx.agent("Deploy", "via scp", first->id);
  ASSERT_TRUE(replacement.has_value());
  ASSERT_TRUE(fx.review(first->id, MemoryReview::forget).has_value());
  expect_refused(fx.review(replacement->id, MemoryReview::accept),
                 "the previous memory changed; review its current replacement");
}

// Each case breaks one rule, or two where the order of the checks matters. A refused proposal
// leaves nothing behind, so the cases share one store without affecting each other.
TEST(ProjectMemoryStore, Refusals) {
  MemoryFixture fx;
  // Serves the later cases as the replacement target, the memory under review and the memory
  // looked up from project q.
  auto active = fx.person("Lint", "clang-tidy");
  struct Case {
    std::string name;
    std::function<std::expected<ProjectMemory, StoreError>()> run;
    std::string text;
  };
  // The calls are kept as functions and run in the loop below, so a failure is reported under its
  // case's name.
  const std::vector<Case> cases = {
      {"topic 129 bytes", [&] { return fx.agent(std::string(129, 't'), "b"); },
       "topic must be one line of 1 to 128 bytes without |"},
      {"blank topic", [&] { return fx.agent(" \t ", "b"); }, "topic must be one line of 1 to 128 bytes without |"},
      {"topic with |", [&] { return fx.agent("a|b", "b"); }, "topic must be one line of 1 to 128 bytes without |"},
      {"topic with a line break", [&] { return fx.agent("a\nb", "b"); },
       "topic must be one line of 1 to 128 bytes without |"},
      {"topic checked first", [&] { return fx.agent("", ""); }, "topic must be one line of 1 to 128 bytes without |"},
      {"body 2001 bytes", [&] { return fx.agent("t", std::string(2001, 'b')); },
       "correction must contain 1 to 2000 bytes"},
      {"blank body", [&] { return fx.agent("t", "  "); }, "correction must contain 1 to 2000 bytes"},
      {"no project",
       [&] { return store_memory_propose(*fx.store, "nope", "t", "b", memory_source::Agent{"call"}, {}); },
       "project not found"},
      {"chat of another project",
       [&] { return store_memory_propose(*fx.store, fx.p, "t", "b", memory_source::Person{"qchat"}, {}); },
       "source chat not found in this project"},
      {"call of another project",
       [&] { return store_memory_propose(*fx.store, fx.p, "t", "b", memory_source::Agent{"qcall"}, {}); },
       "source call not found in this project"},
      {"replacement of another topic", [&] { return fx.person("Other", "b", active->id); },
       "replacement must name an active memory with the same topic"},
      {"replacement of a missing memory", [&] { return fx.person("Lint", "b", std::string("missing")); },
       "memory not found in this project"},
      {"review chat of another project", [&] { return fx.review(active->id, MemoryReview::accept, "qchat"); },
       "review chat not found in this project"},
      {"memory of another project", [&] { return store_memory_get(*fx.store, fx.q, active->id); },
       "memory not found in this project"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(c.run(), c.text);
  }
  // Exactly 128 and 2000 bytes are accepted, the other side of the 129 and 2001 refused above.
  EXPECT_TRUE(fx.agent(std::string(128, 't'), std::string(2000, 'b')).has_value());
  // The raw texts are 132 and 2003 bytes long, so this passes only because the sizes are taken
  // after trimming.
  EXPECT_TRUE(fx.agent("  " + std::string(128, 'u') + "  ", "  " + std::string(2000, 'b') + " ").has_value());
  // Only ASCII letters fold: these are two topics.
  EXPECT_TRUE(fx.person("Édition", "one").has_value());
  // If the accented letter folded too, this would be refused, since the first topic is already
  // active.
  EXPECT_TRUE(fx.person("édition", "two").has_value());
}

// Checks what the columns hold, not just what the functions return, then makes the JSON disagree
// with its scope column.
TEST(ProjectMemoryStore, StoredRowsScopeAndTimeForm) {
  MemoryFixture fx;
  auto m = fx.person("Build", "use make");
  testing::RawDb db(fx.store->root() / "meta.db");
  EXPECT_EQ(db.scalar("SELECT scope FROM records WHERE kind='project_memory'"), fx.p);
  // The column is compared with the returned time, so the same instant must reach both.
  EXPECT_EQ(db.scalar("SELECT updated_at FROM records WHERE kind='project_memory'"),
            memory_row_time_text(m->updated_at));
  EXPECT_EQ(memory_row_time_text(Timestamp::from_civil(2025, 3, 4, 5, 6, 7, 250000000)),
            "2025-03-04 5:06:07.25 +00:00:00");
  // With no nanoseconds the fraction keeps a single zero, and minutes and seconds stay two digits
  // wide.
  EXPECT_EQ(memory_row_time_text(Timestamp::from_civil(2025, 12, 31, 23, 59, 9)), "2025-12-31 23:59:09.0 +00:00:00");

  // A row whose memory names another project is refused as it is read.
  db.exec("UPDATE records SET json=json_set(json, '$.project', 'elsewhere') WHERE kind='project_memory'");
  auto list = store_memory_list(*fx.store, fx.p);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message, "memory: memory scope is invalid");
}

// Fills the project to exactly 512, tries each kind of proposal there, then goes one row past it.
TEST(ProjectMemoryStore, The512LiveLimit) {
  MemoryFixture fx;
  auto kept = fx.person("topic 0", "body");
  testing::RawDb db(fx.store->root() / "meta.db");
  // 511 more live memories, written directly for speed.
  std::string json_text = db.scalar("SELECT json FROM records WHERE kind='project_memory'");
  // One transaction around the inserts spares a commit for each row.
  db.exec("BEGIN");
  // Copies the first memory as m1 to m511, which with the original makes 512. Each copy gets its
  // own topic, so no two active memories share one, and its JSON id is changed along with the
  // column.
  for (int i = 1; i < 512; ++i) {
    db.exec("INSERT INTO records(kind,id,scope,updated_at,json) SELECT kind, 'm" + std::to_string(i) +
            "', scope, updated_at, json_set(json, '$.id', 'm" + std::to_string(i) + "', '$.topic', 'topic " +
            std::to_string(i) + "') FROM records WHERE kind='project_memory' AND id='" + kept->id + "'");
  }
  db.exec("COMMIT");
  ASSERT_EQ(store_memory_list(*fx.store, fx.p)->size(), 512U);

  const std::string full = "project has 512 active or pending memories; review or forget one first";
  // The topic is unused, so the limit alone can be the reason for the refusal.
  expect_refused(fx.agent("new", "b"), full);
  expect_refused(fx.person("new", "b"), full);
  // A person's replacement is allowed when full: one memory is superseded and one added, so the
  // count stays 512.
  auto replaced = fx.person("topic 0", "new body", kept->id);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message;
  EXPECT_EQ(store_memory_list(*fx.store, fx.p)->size(), 512U);

  // One more live row than the limit makes every read refuse.
  db.exec("INSERT INTO records(kind,id,scope,updated_at,json) SELECT kind, 'extra', scope, updated_at, "
          "json_set(json, '$.id', 'extra', '$.topic', 'extra') FROM records WHERE id='m1'");
  // With 513 live rows the read fails as a whole instead of giving the first 512.
  auto list = store_memory_list(*fx.store, fx.p);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message, "memory: project memory limit exceeded");
}

// "One" is written first and "Two" second, but accepting "One" writes its row again, so it now
// comes last. Project q, which has no memories, gives an empty list and no error.
TEST(ProjectMemoryStore, AnAcceptedMemoryMovesToTheEnd) {
  MemoryFixture fx;
  auto first = fx.agent("One", "first");
  ASSERT_TRUE(fx.person("Two", "second").has_value());
  ASSERT_TRUE(fx.review(first->id, MemoryReview::accept).has_value());
  EXPECT_THAT(fx.live_bodies(), ElementsAre("second", "first"));
  EXPECT_THAT(*store_memory_list(*fx.store, fx.q), IsEmpty());
}

}  // namespace
}  // namespace qiv::store
