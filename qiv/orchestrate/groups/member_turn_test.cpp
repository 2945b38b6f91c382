// A member's turn in a group chat, with a mock model as the member, the task
// worker and a real store.
#include "qiv/orchestrate/groups/member_turn.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "qiv/orchestrate/execution/turn_test_support.hpp"
#include "qiv/orchestrate/ops/answers.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/store/conversations.hpp"

namespace qiv::orchestrate {
namespace {

using namespace testing;  // the fixtures of the orchestrator's tests

// A member model that gives its latest answer to every question, running a
// hook once when first asked after it was given.
class HookedClient final : public model::ModelClient {
 public:
  bool streams_text() const override { return false; }
  model::ReplyResult ask(std::string_view, model::Messages messages, model::Tools, std::stop_token) const override {
    std::function<void()> hook;
    std::string reply;
    {
      std::lock_guard lock(mutex_);
      // Swapping in an empty function under the lock makes the hook run at most once for each
      // answer() call, even if the model is asked again.
      hook = std::exchange(hook_, {});
      reply = reply_;
      for (const auto& m : messages) {
        // Each user message overwrites the one before, so the last of the conversation stays.
        if (m.role == model::ChatRole::user) last_user_ = m.content;
      }
    }
    // Runs with the mutex released: a hook that called answer() or last_user() would otherwise
    // lock a non-recursive mutex twice. The reply was copied before, so a change made in the hook
    // counts from the next question.
    if (hook) hook();
    return says(reply);
  }
  // The text sink is left unused; the reply comes back whole, in line with streams_text().
  model::ReplyResult ask_streamed(std::string_view system, model::Messages messages, model::Tools tools,
                                  const model::TextSink&, std::stop_token stop) const override {
    return ask(system, std::move(messages), std::move(tools), std::move(stop));
  }
  std::string label() const override { return "mock hooked"; }
  std::string spec() const override { return "mock:hooked"; }

  // Sets reply and hook under one lock, so no question gets the new reply with the old hook.
  // Leaving the hook out also drops an earlier one that never ran.
  void answer(std::string reply, std::function<void()> hook = {}) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
    hook_ = std::move(hook);
  }
  std::string last_user() const {
    std::lock_guard lock(mutex_);
    return last_user_;
  }

 private:
  // Mutable, like the hook and the last user text, because the const ask() locks and changes them.
  mutable std::mutex mutex_;
  std::string reply_ = "done";
  mutable std::function<void()> hook_;
  mutable std::string last_user_;
};

// A host with a single project that records each published event instead of telling pages.
class TestHost final : public GroupHost {
 public:
  TestHost(store::Store& store, std::shared_ptr<Orchestrator> orch) : store_(store), orch_(std::move(orch)) {}
  store::Store& group_store() override { return store_; }
  std::expected<std::shared_ptr<Orchestrator>, OrchError> member_conversations(std::string_view project) override {
    if (project != orch_->project_id()) {
      return std::unexpected(unknown_project_error(project, "there is no project `" + std::string(project) + "` here"));
    }
    return orch_;
  }
  void publish_ext(std::string name, Json payload) override {
    // Counts the group's messages at the moment of publishing, which lets a test prove the post
    // came first. It has to read the id before the payload is moved into the record; a failed
    // listing counts as 0.
    auto messages = store_list_group_messages(store_, payload.value("id", ""));
    published.push_back({std::move(name), std::move(payload), messages ? messages->size() : 0});
  }

  struct Published {
    std::string name;
    Json payload;
    std::size_t messages_then;
  };
  std::vector<Published> published;

 private:
  // Held by reference, so the store has to outlive the host.
  store::Store& store_;
  std::shared_ptr<Orchestrator> orch_;
};

// Sets up agents ana and bob in group g-1, with bob answered by the hooked model. Tests take turns
// as bob only; ana is there to post messages.
class MemberTurns : public TaskTurns {
 protected:
  void SetUp() override {
    TaskTurns::SetUp();
    agent("ana", {});
    auto record = agent_of("bob");
    record.spec.title = "Bob";
    add_agent(*orch_, record);
    bind("bob", bob_);
    host_ = std::make_unique<TestHost>(*store_, orch_);
    make_group("g-1");
  }
  void make_group(const std::string& id) {
    // Threads and cursors start empty, so bob's first turn in each group has to open a
    // conversation.
    Group group{.id = id, .name = id, .members = {{"p1", "ana"}, {"p1", "bob"}}, .threads = {}, .cursors = {},
                .created_ms = 1, .updated_ms = 1};
    ASSERT_TRUE(store_put_group(*store_, group));
  }
  // Reads the store on every call, which is how a turn sees the thread and cursor that the one
  // before it recorded.
  Group group(const std::string& id = "g-1") { return store_get_group(*store_, id).value(); }
  void post(const std::string& text, std::optional<Member> from = std::nullopt, const std::string& id = "g-1") {
    // Moves the clock one step before each post, so successive posts carry different, rising
    // times.
    clock_.now->fetch_add(1);
    ASSERT_TRUE(group_post_message(*store_, id, std::move(from), text, false, clock_.now->load()));
  }
  std::expected<std::optional<std::string>, std::string> turn(const std::string& id = "g-1") {
    return group_member_turn(*host_, group(id), kBob, live_);
  }
  std::size_t bobs_tasks() {
    auto all = orch_->tasks().list();
    // Counts by owner, so tasks of other agents do not disturb the result.
    return static_cast<std::size_t>(std::ranges::count(all, std::string("bob"), &TaskRecord::owner));
  }

  const Member kBob{"p1", "bob"};
  // The names and descriptions here show up in the texts bob is given: "Ana: ..." in the
  // transcript and "- Bob (you): checks" in the preface.
  const std::vector<LiveMember> live_{{"p1", "ana", "Ana", "edits"}, {"p1", "bob", "Bob", "checks"}};
  std::shared_ptr<HookedClient> bob_ = std::make_shared<HookedClient>();
  std::unique_ptr<TestHost> host_;
};

TEST_F(MemberTurns, AMemberAnswersInItsOwnConversationForTheGroup) {
  post("can you check the numbers?");
  // The blanks around the reply check the trimming, both in the returned answer and in the posted
  // message.
  bob_->answer("  They add up.\n");
  auto first = turn();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "They add up.");
  const auto thread = group().threads.at("p1/bob");
  auto task = orch_->tasks().list().back();
  EXPECT_EQ(task.thread, thread);
  EXPECT_TRUE(task.group_turn);
  EXPECT_FALSE(task.person);
  EXPECT_EQ(task.objective, "Person: can you check the numbers?");
  EXPECT_NE(task.context.find("- Bob (you): checks"), std::string::npos) << task.context;
  auto conversation = store::store_session_get(*store_, thread);
  // The first test says the read succeeded, the second that a conversation was found.
  ASSERT_TRUE(conversation && *conversation) << "the member's conversation is stored";

  auto messages = store_list_group_messages(*store_, "g-1").value();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].from, kBob);
  EXPECT_EQ(messages[1].text, "They add up.");
  EXPECT_EQ(group().cursors.at("p1/bob"), messages[0].id) << "the newest message read, not the reply";
  ASSERT_EQ(host_->published.size(), 1u);
  EXPECT_EQ(host_->published[0].name, "qiv:group");
  EXPECT_EQ(host_->published[0].payload, Json::object({{"id", "g-1"}}));
  EXPECT_EQ(host_->published[0].messages_then, 2u) << "published after the post";

  // The second turn reuses the conversation; a second group gets its own.
  post("and the totals?");
  bob_->answer("Also fine.");
  ASSERT_TRUE(turn());
  EXPECT_EQ(group().threads.at("p1/bob"), thread);
  EXPECT_EQ(orch_->tasks().list().back().thread, thread);
  make_group("g-2");
  post("hello", std::nullopt, "g-2");
  bob_->answer("Hi.");
  ASSERT_TRUE(turn("g-2"));
  // Threads belong to a group, so the same key "p1/bob" leads to another conversation in g-2.
  EXPECT_NE(group("g-2").threads.at("p1/bob"), thread);
}

TEST_F(MemberTurns, NothingUnseenMakesNoTask) {
  // Bob's own message is not shown back to him, so his transcript is empty although the group has
  // a message.
  post("mine", kBob);
  auto nothing = turn();
  ASSERT_TRUE(nothing) << nothing.error();
  // Success holding no value: the outer expected is set, the inner optional is empty.
  EXPECT_FALSE(*nothing);
  EXPECT_EQ(bobs_tasks(), 0u);
  EXPECT_TRUE(group().threads.contains("p1/bob")) << "the conversation is still opened";
  EXPECT_TRUE(group().cursors.empty());
  EXPECT_TRUE(host_->published.empty());
}

TEST_F(MemberTurns, WhatArrivesWhileItWorksIsSeenNextTurn) {
  post("first question");
  // The hook posts while bob's task is running, giving the order first question, Ana's question,
  // Bob's answer. The cursor stops at the first, so the next transcript holds Ana's question
  // alone, Bob's own answer being left out. A cursor set to the reply would lose her question.
  bob_->answer("First answer.", [&] { post("a second question", Member{"p1", "ana"}); });
  ASSERT_TRUE(turn());
  bob_->answer("Second answer.");
  auto second = turn();
  ASSERT_TRUE(second) << second.error();
  auto task = orch_->tasks().list().back();
  EXPECT_EQ(task.objective, "Ana: a second question");
}

TEST_F(MemberTurns, FailuresAreHandedBackAsTexts) {
  post("anyone?");
  bob_->answer(" \n ");
  auto blank = turn();
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "no reply");
  EXPECT_EQ(store_list_group_messages(*store_, "g-1")->size(), 1u);
  // With the cursor unmoved, "anyone?" is still unseen, which is why the next turn makes a task
  // without a new post.
  EXPECT_TRUE(group().cursors.empty());

  // Cancels bob's task from inside its own model call. The turn has not handed out the task id
  // yet, so the hook finds it by owner and unfinished state.
  bob_->answer("never seen", [&] {
    for (const auto& t : orch_->tasks().list()) {
      if (t.owner == "bob" && is_unfinished(t.state)) {
        ASSERT_TRUE(task_cancel(*orch_, t.id));
      }
    }
  });
  auto cancelled = turn();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "cancelled") << "a cancelled task carries its outcome text";
  auto all = orch_->tasks().list();
  EXPECT_EQ(std::ranges::count(all, TaskState::cancelled, &TaskRecord::state), 1);

  // The host refuses the project before the group's threads are looked at, so g-1 can be reused
  // here.
  auto elsewhere = group_member_turn(*host_, group(), Member{"p9", "bob"}, live_);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error(), "there is no project `p9` here");
  orch_->agents().change("bob", [](AgentRecord& r) { r.state = AgentState::terminated; });
  // A fresh group is needed: g-1 already has a thread for bob, and a recorded thread skips
  // open_agent_conversation, where this error arises.
  make_group("g-3");
  auto ended_agent = group_member_turn(*host_, group("g-3"), kBob, live_);
  ASSERT_FALSE(ended_agent);
  EXPECT_EQ(ended_agent.error(), "agent `bob` is terminated");
}

TEST(GroupTurnFailure, WhyAnEndedTaskGaveNoAnswer) {
  // Builds a bare record with just the three fields group_turn_failure reads, so no store or
  // orchestrator is needed.
  const auto ended = [](TaskState state, std::optional<std::string> result, std::optional<std::string> error) {
    TaskRecord task;
    task.state = state;
    task.result = std::move(result);
    task.error = std::move(error);
    return task;
  };
  EXPECT_EQ(group_turn_failure(ended(TaskState::cancelled, std::nullopt, std::nullopt)), "the task ended Cancelled");
  EXPECT_EQ(group_turn_failure(ended(TaskState::failed, std::nullopt, std::nullopt)), "the task ended Failed");
  EXPECT_EQ(group_turn_failure(ended(TaskState::failed, std::nullopt, "the model is down")), "the model is down");
  EXPECT_EQ(group_turn_failure(ended(TaskState::done, " \n", std::nullopt)), "no reply");
  // A missing result counts as a blank one.
  EXPECT_EQ(group_turn_failure(ended(TaskState::done, std::nullopt, std::nullopt)), "no reply");
  EXPECT_EQ(group_turn_failure(ended(TaskState::done, "ok", std::nullopt)), std::nullopt);
}

}  // namespace
}  // namespace qiv::orchestrate
