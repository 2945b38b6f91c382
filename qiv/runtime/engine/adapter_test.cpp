#include "qiv/runtime/engine/adapter.hpp"

#include <gtest/gtest.h>

#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/runtime/harness/turn_test_support.hpp"

namespace qiv::runtime {
namespace {

using testing::TestAdapter;

// An adapter that keeps its list for the names and the summary it reads
// afresh, as the chat's agents tools keep theirs for the agents text;
// `builds` counts the lists it built.
class KeptAdapter final : public ToolAdapter {
 public:
  KeptAdapter(std::string ns, std::string names, std::string summary = "does a thing")
      : ns_(std::move(ns)), texts_{std::move(names), std::move(summary)} {}
  std::string namespace_name() const override { return ns_; }
  std::vector<ActionDescriptor> descriptors() const override { return *descriptor_list(); }
  DescriptorList descriptor_list() const override {
    std::vector<std::string> texts;
    {
      std::scoped_lock lock(mutex_);
      texts = texts_;
    }
    return kept_.get(std::move(texts), [this](const std::vector<std::string>& read) {
      ++builds;
      std::vector<ActionDescriptor> out;
      for (std::size_t at = 0; at < read[0].size();) {
        const std::size_t comma = std::min(read[0].find(',', at), read[0].size());
        out.push_back(ActionDescriptor::make(ns_ + "." + read[0].substr(at, comma - at), read[1], RiskTier::read));
        at = comma + 1;
      }
      return out;
    });
  }
  ToolResult call(std::string_view, const Json&, const CallContext&) const override { return ToolOutput{}; }
  void set(std::string names, std::string summary = "does a thing") {
    std::scoped_lock lock(mutex_);
    texts_ = {std::move(names), std::move(summary)};
  }

  mutable int builds = 0;

 private:
  std::string ns_;
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
  mutable KeptDescriptors kept_;
};

std::vector<std::string> names_of(const DescriptorList& list) {
  std::vector<std::string> out;
  for (const auto& d : *list) out.push_back(d.name);
  return out;
}

TEST(KeptDescriptors, HandsOutOneListUntilItsTextsChange) {
  const auto notes = std::make_shared<KeptAdapter>("notes", "add,look");
  const DescriptorList first = notes->descriptor_list();
  EXPECT_EQ(notes->descriptor_list().get(), first.get());
  EXPECT_EQ(notes->builds, 1);

  notes->set("add");
  const DescriptorList changed = notes->descriptor_list();
  EXPECT_NE(changed.get(), first.get());
  EXPECT_EQ(names_of(changed), std::vector<std::string>{"notes.add"});
  EXPECT_EQ(names_of(first), (std::vector<std::string>{"notes.add", "notes.look"})) << "a list handed out never changes";
  EXPECT_EQ(notes->builds, 2);

  // The default lookup answers from the same list.
  ASSERT_TRUE(notes->descriptor("notes.add"));
  EXPECT_FALSE(notes->descriptor("notes.look"));
}

TEST(OfferedDescriptors, JoinsInAdapterOrderAndKeepsTheJoinWhileNoListChanges) {
  const auto notes = std::make_shared<KeptAdapter>("notes", "add,look");
  const auto web = std::make_shared<KeptAdapter>("web", "search");
  const std::vector<std::shared_ptr<ToolAdapter>> adapters{notes, web};

  const DescriptorList first = offered_descriptors(adapters);
  EXPECT_EQ(names_of(first), (std::vector<std::string>{"notes.add", "notes.look", "web.search"}));
  EXPECT_EQ(offered_descriptors(adapters).get(), first.get()) << "unchanged adapters: the same join, nothing copied";
  // New adapter objects that hand out the same lists (a chat's adapters are
  // made anew for every turn) find the same join too.
  const std::vector<std::shared_ptr<ToolAdapter>> again{notes, web};
  EXPECT_EQ(offered_descriptors(again).get(), first.get());

  // An adapter that offers nothing adds nothing, wherever it stands.
  const auto none = std::make_shared<TestAdapter>("none", std::vector<ActionDescriptor>{});
  const std::vector<std::shared_ptr<ToolAdapter>> with_none{notes, none, web};
  EXPECT_EQ(names_of(offered_descriptors(with_none)), (std::vector<std::string>{"notes.add", "notes.look", "web.search"}));

  // Another order is another offer.
  const std::vector<std::shared_ptr<ToolAdapter>> swapped{web, notes};
  EXPECT_EQ(names_of(offered_descriptors(swapped)), (std::vector<std::string>{"web.search", "notes.add", "notes.look"}));

  web->set("search,fetch");
  const DescriptorList changed = offered_descriptors(adapters);
  EXPECT_EQ(names_of(changed), (std::vector<std::string>{"notes.add", "notes.look", "web.search", "web.fetch"}));
  EXPECT_EQ(names_of(first), (std::vector<std::string>{"notes.add", "notes.look", "web.search"}));

  // Back to a list seen before: built anew, and joined anew from it.
  web->set("search");
  EXPECT_EQ(names_of(offered_descriptors(adapters)), (std::vector<std::string>{"notes.add", "notes.look", "web.search"}));
}

TEST(OfferedDescriptors, AnAdapterThatListsAfreshIsReadAfreshEveryTime) {
  const auto notes = std::make_shared<KeptAdapter>("notes", "add");
  const auto files = std::make_shared<TestAdapter>(
      "files", std::vector{ActionDescriptor::make("files.read", "read a file", RiskTier::read)});
  const std::vector<std::shared_ptr<ToolAdapter>> adapters{files, notes};
  EXPECT_EQ(names_of(offered_descriptors(adapters)), (std::vector<std::string>{"files.read", "notes.add"}));

  files->set_descriptors({ActionDescriptor::make("files.read", "read a file", RiskTier::read),
                          ActionDescriptor::make("files.write", "write a file", RiskTier::mutate)});
  EXPECT_EQ(names_of(offered_descriptors(adapters)), (std::vector<std::string>{"files.read", "files.write", "notes.add"}));

  files->set_descriptors({});
  EXPECT_EQ(names_of(offered_descriptors(adapters)), std::vector<std::string>{"notes.add"});
  EXPECT_TRUE(offered_descriptors(std::vector<std::shared_ptr<ToolAdapter>>{})->empty());
}

// What a turn offers is read when it starts: a kept list that changed
// between two turns (an agent made, an action added) reaches the next
// turn's capability index and its ready list, though the join of the first
// turn is still kept.
TEST(OfferedDescriptors, TheNextTurnOffersWhatAnAdapterListsNow) {
  harness::testing::TurnFixture t;
  const auto notes = std::make_shared<KeptAdapter>("notes", "add", "add a note; no notebooks yet");
  t.add(notes);
  t.add(std::make_shared<KeptAdapter>("web", "search"));
  t.prompts.start_actions = {"notes.add"};
  const Json answer = Json::array({Json::object({{"content", "Done."}, {"tool_calls", Json::array()}})});

  auto first = t.script(answer);
  t.answered("Take a note", t.setup());
  notes->set("add,look", "add a note to one of: Work, Home");
  auto second = t.script(answer);
  t.answered("Take a note", t.setup());

  const auto before_requests = first->requests();
  const auto after_requests = second->requests();
  ASSERT_EQ(before_requests.size(), 1U);
  ASSERT_EQ(after_requests.size(), 1U);
  const auto& before = before_requests[0];
  const auto& after = after_requests[0];
  EXPECT_NE(before.system.find("- notes [read-only]: notes.add\n"), std::string::npos) << before.system;
  EXPECT_NE(after.system.find("- notes [read-only]: notes.add, notes.look\n"), std::string::npos) << after.system;
  ASSERT_FALSE(before.messages.empty());
  ASSERT_FALSE(after.messages.empty());
  EXPECT_NE(before.messages[0].content.find("- notes.add: add a note; no notebooks yet"), std::string::npos)
      << before.messages[0].content;
  EXPECT_NE(after.messages[0].content.find("- notes.add: add a note to one of: Work, Home"), std::string::npos)
      << after.messages[0].content;
}

}  // namespace
}  // namespace qiv::runtime
