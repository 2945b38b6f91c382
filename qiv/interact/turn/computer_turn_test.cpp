// A whole General turn that uses the Computer on the real Linux back end:
// the mock model asks for the Computer, looks at and clicks in the form app,
// drafts in the messenger and sends, on a desktop of the test's own.
#include <gtest/gtest.h>

#include <algorithm>

#include "qiv/computer/linux_back_end.hpp"
#include "qiv/computer/state.hpp"
#include "qiv/computer/test_support.hpp"
#include "qiv/interact/interaction/computer.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/interact/turn/general_turn.hpp"
#include "qiv/interact/turn/general_turn_test_support.hpp"
#include "qiv/interact/turn/turn_test_support.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/testing/test_desktop.hpp"

namespace qiv::interact {
namespace {

using namespace std::chrono_literals;
using qiv::testing::desktop_app;
using qiv::testing::eventually_across;
using qiv::testing::TestDesktop;
using testing::reply;

class ComputerTurn : public testing::ConversationFixture {
 protected:
  // The apps the test started end with it, and the desktop has let go of
  // them before the next test of the process starts its own.
  void TearDown() override {
    TestDesktop::shared().stop_all();
    if (!back_end_) return;
    std::string left;
    EXPECT_TRUE(eventually_across(
        [&] {
          auto apps = back_end_->list_apps();
          left = apps ? std::to_string(apps->size()) + " apps" : apps.error();
          return apps && apps->empty();
        },
        10s))
        << "the desktop still lists " << left;
  }

  std::shared_ptr<computer::ComputerBackEnd> back_end_;
};

// The number a look gives the first element `pick` accepts.
std::uint64_t number_in(computer::ComputerBackEnd& back_end, std::string_view app,
                        const std::function<bool(const computer::Element&)>& pick) {
  auto read = back_end.read_window(app);
  if (!read) {
    ADD_FAILURE() << read.error();
    return 0;
  }
  for (const auto& element : read->elements) {
    if (pick(element)) return element.ref;
  }
  ADD_FAILURE() << "no such element in " << app;
  return 0;
}

TEST_F(ComputerTurn, TheModelAcquiresTheComputerActsInTheFormAppAndEachSendIsAsked) {
  auto& desktop = TestDesktop::shared();
  ASSERT_TRUE(desktop.ok()) << desktop.problem();
  auto made = computer::linux_back_end();
  ASSERT_TRUE(made) << made.error();
  back_end_ = *made;
  const std::shared_ptr<computer::ComputerBackEnd>& back_end = back_end_;
  for (const char* program : {"qiv-form-app", "qiv-messenger"}) {
    const pid_t pid = desktop.start({desktop_app(program)});
    std::string answered = "nothing yet";
    std::string why;
    ASSERT_TRUE(desktop.until_shown(
        pid,
        [&] {
          auto apps = back_end->list_apps();
          if (!apps) {
            answered = apps.error();
            return false;
          }
          answered = "apps:";
          for (const auto& a : *apps) answered += " " + a.name;
          return std::ranges::any_of(*apps, [&](const computer::App& a) { return a.name == program; });
        },
        qiv::testing::kAppShowLimit, why))
        << program << " never showed: " << why << "; the desktop last answered " << answered;
  }
  const auto save = number_in(*back_end, "qiv-form-app", [](const computer::Element& e) { return e.name == "Save"; });
  const auto ada = number_in(*back_end, "qiv-messenger",
                             [](const computer::Element& e) { return e.identifier == "conversation-ada"; });
  const auto composer =
      number_in(*back_end, "qiv-messenger", [](const computer::Element& e) { return e.identifier == "composer"; });

  computer::ComputerSettings settings;
  settings.settings_path = dir_ / "computer" / "settings.json";
  settings.safety_path = dir_ / "computer" / "safety.json";
  settings.back_end = back_end;
  settings.evidence_provider = std::make_shared<computer::scripted::MessengerEvidence>();
  settings.key_provider = std::make_shared<computer::scripted::FixedKey>();
  auto state = computer::ComputerState::make(std::move(settings));  // off until the person allows it

  const Json draft{{"app", "qiv-messenger"}, {"recipient", "Ada"}, {"conversation_ref", ada},
                   {"conversation_name", "Ada"}, {"composer_ref", composer}, {"composer_name", "Message"},
                   {"text", "On my way"}};
  auto mock = testing::mock_of({
      reply("", {model::ToolCall{"c1", "acquire_capability", Json{{"need", "computer"}}}}),
      reply("", {model::ToolCall{"c2", "computer.look", Json{{"app", "qiv-form-app"}}}}),
      reply("", {model::ToolCall{"c3", "computer.click", Json{{"app", "qiv-form-app"}, {"ref", save}, {"name", "Save"}}}}),
      reply("", {model::ToolCall{"c4", "computer.draft", draft}}),
      reply("", {model::ToolCall{"c5", "computer.send",
                                 Json{{"app", "qiv-messenger"}, {"recipient", "Ada"}, {"text", "On my way"}}}}),
      reply("Saved the form and told Ada."),
      // Asked to check what it changed, it has: the send was confirmed.
      reply("Saved the form and told Ada."),
  });
  conversation_.models = runtime::ModelPair{mock, mock};

  model::MapEnvironment env{{"QIV_MOCK_DELAY_MS", "0"}};
  auto engine = std::make_shared<runtime::Engine>(store_, runtime::EngineServices::of_store(store_));
  sdk::QivBuilder builder(env);
  builder.engine(engine).provider(mock).computer_state(state);
  auto built = std::move(builder).build();
  ASSERT_TRUE(built) << built.error().text();
  auto runtime = std::make_shared<const sdk::QivRuntime>(std::move(*built));

  auto deps = testing::runtime_turn_deps(engine, runtime, store_, env);
  auto asker = std::make_shared<runtime::testing::ScriptedAsker>(std::vector<runtime::ApprovalDecision>(
      4, runtime::ApprovalDecision::allow_once));
  std::vector<std::optional<std::string>> holders;  // at each question
  asker->before_answer = [&] { holders.push_back(state->holder_channel().current()); };
  // The approvers as the engine composes them for a runtime with a Computer state.
  deps.approvals = std::make_shared<runtime::Approvals>(compose_approver(asker, nullptr, nullptr, nullptr, state));
  auto control = TurnControl::make();
  auto r = run_general_turn("Save the form, then tell Ada I am on my way", conversation_, *control, deps);
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  EXPECT_EQ(r.outcome->answer, "Saved the form and told Ada.");
  EXPECT_TRUE(state->on());
  // When the send asked, the turn's own tools held the Computer, under the chat's owner name.
  EXPECT_EQ(holders, (std::vector<std::optional<std::string>>{std::nullopt, "session:c1"}));

  // The person allowed the Computer once, which covers the turn's steps, and is asked again for the send.
  std::vector<std::string> asked;
  for (const auto& request : asker->requests) asked.push_back(request.action);
  EXPECT_EQ(asked, (std::vector<std::string>{"acquire_capability", "computer.send"}));
  ASSERT_FALSE(asker->requests.empty());
  EXPECT_EQ(asker->requests[0].preview, kComputerPreview);

  EXPECT_TRUE(eventually_across(
      [&] {
        auto now = back_end->read_window("qiv-form-app");
        return now && now->text.find("Saved: ") != std::string::npos;
      },
      10s));
  auto messenger = back_end->read_window("qiv-messenger");
  ASSERT_TRUE(messenger) << messenger.error();
  EXPECT_NE(messenger->text.find("me: On my way"), std::string::npos) << messenger->text;
  std::string results;
  const auto requests = mock->requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& m : requests.back().messages) results += m.content + "\n";
  EXPECT_NE(results.find("computer.send: status=confirmed"), std::string::npos) << results;
}

}  // namespace
}  // namespace qiv::interact
