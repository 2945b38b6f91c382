#include "qiv/runtime/cancel_scope.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qiv::runtime {
namespace {

// Records which hook actions ran, in order, as "<identity>:<action>".
struct Journal {
  std::vector<std::string> lines;

  std::shared_ptr<LifecycleHook> hook(const std::string& id, std::expected<void, std::string> cancel_result = {},
                                      std::expected<void, std::string> finish_result = {}) {
    return std::make_shared<LifecycleHook>(
        id,
        [this, id, cancel_result] {
          lines.push_back(id + ":cancel");
          return cancel_result;
        },
        [this, id, finish_result] {
          lines.push_back(id + ":finish");
          return finish_result;
        },
        [this, id]() -> std::expected<void, std::string> {
          lines.push_back(id + ":init");
          return {};
        });
  }
  std::vector<std::string> take() { return std::exchange(lines, {}); }
};

using Lines = std::vector<std::string>;

TEST(CancelScopeTest, CancelReachesTheWholeSubtreeButNotTheParent) {
  auto root = CancelScope::make();
  auto a = root->child();
  auto b = root->child();
  auto grandchild = a->child();

  a->cancel();
  EXPECT_FALSE(root->is_cancelled());
  EXPECT_TRUE(grandchild->is_cancelled());
  EXPECT_FALSE(b->is_cancelled());

  EXPECT_TRUE(grandchild->stop_token().stop_requested());
  EXPECT_FALSE(b->stop_token().stop_requested());

  std::vector<std::shared_ptr<CancelScope>> all = {root, a, b, grandchild};
  root->cancel();
  for (const auto& s : all) {
    EXPECT_TRUE(s->is_cancelled());
    EXPECT_TRUE(s->stop_token().stop_requested());
  }
}

TEST(CancelScopeTest, ChildOfACancelledScopeStartsCancelled) {
  auto root = CancelScope::make();
  root->cancel();
  EXPECT_TRUE(root->child()->is_cancelled());
}

// A long-lived scope hands out one child per call; those it no longer
// reaches must not be kept alive by it.
TEST(CancelScopeTest, ParentDoesNotKeepDroppedChildrenAlive) {
  auto root = CancelScope::make();
  std::weak_ptr<CancelScope> dropped = root->child();
  EXPECT_TRUE(dropped.expired());
  auto kept = root->child();
  std::weak_ptr<CancelScope> kept_grandchild_dropped = kept->child();
  EXPECT_TRUE(kept_grandchild_dropped.expired());
  root->cancel();
  EXPECT_TRUE(kept->is_cancelled());
}

// A task's scope hands a child to every turn and permit wait of a long
// task: the ones that finished (nobody holds them) are forgotten, so its
// list grows with the work still running, not with the work ever done.
TEST(CancelScopeTest, FinishedChildrenAreForgottenAndHeldOnesStillCancelled) {
  auto task = CancelScope::make();
  std::vector<std::shared_ptr<CancelScope>> running;
  for (int i = 0; i < 10'000; ++i) {
    auto turn = task->child();
    if (i % 1'000 == 0) running.push_back(std::move(turn));  // the rest finish at once
    EXPECT_LE(task->children_listed(), running.size() + 1) << i;
  }
  auto last = task->child();
  EXPECT_EQ(task->children_listed(), running.size() + 1);

  task->cancel();
  for (const auto& turn : running) EXPECT_TRUE(turn->is_cancelled());
  EXPECT_TRUE(last->is_cancelled());
}

// A cancel copies the list under the children lock and cancels outside it;
// a prune (child()) that lands while the children are being cancelled takes
// the same lock, so it must neither wait on the cancel nor lose a child to
// it. The hook is the stop callback of the first child, which runs inside
// the parent's cancel, after the copy.
TEST(CancelScopeTest, APruneDuringACancelNeitherBlocksNorEscapesIt) {
  auto task = CancelScope::make();
  auto first = task->child();
  std::weak_ptr<CancelScope> finished = task->child();  // dropped: the prune forgets it
  auto second = task->child();
  ASSERT_TRUE(finished.expired());

  std::shared_ptr<CancelScope> made_during;
  std::size_t listed_during = 0;
  std::stop_callback during(first->stop_token(), [&] {
    made_during = task->child();
    listed_during = task->children_listed();
  });

  task->cancel();
  ASSERT_TRUE(made_during);
  EXPECT_TRUE(made_during->is_cancelled());
  EXPECT_TRUE(second->is_cancelled());  // listed after `first`, reached from the copy
  EXPECT_EQ(listed_during, 3u);         // first, second, made_during
}

TEST(CancelScopeTest, BindingRules) {
  struct Case {
    const char* name;
    std::string identity;
    std::string error;  // empty: bound
  };
  const Case cases[] = {
      {"empty identity", "", "Invalid lifecycle identity"},
      {"257 bytes", std::string(257, 'x'), "Invalid lifecycle identity"},
      {"256 bytes", std::string(256, 'x'), ""},
      {"one byte", "a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    auto scope = CancelScope::make();
    auto r = scope->bind(journal.hook(c.identity));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, CancelScope::Bind::bound);
      EXPECT_EQ(journal.take(), Lines{c.identity + ":init"});
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_TRUE(journal.take().empty());
    }
  }
}

TEST(CancelScopeTest, SameHookAgainIsBoundOnceAnotherHookUnderItsIdentityIsRefused) {
  Journal journal;
  auto scope = CancelScope::make();
  auto hook = journal.hook("turn");
  ASSERT_EQ(scope->bind(hook).value(), CancelScope::Bind::bound);
  ASSERT_EQ(scope->bind(hook).value(), CancelScope::Bind::bound);
  EXPECT_EQ(journal.take(), Lines{"turn:init"});

  auto other = scope->bind(journal.hook("turn"));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message, "Lifecycle identity is already bound");
  EXPECT_TRUE(journal.take().empty());
}

TEST(CancelScopeTest, BindingToACancelledOrEndedScopeIsNotBoundAndRunsNothing) {
  Journal journal;
  auto cancelled = CancelScope::make();
  cancelled->cancel();
  EXPECT_EQ(cancelled->bind(journal.hook("a")).value(), CancelScope::Bind::not_bound);

  auto ended = CancelScope::make();
  auto hook = journal.hook("a");
  ASSERT_EQ(ended->bind(hook).value(), CancelScope::Bind::bound);
  ASSERT_TRUE(ended->finish().has_value());
  journal.take();
  EXPECT_EQ(ended->bind(hook).value(), CancelScope::Bind::not_bound);
  EXPECT_EQ(ended->bind(journal.hook("b")).value(), CancelScope::Bind::not_bound);
  EXPECT_TRUE(journal.take().empty());
}

TEST(CancelScopeTest, FailingOrCrashingInit) {
  auto scope = CancelScope::make();
  int attempts = 0;
  auto flaky = std::make_shared<LifecycleHook>("flaky", nullptr, nullptr, [&]() -> std::expected<void, std::string> {
    if (++attempts == 1) return std::unexpected("not yet");
    return {};
  });
  auto first = scope->bind(flaky);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message, "not yet");
  EXPECT_FALSE(scope->is_cancelled());
  EXPECT_EQ(scope->bind(flaky).value(), CancelScope::Bind::bound);
  EXPECT_EQ(attempts, 2);

  auto crashing = std::make_shared<LifecycleHook>("crash", nullptr, nullptr,
                                                  []() -> std::expected<void, std::string> {
                                                    throw std::runtime_error("boom");
                                                  });
  auto r = scope->bind(crashing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Lifecycle initialization panicked");
  EXPECT_TRUE(scope->is_cancelled());
}

TEST(CancelScopeTest, HooksRunInIdentityOrderEachActionAtMostOnce) {
  Journal journal;
  auto scope = CancelScope::make();
  auto child = scope->child();
  for (const char* id : {"b", "a", "c"}) ASSERT_TRUE(scope->bind(journal.hook(id)).has_value());
  ASSERT_TRUE(child->bind(journal.hook("kid")).has_value());
  journal.take();

  ASSERT_TRUE(scope->finish().has_value());
  EXPECT_EQ(journal.take(), (Lines{"a:finish", "b:finish", "c:finish"}));  // children untouched
  ASSERT_TRUE(scope->finish().has_value());
  EXPECT_TRUE(journal.take().empty());

  ASSERT_TRUE(scope->cancel_and_finish().has_value());
  EXPECT_EQ(journal.take(), (Lines{"a:cancel", "b:cancel", "c:cancel", "kid:cancel"}));
  ASSERT_TRUE(scope->finish().has_value());
  EXPECT_TRUE(journal.take().empty());
}

TEST(CancelScopeTest, AFailingHookCancelsTheScopeAndStopsThePass) {
  struct Case {
    const char* name;
    bool crash;
    std::string message;
  };
  const Case cases[] = {{"failure text", false, "disk full"}, {"crash", true, "Turn lifecycle panicked"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    auto scope = CancelScope::make();
    ASSERT_TRUE(scope->bind(journal.hook("a")).has_value());
    bool crashed_once = false;
    auto bad = std::make_shared<LifecycleHook>(
        "b",
        [&]() -> std::expected<void, std::string> {
          journal.lines.push_back("b:cancel");
          return {};
        },
        [&]() -> std::expected<void, std::string> {
          journal.lines.push_back("b:finish");
          if (c.crash && !crashed_once) {
            crashed_once = true;
            throw std::runtime_error("boom");
          }
          return std::unexpected(c.message);
        });
    ASSERT_TRUE(scope->bind(bad).has_value());
    ASSERT_TRUE(scope->bind(journal.hook("c")).has_value());
    journal.take();

    auto r = scope->finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_TRUE(scope->is_cancelled());
    EXPECT_EQ(journal.take(), (Lines{"a:finish", "b:finish"}));

    // The next pass owes every cancel action, the failed hook's included.
    ASSERT_TRUE(scope->finish().has_value());
    EXPECT_EQ(journal.take(), (Lines{"a:cancel", "b:cancel", "c:cancel"}));
  }
}

TEST(CancelScopeTest, AFailingCancelActionIsRetriedByTheNextPass) {
  Journal journal;
  auto scope = CancelScope::make();
  int calls = 0;
  auto flaky = std::make_shared<LifecycleHook>(
      "a",
      [&]() -> std::expected<void, std::string> {
        journal.lines.push_back("a:cancel");
        if (++calls == 1) return std::unexpected("busy");
        return {};
      },
      nullptr);
  ASSERT_TRUE(scope->bind(flaky).has_value());
  ASSERT_TRUE(scope->bind(journal.hook("b")).has_value());
  journal.take();
  auto first = scope->cancel_and_finish();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message, "busy");
  EXPECT_EQ(journal.take(), Lines{"a:cancel"});
  ASSERT_TRUE(scope->finish().has_value());
  EXPECT_EQ(journal.take(), (Lines{"a:cancel", "b:cancel"}));
}

TEST(CancelScopeTest, CancellationDuringAPassSwitchesTheRemainingHooksToCancel) {
  Journal journal;
  auto scope = CancelScope::make();
  auto canceller = std::make_shared<LifecycleHook>("a", nullptr, [&]() -> std::expected<void, std::string> {
    journal.lines.push_back("a:finish");
    scope->cancel();
    return {};
  });
  ASSERT_TRUE(scope->bind(canceller).has_value());
  ASSERT_TRUE(scope->bind(journal.hook("b")).has_value());
  journal.take();
  ASSERT_TRUE(scope->finish().has_value());
  // b never finishes once the scope is cancelled; a, which had finished,
  // still owes its cancel action.
  EXPECT_EQ(journal.take(), (Lines{"a:finish", "b:cancel"}));
}

TEST(CancelScopeTest, WhileLive) {
  auto scope = CancelScope::make();
  int runs = 0;
  EXPECT_TRUE(scope->while_live([&] { ++runs; }));
  EXPECT_THROW(scope->while_live([] { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_TRUE(scope->is_cancelled());
  EXPECT_FALSE(scope->while_live([&] { ++runs; }));
  EXPECT_EQ(runs, 1);

  auto ended = CancelScope::make();
  ASSERT_TRUE(ended->finish().has_value());
  EXPECT_FALSE(ended->while_live([&] { ++runs; }));
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace qiv::runtime
