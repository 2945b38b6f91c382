// The record of a call staged to await the person's approval, over a real
// store.
#include "qiv/runtime/harness/tool_call_prepare.hpp"

#include <gtest/gtest.h>

#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/testing/expected.hpp"

namespace qiv::runtime::harness {
namespace {

using runtime::testing::RecordingGuard;
using runtime::testing::TestAdapter;

// A store, an engine over it and one adapter whose three actions cover the mutate, read and
// observe tiers. Members are initialised in declaration order, so `fx` has to stay ahead of
// `engine`, which is built from it. The guard is created here but not registered; a test that
// wants it asked adds it itself.
struct Staging {
  runtime::testing::StoreFixture fx;
  ActionDescriptor write = ActionDescriptor::make("files.write", "write a file", RiskTier::mutate);
  std::shared_ptr<Engine> engine;
  std::shared_ptr<RecordingGuard> guard = std::make_shared<RecordingGuard>();

  explicit Staging(EngineSettings settings = {}) : engine(fx.engine(std::move(settings))) {
    // EXPECT rather than ASSERT, because the ASSERT macros return from the function and cannot be
    // used in a constructor.
    EXPECT_THAT(engine->try_register_adapter(std::make_shared<TestAdapter>(
        "files", std::vector{write, ActionDescriptor::make("files.read", "read a file", RiskTier::read),
                             ActionDescriptor::make("files.stat", "look at a file", RiskTier::observe)})), qiv::testing::HasValue());
  }
};

TEST(HarnessToolCallPrepare, StoresAPendingCallWithTheDescriptorDigestWorkAndNarration) {
  EngineSettings settings;
  settings.work = "w-1a2b";
  settings.narration = "I will write the summary.";
  Staging s(std::move(settings));
  // The input below names this artifact by the start of its id, `art:3f2c`. After resolving, the
  // record must hold the whole id, `3f2c9a00`, without the `art:` prefix.
  auto art = Artifact::make("3f2c9a00", "notes.md", artifact_kind::Text{}, 3, provenance::Ingested{"notes.md"});
  ASSERT_TRUE(store::store_artifact_put(*s.fx.store, "p", art));

  auto prepared = harness_tool_call_prepare(*s.engine, "p", "files.write",
                                            Json::object({{"path", "a.md"}, {"artifact", "art:3f2c"}}));
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(prepared->status, InvocationStatus::pending_approval);
  EXPECT_EQ(prepared->action, "files.write");
  EXPECT_EQ(prepared->risk, RiskTier::mutate);
  EXPECT_EQ(prepared->descriptor, descriptor_digest(s.write));
  EXPECT_EQ(prepared->descriptor->size(), 64u);
  EXPECT_EQ(prepared->work, "w-1a2b");
  EXPECT_EQ(prepared->narration, "I will write the summary.");
  EXPECT_EQ(prepared->input, Json::object({{"path", "a.md"}, {"artifact", "3f2c9a00"}})) << "the reference is resolved";

  // Reads the row back from the store, since the returned record alone would not show that the
  // fields filled in after make() were also written.
  auto stored = s.fx.invocation("p", prepared->id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, InvocationStatus::pending_approval);
  EXPECT_EQ(stored->descriptor, prepared->descriptor);
  EXPECT_EQ(stored->work, "w-1a2b");
  EXPECT_EQ(stored->narration, "I will write the summary.");
  EXPECT_EQ(stored->input, prepared->input);
}

TEST(HarnessToolCallPrepare, AnEngineWithoutWorkOrNarrationLeavesThemAbsent) {
  Staging s;
  auto prepared = harness_tool_call_prepare(*s.engine, "p", "files.write", Json::object({{"path", "a.md"}}));
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_FALSE(prepared->work);
  EXPECT_FALSE(prepared->narration);
  EXPECT_EQ(s.fx.invocations("p").size(), 1u);
}

TEST(HarnessToolCallPrepare, RefusesWhatCannotAwaitApprovalAndStoresNothing) {
  const struct {
    const char* action;
    bool guard_refuses;
    const char* message;
    // The calls the guard must have recorded. An empty list shows that the refusal came before the
    // guard was asked.
    std::vector<std::string> guard_asked;
  } cases[] = {
      {"files.read", false, "only a change can await approval", {}},
      {"files.stat", true, "only a change can await approval", {}},  // before the guard is asked
      {"files.gone", false, "unknown action: files.gone", {}},
      {"files.write", true, "outside the run's authority", {"check"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // A new store for each row, so the check for no invocations at the end speaks for this row
    // alone.
    Staging s;
    s.engine->add_guard(s.guard);
    if (c.guard_refuses) s.guard->verdict = GuardVerdict::refused("outside the run's authority");
    auto prepared = harness_tool_call_prepare(*s.engine, "p", c.action, Json::object({{"path", "a.md"}}));
    // Must be an ASSERT: reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().message(), c.message);
    EXPECT_EQ(s.guard->events(), c.guard_asked);
    EXPECT_TRUE(s.fx.invocations("p").empty());
  }
}

}  // namespace
}  // namespace qiv::runtime::harness
