// The tool families of an agent's turn, restricted by its tool patterns.
#include "qiv/orchestrate/execution/turn_tools.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/runtime/engine/engine_test_support.hpp"

namespace qiv::orchestrate {
namespace {

using testing::tool_family;

// "name: action, action" for each family offered.
std::vector<std::string> offered(const AdapterList& adapters) {
  std::vector<std::string> out;
  for (const auto& a : adapters) {
    std::string line = a->namespace_name() + ":";
    for (const auto& d : a->descriptors()) line += " " + d.name;
    out.push_back(line);
  }
  return out;
}

TEST(TurnTools, PatternsKeepWholeFamiliesRestrictOrLeaveThemOut) {
  const AdapterList families{tool_family("files", {"files.read", "files.write"}),
                             tool_family("agents", {"agents.delegate"}), tool_family("filesx", {"filesx.read"}),
                             tool_family("notes", {"notes"})};
  struct Case {
    std::vector<std::string> patterns;
    bool automation_step;
    std::vector<std::string> offered;
  };
  const Case cases[] = {
      {{"files.*"}, false, {"files: files.read files.write"}},
      // An action named as its family alone is of that family.
      {{"notes.*"}, false, {"notes: notes"}},
      {{"files.read"}, false, {"files: files.read"}},
      {{"file.*"}, false, {}},
      {{"files"}, false, {}},  // a bare family name is no pattern of its actions
      {{"notes"}, false, {"notes: notes"}},
      {{" * "}, false,
       {"files: files.read files.write", "agents: agents.delegate", "filesx: filesx.read", "notes: notes"}},
      {{"agents.*"}, true, {}},
      {{"*"}, true, {"files: files.read files.write", "filesx: filesx.read", "notes: notes"}},
      {{}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.patterns));
    EXPECT_EQ(offered(adapters_matching_tool_patterns(families, c.patterns, c.automation_step)), c.offered);
  }
  // A whole family is passed on as it is.
  const std::vector<std::string> all{"files.*"};
  EXPECT_EQ(adapters_matching_tool_patterns(families, all, false)[0], families[0]);
}

TEST(TurnTools, ARestrictedFamilyRefusesWhatItHides) {
  const AdapterList families{tool_family("files", {"files.read", "files.write"})};
  const std::vector<std::string> read{"files.read"};
  auto kept = adapters_matching_tool_patterns(families, read, false);
  ASSERT_EQ(kept.size(), 1u);
  auto refused = kept[0]->call("files.write", Json::object(), runtime::CallContext{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "unknown action: files.write");
  EXPECT_EQ(kept[0]->summary(), std::nullopt);

  const std::vector<std::string> exact{"files.write", "files"};
  EXPECT_EQ(offered(adapters_limited_to_actions(families, exact)), std::vector<std::string>{"files: files.write"});
}

}  // namespace
}  // namespace qiv::orchestrate
