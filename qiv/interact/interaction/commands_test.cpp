#include "qiv/interact/interaction/commands.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "qiv/core/text.hpp"
#include "qiv/interact/commands/builtin.hpp"
#include "qiv/interact/interaction/command_table.hpp"

namespace qiv::interact {
namespace {

std::vector<std::string> names(const std::vector<SharedCommand>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back(c->name());
  return out;
}

TEST(BuiltinCommands, ListsInTableOrder) {
  EXPECT_EQ(names(builtin_session_commands()),
            (std::vector<std::string>{"help", "memory", "new", "resume", "sessions", "history", "rename", "project",
                                      "folder", "model", "context", "usage", "tools", "connect", "disconnect", "grants",
                                      "processes", "plugin", "skills", "trace", "state", "status", "compact", "clear",
                                      "config", "debug", "exit"}));
  EXPECT_EQ(names(builtin_orchestration_commands()),
            (std::vector<std::string>{"agents", "waiting", "agent", "task", "schedules", "board"}));
  for (const auto& c : builtin_orchestration_commands()) EXPECT_TRUE(c->aliases().empty()) << c->name();
  for (const auto& c : builtin_session_commands()) EXPECT_EQ(c->group(), "Session");
}

TEST(BuiltinCommands, DescriptionsAndTheirJson) {
  const auto session = builtin_session_commands();
  EXPECT_EQ(print_json(rec::write_value(command_description(*session[0]))),
            R"({"name":"help","summary":"Show commands and keys","usage":"","aliases":["?"],"group":"Session"})");
  const auto exit = command_description(*session[26]);
  EXPECT_EQ(exit.summary, "Leave (the session is saved; resume with --resume)");
  EXPECT_EQ(exit.aliases, std::vector<std::string>{"quit"});
  const auto connect = command_description(*session[13]);
  EXPECT_EQ(connect.usage, "[capability]");
  EXPECT_EQ(connect.summary, "What QIV can use (Web, Mail, Calendar, \u2026); connect one with /connect <name>");
  const auto waiting = command_description(*builtin_orchestration_commands()[1]);
  EXPECT_EQ(waiting.usage, "[<n> [once|session|always|deny] | clear]");
}

class Configured final : public ChatCommand {
 public:
  std::string name() const override { return "status"; }
  std::string summary() const override { return "Our own status"; }
  std::expected<Reply, std::string> run(Interaction&, std::string_view, std::stop_token) const override {
    return Reply{};
  }
};

TEST(BuiltinCommands, AliasesFindTheirCommandAndTheFirstNameWins) {
  std::vector<SharedCommand> list{std::make_shared<Configured>()};
  for (auto& c : builtin_session_commands()) list.push_back(c);
  const auto described = command_descriptions(list);
  ASSERT_EQ(described.size(), 27u);
  EXPECT_EQ(described[0].summary, "Our own status");
  EXPECT_EQ(find_command(list, "status")->summary(), "Our own status");
  EXPECT_EQ(find_command(list, "chats"), find_command(list, "sessions"));
  EXPECT_EQ(find_command(list, "quit"), find_command(list, "exit"));
  EXPECT_EQ(find_command(list, "?")->name(), "help");
  EXPECT_EQ(find_command(list, "waiting"), nullptr);
  EXPECT_EQ(find_command(list, "Help"), nullptr);
}

TEST(ReportBuilder, GroupsConsecutiveFieldsAndActions) {
  Report report;
  report.add_field("a", "1");
  report.add_field("b", 2);
  report.add_field("c", std::string("3"), Tone::muted);
  report.add_text("between");
  report.add_field("d", "4");
  report.add_action("Go", "/go");
  report.add_action("Stop", "/stop");
  ASSERT_EQ(report.blocks.size(), 4u);
  EXPECT_EQ(std::get<block::Fields>(report.blocks[0]).fields.size(), 3u);
  EXPECT_EQ(std::get<block::Fields>(report.blocks[2]).fields.size(), 1u);
  EXPECT_EQ(std::get<block::Actions>(report.blocks[3]).actions.size(), 2u);
  EXPECT_EQ(print_json(rec::write_value(report)),
            R"({"blocks":[{"type":"fields","fields":[{"label":"a","value":"1"},{"label":"b","value":"2"},)"
            R"({"label":"c","value":"3","tone":"muted"}]},{"type":"text","text":"between"},)"
            R"({"type":"fields","fields":[{"label":"d","value":"4"}]},)"
            R"({"type":"actions","actions":[{"label":"Go","command":"/go"},{"label":"Stop","command":"/stop"}]}]})");
}

TEST(ReportBuilder, JsonFormsOfEveryBlockAndEffect) {
  Report report;
  report.title = "T";
  report.add_heading("H");
  report.add_text("careful", Tone::warning);
  report.add_code("a\nb");
  report.add_meter("of the budget", 3, 10);
  report.add_table({{"", Align::left}, {"n", Align::right}},
                   {Row{{{"x"}, {"1", Tone::muted}}, Tone::normal, "/show 1"}, Row{{{"y"}, {"2"}}, Tone::error, {}}});
  report.set_data("first", Json(1));
  report.set_data("usage", Json{{"turns", 3}});
  EXPECT_EQ(print_json(rec::write_value(Reply{report, Effect{effect::Open{"s-1"}}})),
            R"({"report":{"title":"T","blocks":[{"type":"heading","text":"H"},)"
            R"({"type":"text","text":"careful","tone":"warning"},{"type":"code","text":"a\nb"},)"
            R"({"type":"meter","label":"of the budget","used":3,"total":10},)"
            R"({"type":"table","columns":[{"title":"","align":"left"},{"title":"n","align":"right"}],)"
            R"("rows":[{"cells":[{"text":"x"},{"text":"1","tone":"muted"}],"command":"/show 1"},)"
            R"({"cells":[{"text":"y"},{"text":"2"}],"tone":"error"}]}],)"
            R"("data":{"view":"usage","value":{"turns":3}}},"effect":{"type":"open","text":"s-1"}})");
  EXPECT_EQ(print_json(rec::write_value(Reply{})), R"({"report":{"blocks":[]}})");
  EXPECT_EQ(print_json(rec::write_value(Effect{effect::ClearView{}})), R"({"type":"clear_view"})");
  EXPECT_EQ(print_json(rec::write_value(Effect{effect::Exit{}})), R"({"type":"exit"})");
  EXPECT_EQ(print_json(rec::write_value(Effect{effect::Submit{"hi"}})), R"({"type":"submit","text":"hi"})");
}

TEST(ReportBuilder, DataThatCannotBeWrittenIsNull) {
  Report report;
  report.set_data("bad", std::numeric_limits<double>::quiet_NaN());  // only finite numbers are written
  ASSERT_TRUE(report.data);
  EXPECT_TRUE(report.data->value.is_null());
}

TEST(ReportBuilder, ClipText) {
  EXPECT_EQ(clip_line("  ab   cd  ", 10), "ab cd");
  EXPECT_EQ(clip_line("abcdefghijkl", 10), "abcdefghi\u2026");
  EXPECT_EQ(clip_line("abcdefghij", 10), "abcdefghij");
}

}  // namespace
}  // namespace qiv::interact
