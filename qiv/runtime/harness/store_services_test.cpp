/*
 * Runs the store-backed services against a real store in a temporary directory. Some tests go
 * through the engine, so a tool call is recorded and its file stored before search or memory reads
 * it back. Others call the services directly, or insert hand-made invocations to see which
 * unconfirmed effect decides the answer. Each test opens its own store, so nothing carries over
 * between them.
 */
#include "qiv/runtime/harness/store_services.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/core/digest.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/harness/meta_dispatch.hpp"
#include "qiv/store/blobs.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/memory.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/testing/expected.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::runtime::harness {
namespace {

using ::testing::HasSubstr;

// Writes one text file as its output.
class NotesAdapter final : public ToolAdapter {
 public:
  std::string namespace_name() const override { return "notes"; }
  std::vector<ActionDescriptor> descriptors() const override {
    return {ActionDescriptor::make("notes.write", "writes a note", RiskTier::read)};
  }
  // Ignores its input and returns the same content each time, so the tests can compute the
  // artifact's id and search for known words.
  ToolResult call(std::string_view, const Json&, const CallContext&) const override {
    ToolOutput out;
    ProducedItem item;
    item.name = "findings.txt";
    item.content = "the quarterly ledger balances after the refund";
    item.kind = artifact_kind::Text{};
    out.produced.push_back(std::move(item));
    out.value = Json::object({{"written", true}});
    return out;
  }
};

// `dir` is declared before `store`, so on destruction this store handle is released before the
// directory goes.
struct StoreServicesFixture {
  qiv::testing::TempDir dir;
  std::shared_ptr<store::Store> store;
  StoreServicesFixture() {
    auto opened = store::store_open(dir / "store");
    EXPECT_TRUE(opened.has_value());
    store = *opened;
  }
};

// Follows one file all the way: the engine runs the adapter, the content lands as a blob, a row
// names it within the project, and search_evidence finds it.
TEST(StoreServices, AnArtifactProducedThroughTheEngineIsStoredAndFoundBySearchEvidence) {
  StoreServicesFixture fx;
  auto engine = std::make_shared<Engine>(fx.store, EngineServices::of_store(fx.store));
  EXPECT_THAT(engine->try_register_adapter(std::make_shared<NotesAdapter>()), qiv::testing::HasValue());
  auto done = engine->execute("p", "notes.write", Json::object());
  ASSERT_TRUE(done.has_value()) << done.error().message();
  ASSERT_EQ(done->produced.size(), 1U);
  const std::string id = done->produced[0];
  // The id is the hash of the content, so the expected value can be computed without asking the
  // store.
  EXPECT_EQ(id, blake3_hex("the quarterly ledger balances after the refund"));
  EXPECT_EQ(store::store_read_blob(*fx.store, id), "the quarterly ledger balances after the refund");
  auto row = store::store_artifact_get(*fx.store, "p", id);
  // Two layers are checked: the lookup itself succeeded, and it found a row.
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->name, "findings.txt");

  MetaToolInput in;
  // The input holds plain pointers to the engine and the call, so both must outlive the dispatch.
  in.engine = engine.get();
  in.project = "p";
  // The query is "Ledger" while the file says "ledger": the match ignores letter case, and the
  // reply quotes the query as it was typed.
  const Call call{"c1", "search_evidence", Json::object({{"query", "Ledger"}})};
  in.call = &call;
  auto out = dispatch_meta_tool(in);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_THAT(*out, HasSubstr("1 match(es) for \"Ledger\""));
  // The citation shows only the first 12 characters of the id, followed by the name and the kind.
  EXPECT_THAT(*out, HasSubstr("art:" + id.substr(0, 12) + " findings.txt (text)"));
  EXPECT_THAT(*out, HasSubstr("> the quarterly ledger balances after the refund"));
}

// No artifact search is set on the input, so the hit can only come from the store behind the
// engine.
TEST(StoreServices, SearchEvidenceWithoutASearchOfItsOwnAsksTheEnginesStore) {
  StoreServicesFixture fx;
  auto engine = std::make_shared<Engine>(fx.store, EngineServices::of_store(fx.store));
  EXPECT_THAT(engine->try_register_adapter(std::make_shared<NotesAdapter>()), qiv::testing::HasValue());
  ASSERT_TRUE(engine->execute("p", "notes.write", Json::object()).has_value());
  MetaToolInput in;
  in.engine = engine.get();
  in.project = "p";
  const Call call{"c1", "search_evidence", Json::object({{"query", "ledger"}})};
  in.call = &call;
  auto out = dispatch_meta_tool(in);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_THAT(*out, HasSubstr("1 match(es) for \"ledger\""));
  EXPECT_THAT(*out, HasSubstr(" findings.txt (text)"));
  // Only the project changes. The file belongs to "p", so the same query now finds nothing, and
  // that comes back as a normal text result, not as an error.
  in.project = "other";
  out = dispatch_meta_tool(in);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_THAT(*out, HasSubstr("no stored file or document matches \"ledger\""));
}

TEST(StoreServices, BlobLookupsFromModelInputFindOnlyContentAddresses) {
  StoreServicesFixture fx;
  const auto blobs = store_blob_store(fx.store);
  const std::string id = *blobs->put("kept");
  EXPECT_EQ(blobs->find(id), fx.store->root() / "objects" / id);
  // Puts a real file one level above "objects", so "../x" names something that exists. The lookup
  // must therefore reject the name itself, not merely miss a file.
  std::ofstream(fx.store->root() / "x") << "outside";
  for (const std::string name : {"../x", "../meta.db", "", "KEPT"}) EXPECT_FALSE(blobs->find(name).has_value()) << name;
  EXPECT_FALSE(blobs->find(std::string(64, 'a')).has_value());  // a valid address with no file
}

TEST(StoreServices, MemoriesAndResearchStatesGoThroughTheStore) {
  StoreServicesFixture fx;
  Project project = Project::make("P", "");
  ASSERT_TRUE(store::store_project_put(*fx.store, project).has_value());
  StoreProjectMemories memories(fx.store);
  // The topic contains "|", which the store refuses.
  auto refused = memories.propose(project.id, "a|b", "body", "call", std::nullopt);
  ASSERT_FALSE(refused.has_value());
  // The text has no "memory: " in front because propose cuts that prefix off.
  EXPECT_EQ(refused.error(), "topic must be one line of 1 to 128 bytes without |");
  // A proposal must name a recorded call as its source; an unknown id is refused.
  EXPECT_EQ(memories.propose(project.id, "t", "b", "no-such-call", std::nullopt).error(),
            "source call not found in this project");
  auto listed = memories.list(project.id);
  ASSERT_TRUE(listed.has_value());
  // Neither refused proposal left a row behind.
  EXPECT_TRUE(listed->empty());

  StoreResearchStates states(fx.store);
  ResearchState state;
  state.goal = "balance the ledger";
  ASSERT_TRUE(states.store("p", "s1", state).has_value());
  auto back = states.load("p", "s1");
  // The outer value says that the load worked, the inner one that a state was saved for this
  // session.
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(**back, state);
  // Only the goal is set, so rendering yields that single line.
  EXPECT_EQ(states.render(**back, 6), "GOAL: balance the ledger\n");
}

TEST(StoreServices, MemorySuggestThroughTheEngineProposesAPendingMemoryOfItsCall) {
  StoreServicesFixture fx;
  Project project = Project::make("P", "");
  ASSERT_TRUE(store::store_project_put(*fx.store, project).has_value());
  auto memories = std::make_shared<StoreProjectMemories>(fx.store);
  auto engine = std::make_shared<Engine>(fx.store, EngineServices::of_store(fx.store));
  EXPECT_THAT(engine->try_register_adapter(std::make_shared<MemoryAdapter>(project.id, memories)), qiv::testing::HasValue());
  CallOptions options;
  // The call is marked as approved up front, so the test needs no separate approval step.
  options.approved = true;
  auto done = engine->execute(project.id, "memory.suggest",
                              Json::object({{"topic", " Build "}, {"correction", "use make -j4"}}), options);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  auto listed = store::store_memory_list(*fx.store, project.id);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1U);
  const ProjectMemory& m = listed->front();
  // The topic was sent as " Build " and is stored without the outer spaces.
  EXPECT_EQ(m.topic, "Build");
  EXPECT_TRUE(m.state.is_pending());
  // The source is the engine's own call. Since propose refuses unknown calls, that call must
  // already be in the store while the adapter runs.
  EXPECT_EQ(m.source, MemorySource(memory_source::Agent{done->id}));
  EXPECT_EQ(done->output["id"], m.id);
}

// The parts of an external effect that matter for choosing the answer; the loop below turns each
// row into a recorded call.
struct EffectRow {
  std::string id;
  ExternalEffectState state;
  std::optional<std::string> message;
};

TEST(UnconfirmedEffects, TheGreatestUnconfirmedEffectDecidesTheAnswer) {
  using S = ExternalEffectState;
  struct Case {
    std::string_view label;
    std::vector<std::optional<EffectRow>> calls;  // in turn order; none: a call without an effect
    std::string answer;
  };
  // In the repeated-id case the later confirmed e1 replaces the unconfirmed one, so nothing
  // unconfirmed is left and the answer stands. In the last case "e9" is greater than "e10" because
  // '9' sorts after '1', so "nine" is chosen.
  const std::vector<Case> cases{
      {"no calls", {}, "the answer"},
      {"no effects", {std::nullopt}, "the answer"},
      {"smaller unconfirmed with a message, greater confirmed",
       {EffectRow{"e1", S::unconfirmed, "The payment may not have gone through."}, EffectRow{"e2", S::confirmed, "ok"}},
       "The payment may not have gone through."},
      {"the greater unconfirmed without a message hides the smaller",
       {EffectRow{"e1", S::unconfirmed, "smaller"}, EffectRow{"e2", S::unconfirmed, std::nullopt}}, "the answer"},
      {"an empty message", {EffectRow{"e1", S::unconfirmed, ""}}, "the answer"},
      {"a later call's effect of the same id wins",
       {EffectRow{"e1", S::unconfirmed, "unsure"}, std::nullopt, EffectRow{"e1", S::confirmed, std::nullopt}},
       "the answer"},
      {"ids compare as bytes", {EffectRow{"e10", S::unconfirmed, "ten"}, EffectRow{"e9", S::unconfirmed, "nine"}},
       "nine"},
  };
  for (const Case& c : cases) {
    StoreServicesFixture fx;
    std::vector<std::string> ids;
    for (const auto& row : c.calls) {
      Invocation call = Invocation::make("mail.send", RiskTier::mutate, Json::object({{"to", "a@b.c"}}));
      // A row without a value leaves the call without an effect, and such calls are passed over.
      if (row) call.effect = ExternalEffect{row->id, row->state, false, row->message};
      ASSERT_TRUE(store::store_invocation_insert(*fx.store, "p", call));
      ids.push_back(call.id);
    }
    ids.push_back("gone");  // an id the store no longer has is skipped
    // Without a work item, the listed ids alone decide which calls are read, in the order given.
    auto chosen = answer_for_unconfirmed_effect(*fx.store, "p", std::nullopt, ids, "the answer");
    ASSERT_TRUE(chosen) << c.label;
    EXPECT_EQ(*chosen, c.answer) << c.label;
  }
}

TEST(UnconfirmedEffects, AWorkItemLooksAtItsCallsNotTheTurns) {
  StoreServicesFixture fx;
  Invocation mine = Invocation::make("mail.send", RiskTier::mutate, Json::object());
  mine.work = "w1";
  mine.effect = ExternalEffect{"e1", ExternalEffectState::unconfirmed, false, "Check the outbox."};
  Invocation other = Invocation::make("mail.send", RiskTier::mutate, Json::object());
  other.work = "w2";
  other.effect = ExternalEffect{"e2", ExternalEffectState::unconfirmed, false, "Not this one."};
  ASSERT_TRUE(store::store_invocation_insert(*fx.store, "p", mine));
  ASSERT_TRUE(store::store_invocation_insert(*fx.store, "p", other));
  // With work "w1" the ids passed to the reply are not used. If they were, the cited call of "w2"
  // would give "Not this one.".
  const FinalReplyOverride reply = unconfirmed_effect_reply(fx.store, "w1");
  auto chosen = reply("p", {other.id}, "the answer");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, "Check the outbox.");
  // No work item and no ids mean no calls to look at, so the answer stands although the store
  // holds two unconfirmed effects.
  auto without = unconfirmed_effect_reply(fx.store, std::nullopt)("p", {}, "the answer");
  ASSERT_TRUE(without);
  EXPECT_EQ(*without, "the answer");
}

}  // namespace
}  // namespace qiv::runtime::harness
