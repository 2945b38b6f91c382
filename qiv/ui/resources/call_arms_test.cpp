// Stored calls, their pictures, the person's action runs and the tool list,
// over a real engine and store.
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qiv/core/base64.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/runtime/cancel_scope.hpp"
#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/expected.hpp"
#include "qiv/ui/resources/call_arms.hpp"
#include "qiv/ui/resources/executor.hpp"
#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui {
namespace {

using K = ResourceOperationKind;
using runtime::ActionDescriptor;
using qiv::RiskTier;
using runtime::testing::TestAdapter;

ActionDescriptor described(std::string name, RiskTier risk, std::string summary = "") {
  return ActionDescriptor::make(std::move(name), std::move(summary), risk);
}

// Hands out a fixed list of adapters, so a test decides both which tools exist and the order they
// are collected in.
struct ListSource final : runtime::ToolSource {
  explicit ListSource(runtime::AdapterList list) : list(std::move(list)) {}
  runtime::AdapterList adapters() const override { return list; }
  runtime::AdapterList list;
};

class CallArmsTest : public testing::ResourceFixture {
 protected:
  // Adapters are registered before the host opens. `engine_` and `actions` are the same engine;
  // the first keeps its concrete type so that a test can also run actions on it directly.
  void open_with(std::vector<std::shared_ptr<runtime::ToolAdapter>> adapters) {
    auto made = std::make_shared<runtime::Engine>(store);
    for (auto& adapter : adapters) EXPECT_THAT(made->try_register_adapter(std::move(adapter)), qiv::testing::HasValue());
    engine_ = made;
    actions = made;
    open_host(false);
  }

  // Runs an action the way the page does, through the resource executor. By default it is the
  // person's own call with a token that never stops.
  CallResult act(Json input, ResourceCaller caller = ResourceCaller::person, std::stop_token stop = {}) {
    return run_resource_operation(*host, ref(ResourceKind::project), ResourceOperation{K::run_action, std::move(input)},
                                  caller, std::move(stop));
  }

  std::shared_ptr<runtime::Engine> engine_;
};

TEST_F(CallArmsTest, ToolsAreSortedByNameBytesKeepingEqualNamesInCollectionOrder) {
  // The engine's own actions are the agents' built-in tools, not listed here.
  open_with({std::make_shared<TestAdapter>("own", std::vector{described("own.read", RiskTier::read)})});
  // "Zeta.y" comes first because the byte of 'Z' is lower than that of 'a'. The two tools named
  // "dup.same" come from different sources and keep the order of those sources, so "first" stays
  // ahead of "second" although its summary plays no part in the sorting.
  resource_services(*host).tool_sources = {
      std::make_shared<ListSource>(runtime::AdapterList{
          std::make_shared<TestAdapter>("alpha", std::vector{described("alpha.x", RiskTier::read, "small a")}),
          std::make_shared<TestAdapter>("dup", std::vector{described("dup.same", RiskTier::read, "first")})}),
      std::make_shared<ListSource>(runtime::AdapterList{
          std::make_shared<TestAdapter>("Zeta", std::vector{described("Zeta.y", RiskTier::mutate, "capital z")}),
          std::make_shared<TestAdapter>("dup", std::vector{described("dup.same", RiskTier::read, "second")})})};

  auto listed = run(ref(ResourceKind::project), K::tools);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> order;
  for (const Json& entry : *listed) {
    ASSERT_EQ(entry.size(), 7u);
    order.push_back(entry["name"].get<std::string>() + "/" + entry["summary"].get<std::string>());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Zeta.y/capital z", "alpha.x/small a", "dup.same/first", "dup.same/second"}));
  EXPECT_EQ((*listed)[0]["risk"], "mutate");
}

TEST_F(CallArmsTest, StoredCallsAreFoundByTheirLocatorAndPicturesKeptForTheLatestTwelve) {
  // Each picture is a single byte holding the number of its run, so the data shows which run it
  // came from.
  int n = 0;
  open_with({std::make_shared<TestAdapter>(
      "t", std::vector{described("t.shot", RiskTier::read)},
      [&](auto, auto&, auto&) -> runtime::ToolResult {
        ++n;
        return runtime::ToolOutput::of(Json::object()).with_image("image/png", {static_cast<std::uint8_t>(n)});
      })});
  std::vector<std::string> ids;
  // Thirteen runs are one more than the twelve pictures kept. The first run's picture is therefore
  // gone, and the second run's, the byte 2, is the oldest still there.
  for (int i = 0; i < 13; ++i) {
    auto ran = act(Json{{"action", "t.shot"}});
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ((*ran)["status"], "ok");
    ids.push_back((*ran)["id"].get<std::string>());
  }

  // The prefix is stripped however often it is repeated, so all three spellings find the same
  // record.
  for (const std::string& id : {ids[0], "inv:" + ids[0], "inv:inv:" + ids[0]}) {
    auto found = run(ref(ResourceKind::invocation, id), K::invocation);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ((*found)["id"], ids[0]) << id;
  }
  // The record of this same call was found just above: only the picture has been dropped, and the
  // answer says so instead of denying the call.
  EXPECT_EQ(outcome(run(ref(ResourceKind::picture, ids[0]), K::picture)), "that picture is no longer available");
  EXPECT_EQ(outcome(run(ref(ResourceKind::picture, "inv:" + ids[1]), K::picture)),
            "ok " + print_json(Json{{"media_type", "image/png"}, {"data", base64_encode(std::string(1, '\2'))}}));

  // An empty locator names no call, not the newest one.
  for (const std::string id : {"x", "", "inv:", "inv:inv:"}) {
    EXPECT_EQ(outcome(run(ref(ResourceKind::invocation, id), K::invocation)), "ok null") << id;
    // The refusal names the id after its prefixes are stripped, so "inv:" and "inv:inv:" are shown
    // as empty.
    const std::string shown = id == "x" ? "x" : "";
    EXPECT_EQ(outcome(run(ref(ResourceKind::picture, id), K::picture)),
              "there is no invocation `" + shown + "` in this project")
        << id;
  }
}

// A helper agent's calls are stored under its own project, made from this
// one: the chat's stored call and its picture are found there.
TEST_F(CallArmsTest, AHelperAgentsCallIsFoundInItsOwnProject) {
  open_with({std::make_shared<TestAdapter>(
      "t", std::vector{described("t.shot", RiskTier::read)}, [](auto, auto&, auto&) -> runtime::ToolResult {
        return runtime::ToolOutput::of(Json::object()).with_image("image/png", {7});
      })});
  const std::string helper = helper_agent();

  std::filesystem::create_directories(dir.path() / "notes");  // the helper's working folder
  // The action is run straight on the engine because act() would run it for the fixture's own
  // project, and the record has to lie under the helper's.
  auto scope = engine_->root_scope()->child();
  auto made = engine_->execute(helper, "t.shot", Json::object(),
                               {.approved = true, .scope = scope, .stop = {}, .observer = nullptr});
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(scope->finish());
  // The reference is the chat's ordinary one and says nothing of the helper. Finding the call
  // depends on stored_call() searching the helper's project as well.
  auto found = run(ref(ResourceKind::invocation, made->id), K::invocation);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->is_object()) << "the store keeps the call under the helper's project";
  EXPECT_EQ((*found)["id"], made->id);
  EXPECT_EQ(outcome(run(ref(ResourceKind::picture, made->id), K::picture)),
            "ok " + print_json(Json{{"media_type", "image/png"}, {"data", base64_encode(std::string(1, '\7'))}}));
}

// A saved token or a linked runtime (another caller) cannot give the
// person's approval any more than another runtime's forwarded call can.
TEST_F(CallArmsTest, OnlyTheJsonTrueOfThePersonsOwnCallApprovesAnAction) {
  // Filled only when the adapter really runs, so its size tells how many of the five cases got
  // past the approval.
  std::vector<Json> inputs;
  open_with({std::make_shared<TestAdapter>("m", std::vector{described("m.write", RiskTier::mutate)},
                                           [&](auto, const Json& input, auto&) -> runtime::ToolResult {
                                             inputs.push_back(input);
                                             return runtime::ToolOutput::of(Json{{"written", true}});
                                           })});
  struct Case {
    const char* what;
    Json input;
    ResourceCaller caller;
    const char* status;
  };
  // Approval needs both the JSON value true and the person as caller, and each case after the
  // first lacks one of them. These are not errors: the call is recorded and waits with the status
  // "pending_approval".
  const Case cases[] = {
      {"approved", Json{{"action", "m.write"}, {"approved", true}}, ResourceCaller::person, "ok"},
      {"the text true", Json{{"action", "m.write"}, {"approved", "true"}}, ResourceCaller::person, "pending_approval"},
      {"not said", Json{{"action", "m.write"}}, ResourceCaller::person, "pending_approval"},
      {"another caller with approval", Json{{"action", "m.write"}, {"approved", true}}, ResourceCaller::other,
       "pending_approval"},
      {"forwarded with approval", Json{{"action", "m.write"}, {"approved", true}}, ResourceCaller::forwarded,
       "pending_approval"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ran = act(c.input, c.caller);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ((*ran)["status"], c.status);
  }
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_TRUE(inputs[0].is_null());  // no `input`: the action gets null

  // An action nobody registered is refused outright with its name in the message, and no
  // invocation is returned.
  auto unknown = act(Json{{"action", "m.nope"}});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().full_text().find("m.nope"), std::string::npos) << unknown.error();
}

TEST_F(CallArmsTest, ACallStoppedWhileItsActionWaitsCancelsTheScopeAndDrainsItOnce) {
  // Holds back the stop until the action is running with its hook bound; a stop sent sooner could
  // end the call before there was anything to drain.
  std::latch started(1);
  std::atomic<int> drained{0};
  open_with({std::make_shared<TestAdapter>(
      "w", std::vector{described("w.wait", RiskTier::read)},
      [&](auto, auto&, const runtime::CallContext& context) -> runtime::ToolResult {
        auto hook = std::make_shared<runtime::LifecycleHook>(
            "test-drain",
            [&]() -> std::expected<void, std::string> {
              ++drained;
              return {};
            },
            nullptr);
        // The hook must be bound before the latch opens, since the main thread asks for the stop
        // right after it.
        EXPECT_EQ(context.scope->bind(hook).value(), runtime::CancelScope::Bind::bound);
        started.count_down();
        // Until the call's scope is cancelled or its caller stops.
        runtime::LinkedStop either({context.scope->stop_token(), context.stop});
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        // The predicate is always false, so only a stop can end the wait: either the scope's
        // cancellation or the caller's own token, which `either` joins.
        woken.wait(lock, either.token(), [] { return false; });
        return runtime::ToolOutput::of(Json::object());
      })});
  std::stop_source caller;
  CallResult result;
  // act() blocks until the call ends, so it needs a thread of its own while this one asks for the
  // stop. `result` is read only after the join.
  std::thread call([&] { result = act(Json{{"action", "w.wait"}}, ResourceCaller::person, caller.get_token()); });
  started.wait();
  caller.request_stop();
  call.join();
  EXPECT_EQ(outcome(result), "the call was stopped");
  EXPECT_TRUE(!result && result.error().kind == UiErrorKind::Stopped) << "a stop is told by its kind";
  // The stopped call returns without waiting for its scope, and the drain runs in the background,
  // so the count is waited for.
  EXPECT_TRUE(qiv::testing::eventually([&] { return drained.load() == 1; }));
  // Closing the host must not run the hook a second time for a scope that the guard has already
  // drained.
  host->close();
  EXPECT_EQ(drained.load(), 1);
}

TEST_F(CallArmsTest, WithoutComputerUseNoAppHasAPicture) {
  open_with({});
  // The app's text is repeated untrimmed: " Notes " keeps its spaces and so gives double ones in
  // the message. An absent app counts as empty text, which leaves two spaces before "yet".
  EXPECT_EQ(outcome(run(ref(ResourceKind::picture), K::computer_picture, Json{{"app", " Notes "}})),
            "no picture of  Notes  yet");
  EXPECT_EQ(outcome(run(ref(ResourceKind::picture), K::computer_picture)), "no picture of  yet");
}

TEST(UploadKey, JoinsRuntimeSessionAndUploadText) {
  ResourceRef ref{{"rt", "p", "s1"}, ResourceKind::file, "", {}};
  EXPECT_EQ(upload_key(ref, Json{{"upload", "a.txt"}}), sha256_hex("rt-s1-a.txt"));
  // With a null input the upload part is empty but its dash stays, so the hashed text is "rt-s1-".
  EXPECT_EQ(upload_key(ref, nullptr), sha256_hex("rt-s1-"));
  ResourceRef other = ref;
  // Only the session changes, so the same upload name in two chats must give two keys.
  other.location.session = "s2";
  EXPECT_NE(upload_key(other, Json{{"upload", "a.txt"}}), upload_key(ref, Json{{"upload", "a.txt"}}));
}

}  // namespace
}  // namespace qiv::ui
