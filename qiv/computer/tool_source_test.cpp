/*
 * Tests what the Computer offers the runtime and how calls are sorted out before they reach a
 * handler. The first tests pin the descriptors and when they are listed. The next go through each
 * way a call can be refused, and check that a destroyed source lets go of its owner's records. The
 * last ones cover the capability through which a person turns the Computer on.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "qiv/computer/capability.hpp"
#include "qiv/computer/gate.hpp"
#include "qiv/computer/observe.hpp"
#include "qiv/computer/state.hpp"
#include "qiv/computer/test_support.hpp"
#include "qiv/computer/tool_source.hpp"
#include "qiv/core/record.hpp"
#include "qiv/runtime/engine/descriptor.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::computer {
namespace {

ToolError tool_source_bad(std::string action, std::string text) { return ToolError::bad_input(std::move(action), std::move(text)); }

// Without QIV_SOURCE_DIR the path starts at the working directory, so the test then has to run
// from the root of the source tree.
std::string golden() {
  const char* source = std::getenv("QIV_SOURCE_DIR");
  return qiv::testing::read_file(std::filesystem::path(source ? source : ".") / "qiv/computer/testdata/descriptors.json");
}

TEST(ToolSource, TheFourteenDescriptors) {
  Json all = Json::array();
  for (const auto& d : computer_descriptors()) all.push_back(rec::write_value(d));
  // Compares printed text, so a changed summary, a moved action or another layout of the JSON each
  // call for a new descriptors.json.
  EXPECT_EQ(print_json_pretty(all), golden());
  // A message is asked for every time, under a key of its own.
  const auto descriptors = computer_descriptors();
  // Found by position; the assertion on the name stops the test if the order of the table changes.
  const auto& send = descriptors[12];
  ASSERT_EQ(send.name, "computer.send");
  EXPECT_TRUE(send.ask_each_time);
  EXPECT_FALSE(send.once_a_turn);
  EXPECT_EQ(send.grant->group, "computer.send");
  EXPECT_EQ(send.grant->fields, (std::vector<std::string>{"app", "recipient"}));
  // The key is the group, a colon and the values of the grant's fields joined by "@". Another
  // recipient gives another key.
  EXPECT_EQ(runtime::grant_key_render(*send.grant, Json::parse(R"({"app":"Chat","recipient":"Ann"})")),
            "computer.send:Chat@Ann");
}

TEST(ToolSource, ListingOnAndOff) {
  scripted::Rig rig({});
  rig.state->set_on(false);
  ComputerProvider provider(rig.state);
  EXPECT_EQ(provider.unowned_source()->descriptors().size(), 14u);
  // This source was made for an owner, so its list is empty while the Computer is off, whereas the
  // unowned one above lists all 14.
  EXPECT_TRUE(provider.source_for("session:1")->descriptors().empty());
  rig.state->set_on(true);
  EXPECT_EQ(provider.source_for("session:1")->descriptors().size(), 14u);
  EXPECT_EQ(provider.unowned_source()->namespace_name(), "computer");
}

TEST(ToolSource, Dispatch) {
  qiv::testing::TempDir dir;
  scripted::Rig rig(dir.path());
  ComputerToolSource source("agent", rig.state, false);
  runtime::CallContext cx;
  const std::string app_text = "`app` names the app, as computer.apps lists it";
  struct Case {
    const char* action;
    const char* input;
    std::optional<ToolError> error;  // none: the call succeeds
  };
  // The action name is taken literally, so a capital letter or a trailing space makes it unknown,
  // while white space around the app is trimmed. The app given to computer.active_window does not
  // help, because that action uses the remembered one, and computer.apps accepts even an array as
  // its input.
  const Case cases[] = {
      {"computer.Look", R"({"app":"Notes"})", ToolError::unknown_action("computer.Look")},
      {"computer.look ", R"({"app":"Notes"})", ToolError::unknown_action("computer.look ")},
      {"computer.nothing", R"({})", ToolError::unknown_action("computer.nothing")},
      {"computer.look", R"({"app":"  "})", tool_source_bad("computer.look", app_text)},
      {"computer.click", R"({"app":7})", tool_source_bad("computer.click", app_text)},
      {"computer.see", R"({})", tool_source_bad("computer.see", app_text)},
      {"computer.active_window", R"({"app":"Notes"})",
       tool_source_bad("computer.active_window", "there is no remembered app; open Compact chat from another app and try again")},
      {"computer.look", R"({"app":"  Notes\t"})", std::nullopt},
      {"computer.apps", R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    auto answer = source.call(c.action, Json::parse(c.input), cx);
    if (c.error) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), *c.error) << answer.error().text();
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error().text();
    }
  }
  // The app reaches the handler trimmed.
  EXPECT_EQ(rig.state->lock()->looks_by_owner["agent"].app, "Notes");

  rig.state->set_on(false);
  // Known, misspelt and made-up names all get the same answer, which shows that the on flag is
  // checked before the name.
  for (const char* name : {"computer.look", "computer.apps", "computer.Look", "nothing"}) {
    EXPECT_EQ(source.call(name, Json::object(), cx).error(), ToolError::tool(std::string(kTurnedOff))) << name;
  }
}

// The look is made through the Rig's caller, not through the source. They share only the owner
// name "agent", and that is enough for the source's destructor to clear the look and end the hold.
TEST(ToolSource, AnOwnersSourceTakesItsRecordsWithIt) {
  scripted::Rig rig({});
  {
    ComputerToolSource source("agent", rig.state, false);
    ASSERT_TRUE(look(rig.caller(), "Notes").has_value());
  }
  EXPECT_FALSE(rig.state->lock()->looks_by_owner.contains("agent"));
  EXPECT_FALSE(rig.state->lock()->holder.has_value());
}

TEST(Capability, TextsAndTurningOn) {
  qiv::testing::TempDir dir;
  auto back_end = std::make_shared<scripted::ScriptedBackEnd>();
  ComputerSettings settings;
  settings.settings_path = dir.path() / "computer.json";
  settings.back_end = back_end;
  auto state = ComputerState::make(std::move(settings));
  ComputerProvider provider(state);
  auto capability = provider.capability_for("session:1");
  ASSERT_NE(capability, nullptr);
  // The need is trimmed and compared without regard to case, but as a whole word: "computers" is
  // not "computer".
  EXPECT_TRUE(capability->knows(" Computer "));
  EXPECT_FALSE(capability->knows("computers"));
  EXPECT_TRUE(capability->has_connectable());
  EXPECT_EQ(capability->connectable_note(), std::string(kComputerHint));
  EXPECT_EQ(capability->find("computer", {}),
            "The Computer (use the apps on this computer) is off. acquire_capability with need \"computer\" asks the "
            "person to turn it on.");

  // The second argument is the person's answer. A refusal must leave no trace: no adapters, no
  // call to the back end, and the Computer still off.
  auto declined = capability->acquire("computer", false, {});
  EXPECT_FALSE(declined.acquired);
  EXPECT_EQ(declined.text, "The person did not turn on the Computer. Do what you can without it and say what is missing.");
  EXPECT_TRUE(declined.adapters.empty());
  EXPECT_EQ(back_end->count("list_apps"), 0u);
  EXPECT_FALSE(state->on());

  auto allowed = capability->acquire("computer", true, {});
  EXPECT_TRUE(allowed.acquired);
  EXPECT_EQ(allowed.text, "The Computer is on. Its tools are ready to call: computer.*.");
  ASSERT_EQ(allowed.adapters.size(), 1u);
  // The adapter handed back belongs to an owner, so its 14 actions are listed only because
  // acquiring has turned the Computer on.
  EXPECT_EQ(allowed.adapters[0]->descriptors().size(), 14u);
  EXPECT_TRUE(state->on());
  // With the Computer on there is nothing left to connect, so the note disappears and find() names
  // the tools.
  EXPECT_FALSE(capability->connectable_note().has_value());
  EXPECT_EQ(capability->find("computer", {}), "The Computer is on: its tools are computer.*");
  // Already on: whatever the answer.
  EXPECT_TRUE(capability->acquire("computer", false, {}).acquired);

  // These settings have a back end but no settings path, and then no capability is offered at all.
  ComputerSettings no_file;
  no_file.back_end = back_end;
  EXPECT_EQ(ComputerProvider(ComputerState::make(std::move(no_file))).capability_for("session:1"), nullptr);
}

TEST(Capability, WantedWords) {
  // Words are matched whole and in any case, and punctuation ends a word. So "computer.look"
  // counts and "computers" does not, and the "app" inside "happy" is passed over.
  const std::pair<const char*, bool> cases[] = {
      {"open the Notes app", true}, {"use my APPS", true},       {"computer.look", true},  {"computers", false},
      {"a happy path", false},      {"screen-reader", true},     {"applications!", true},  {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(computer_capability_wanted(text), expected) << text;
  EXPECT_EQ(computer_capability_prompt(true), std::nullopt);
}

}  // namespace
}  // namespace qiv::computer
