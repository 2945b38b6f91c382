#include "qiv/runtime/harness/turn_handlers.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"

namespace qiv::runtime::harness {
namespace {

// A render's answer whose list goes by a name of its own.
struct ListedNotes {
  std::string text;
  std::vector<std::string> notes;
};

TEST(TurnHandlerOf, AnswersWithTheRendersTextAndNamedListOrNothing) {
  // The label lives only in the render's capture once the caller lets go.
  auto label = std::make_shared<const std::string>("notes: ");
  const auto handler = turn_handler_of(
      [label](std::string_view action, const Json& output) -> std::optional<ListedNotes> {
        if (action != "notes.read") return std::nullopt;
        return ListedNotes{*label + output.value("text", std::string()), output.value("ids", std::vector<std::string>{})};
      },
      &ListedNotes::notes);
  label.reset();

  struct Case {
    std::string_view action;
    const char* output;
    std::optional<Summary> summary;
  };
  const Case cases[] = {
      {"notes.read", R"({"text":"two","ids":["n1","n2"]})", Summary{"notes: two", {"n1", "n2"}}},
      {"notes.read", R"({"text":"none named"})", Summary{"notes: none named", {}}},
      {"files.read", R"({"text":"two","ids":["n1"]})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handler->present(c.action, Json::parse(c.output)), c.summary) << c.action << " " << c.output;
  }
}

}  // namespace
}  // namespace qiv::runtime::harness
