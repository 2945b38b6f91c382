/*
 * Checks which memories reach the block and in what order, when a block counts as changed, when
 * the suggest action is offered, and how it answers good and bad input. The tests run against
 * ListedMemories, which returns the list a test gave it, counts reads, fails on demand and records
 * proposals. Expected blocks come from a hand-written copy of the JSON layout, so a changed field
 * name or field order shows up as a mismatch.
 */
#include "qiv/runtime/harness/memory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qiv::runtime::harness {
namespace {

ProjectMemory memory(std::string id, std::string topic, std::string body, MemoryState state = memory_state::Active{},
                     std::int64_t updated = 0) {
  ProjectMemory m;
  m.id = std::move(id);
  m.topic = std::move(topic);
  m.body = std::move(body);
  m.state = state;
  // line() spells out this same source and a null reviewer as fixed text, so the two must change
  // together.
  m.source = memory_source::Person{"s1"};
  m.updated_at = Timestamp::from_unix_nanos(updated);
  return m;
}

class ListedMemories final : public ProjectMemories {
 public:
  // The project argument is ignored and `all` is returned in the order the test set, so filtering
  // and sorting are left to the code under test.
  std::expected<std::vector<ProjectMemory>, RuntimeError> list(std::string_view) const override {
    // Counted before the failure check, so a failed read is counted too.
    ++reads;
    if (fail) return std::unexpected(RuntimeError::store("database is locked"));
    return all;
  }
  std::expected<ProjectMemory, std::string> propose(std::string_view project, std::string_view topic,
                                                    std::string_view correction, std::string_view invocation,
                                                    const std::optional<std::string>& replaces) const override {
    // Recorded before the topic is checked, so refused proposals are kept as well; "-" marks an
    // absent `replaces`.
    proposals.push_back({std::string(project), std::string(topic), std::string(correction), std::string(invocation),
                         replaces.value_or("-")});
    if (topic.empty()) return std::unexpected(std::string("topic must be one line of 1 to 128 bytes without |"));
    return memory("new-id", std::string(topic), std::string(correction), memory_state::Pending{});
  }
  std::vector<ProjectMemory> all;
  bool fail = false;
  mutable int reads = 0;
  mutable std::vector<std::vector<std::string>> proposals;
};

// The texts are pasted in without escaping, so this fits only memories whose topic and body hold
// no quotes, backslashes or control characters.
std::string line(const ProjectMemory& m) {
  return R"({"citation":"[memory:)" + m.id + R"(]","topic":")" + m.topic + R"(","correction":")" + m.body +
         R"(","source":{"kind":"person","session":"s1"},"reviewed_by":null})" + "\n";
}

TEST(ProjectMemoryBlock, ScoresOrdersAndBoundsTheBlock) {
  ListedMemories m;
  const auto topic_hit = memory("b", "deploy", "nothing shared", memory_state::Active{}, 5);
  const auto body_three = memory("a", "other", "staging deploy script", memory_state::Active{}, 5);
  const auto body_two = memory("c", "other", "staging script", memory_state::Active{}, 9);
  // Its topic word scores 3 and its update is among the latest, so it would head the block if the
  // state were not checked.
  const auto pending = memory("d", "deploy", "pending", memory_state::Pending{}, 9);
  const auto newer = memory("e", "deploy", "newer", memory_state::Active{}, 7);
  m.all = {topic_hit, body_three, body_two, pending, newer};
  auto block = project_memory_block(m, "p", "deploy the staging script", 6000);
  ASSERT_TRUE(block.has_value());
  // Scores: b 3, a 3, e 3, c 2 (dropped), d pending. Equal scores: latest
  // update first, then the smaller id.
  EXPECT_EQ(**block, std::string(kMemoryHeader) + line(newer) + line(body_three) + line(topic_hit) + "\n");
}

TEST(ProjectMemoryBlock, NoWordsNoReadAndNoRoomNoBlock) {
  ListedMemories m;
  m.all = {memory("a", "deploy", "x")};
  // "x = 5" yields no words for matching, so the function returns before it reads the store, as
  // the zero count on the next line shows.
  EXPECT_EQ(*project_memory_block(m, "p", "x = 5", 6000), std::nullopt);
  EXPECT_EQ(m.reads, 0);
  // The memory matches, but a budget of 0 leaves no tokens for it, and a header without any line
  // is not returned.
  EXPECT_EQ(*project_memory_block(m, "p", "deploy", 0), std::nullopt);
  // A long memory that does not fit is passed over for a short one after it.
  m.all = {memory("long", "deploy", std::string(3000, 'x')), memory("short", "deploy", "ok")};
  // Both score 3 with update time 0, so the id puts "long" first. The limit is 6000 / 8 = 750
  // tokens, and "short" can appear only if the loop goes on after skipping "long".
  auto block = project_memory_block(m, "p", "deploy", 6000);
  ASSERT_TRUE(block.has_value() && block->has_value());
  EXPECT_EQ(block->value().find("[memory:long]"), std::string::npos);
  EXPECT_NE(block->value().find("[memory:short]"), std::string::npos);
  // A failed read comes out as the store's own error, not as an absent block.
  m.fail = true;
  EXPECT_EQ(project_memory_block(m, "p", "deploy", 6000).error().message(), "store: database is locked");
}

TEST(ProjectMemoryBlock, AtMostFiveMemories) {
  ListedMemories m;
  // Seven short memories with equal scores fit the token limit, so it is the cap on their number
  // that decides.
  for (int i = 0; i < 7; ++i) m.all.push_back(memory("m" + std::to_string(i), "deploy", "x"));
  auto block = project_memory_block(m, "p", "deploy", 6000);
  ASSERT_TRUE(block && *block);
  std::size_t lines = 0;
  // Each rendered line has one citation and the header has none, so counting "[memory:" counts the
  // memories.
  for (std::size_t at = (*block)->find("[memory:"); at != std::string::npos; at = (*block)->find("[memory:", at + 1)) ++lines;
  EXPECT_EQ(lines, 5U);
}

TEST(ProjectMemoryBlock, CheckFailsWhenTheBlockMoved) {
  auto m = std::make_shared<ListedMemories>();
  // The list is still empty, so the new rendering is absent too and equals the absent block.
  MemoryCheck check{m, "p", "how do I deploy", 6000, std::nullopt};
  EXPECT_TRUE(check.verify().has_value());
  // "deploy" is a word of the request, so this memory scores 3 and a block appears where the check
  // expects none.
  m->all.push_back(memory("a", "deploy", "use the script"));
  ASSERT_FALSE(check.verify().has_value());
  EXPECT_EQ(check.verify().error().message(),
            "project memory changed while waiting for the model; continue to use the current correction");
  // Rendered with the same project, text and budget as the check; a difference in any of them
  // could make the comparison fail without a changed memory.
  check.block = *project_memory_block(*m, "p", "how do I deploy", 6000);
  EXPECT_TRUE(check.verify().has_value());
}

TEST(MemorySuggest, InputsAndOutcomes) {
  auto m = std::make_shared<ListedMemories>();
  MemoryAdapter adapter("p", m);
  ASSERT_EQ(adapter.descriptors().size(), 1U);
  // The schema is compared as printed text, so the order of its keys matters as well as their
  // values.
  EXPECT_EQ(print_json(adapter.descriptors()[0].input_schema),
            R"({"type":"object","additionalProperties":false,"required":["topic","correction"],"properties":{"topic":{"type":"string","maxLength":128},"correction":{"type":"string","maxLength":2000},"replaces":{"type":"string"}}})");
  EXPECT_EQ(adapter.descriptors()[0].risk, RiskTier::mutate);
  CallContext cx;
  cx.invocation = "inv-1";
  struct Case {
    const char* input;
    std::string outcome;
  };
  // The case without a topic passes the adapter's own checks and is refused by propose, hence its
  // "tool error" prefix. The last case shows that a null `replaces` is accepted.
  const Case cases[] = {
      {R"({"topic":"t","correction":"c","note":"x"})", "invalid input for `memory.suggest`: unknown memory field"},
      {R"({"topic":"t","correction":"c","replaces":""})", "invalid input for `memory.suggest`: replaces must be a memory id"},
      {R"({"topic":"t","correction":"c","replaces":3})", "invalid input for `memory.suggest`: replaces must be a memory id"},
      {R"(["topic"])", "invalid input for `memory.suggest`: unknown memory field"},
      {R"({"correction":"c"})", "tool error: topic must be one line of 1 to 128 bytes without |"},
      {R"({"topic":"t","correction":"c","replaces":null})", R"({"id":"new-id","state":"pending","review":"/memory show new-id"})"},
  };
  for (const auto& c : cases) {
    auto out = adapter.call("memory.suggest", *parse_json(c.input), cx);
    EXPECT_EQ(out ? print_json(out->value) : out.error().text(), c.outcome) << c.input;
  }
  // The newest proposal comes from the last case: its null `replaces` arrives as absent, and the
  // invocation is the one set in the context.
  EXPECT_EQ(m->proposals.back(), (std::vector<std::string>{"p", "t", "c", "inv-1", "-"}));
  EXPECT_EQ(adapter.call("memory.other", Json::object(), cx).error().text(), "unknown action: memory.other");
  // The empty object lacks both texts, yet the error names the missing invocation, because that is
  // checked before the input.
  EXPECT_EQ(adapter.call("memory.suggest", Json::object(), CallContext{}).error().text(),
            "invalid input for `memory.suggest`: a recorded call is required");
}

TEST(TurnMemoryAdapter, TheInputAsksForMemory) {
  struct Case {
    std::string input;
    bool want;
  };
  // "learn it from me" fails because "from" must come directly after "learn", and "remembered"
  // fails because whole words are compared.
  for (const auto& c : {Case{"Please REMEMBER this", true}, Case{"memorize: tabs", true},
                        Case{"learn from the last run", true}, Case{"learn it from me", false},
                        Case{"I remembered", false}, Case{"save this correction", true},
                        Case{"save the file", false}, Case{"correction: save", true}}) {
    EXPECT_EQ(input_asks_for_memory(c.input), c.want) << c.input;
  }
}

// memory.suggest is offered when the request asks for it (without reading
// the store) or when the project has a pending or active memory.
TEST(TurnMemoryAdapter, OfferedWhenAskedForOrTheProjectHasAMemory) {
  auto m = std::make_shared<ListedMemories>();
  auto asked = turn_memory_adapter(m, "p", "remember to run the tests");
  ASSERT_TRUE(asked.has_value());
  ASSERT_TRUE(*asked);
  EXPECT_EQ((*asked)->namespace_name(), "memory");
  // The request's wording settled the matter, so the store was not read.
  EXPECT_EQ(m->reads, 0);

  auto none = turn_memory_adapter(m, "p", "deploy the site");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_EQ(m->reads, 1);

  // The topic shares no word with the request: for the offer it is enough that the memory exists,
  // whatever it would score.
  m->all = {memory("a", "unrelated", "x", memory_state::Pending{})};
  auto held = turn_memory_adapter(m, "p", "deploy the site");
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(*held) << "a pending memory of the project";

  m->fail = true;
  auto failed = turn_memory_adapter(m, "p", "deploy the site");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "store: database is locked");
  // The null check comes first, so even a request that says "remember" gets no adapter.
  EXPECT_FALSE(turn_memory_adapter(nullptr, "p", "remember this").value()) << "no memories: never offered";
}

}  // namespace
}  // namespace qiv::runtime::harness
