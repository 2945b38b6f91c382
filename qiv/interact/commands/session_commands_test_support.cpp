/*
 * Opens a real interaction for each test and gives the tests short ways to feed it turns and run
 * commands on it. line and reply both look a word up in the engine's own command list and run it
 * there, so SetUp has to succeed first. line folds each outcome into a string to compare, while
 * reply returns JSON that fields can flatten.
 */
#include "qiv/interact/commands/session_commands_test_support.hpp"

#include "qiv/core/record.hpp"
#include "qiv/interact/commands/builtin.hpp"

namespace qiv::interact::testing {

void SessionCommandsTest::SetUp() {
  InteractionConfig c;
  c.name = "QIV";
  c.runtime = runtime_;
  c.builtins = builtin_commands();
  auto opened = Interaction::open(std::move(c), OpenOptions{}, route_);
  ASSERT_TRUE(opened) << opened.error().message;
  engine_ = std::move(opened->engine);
  // The message is noted before preview_error_ is looked at, so a preview that fails still shows
  // up in previewed_. The task figure is the message's length in bytes: "hello" reports 5.
  engine_->set_context_previewer([this](std::string_view message) -> std::expected<runtime::ContextReport, std::string> {
    previewed_.emplace_back(message);
    if (preview_error_) return std::unexpected(*preview_error_);
    runtime::ContextReport report;
    report.total = 1'530;
    report.budget = 12'000;
    report.task = static_cast<std::uint32_t>(message.size());
    return report;
  });
}

std::string SessionCommandsTest::line(std::string_view word, std::string_view args) {
  const SharedCommand command = find_command(engine_->commands(), word);
  if (!command) return "unknown";
  auto reply = command->run(*engine_, args, {});
  if (!reply) return "error " + reply.error();
  return print_json(rec::write_value(*reply));
}

// The word has to name a known command. A run that fails marks the test as failed but lets it go
// on with a null Json.
Json SessionCommandsTest::reply(std::string_view word, std::string_view args) {
  auto reply = find_command(engine_->commands(), word)->run(*engine_, args, {});
  EXPECT_TRUE(reply) << reply.error();
  return reply ? rec::write_value(*reply) : Json();
}

std::string SessionCommandsTest::fields(const Json& r) {
  std::string out;
  for (const Json& b : r["report"]["blocks"]) {
    if (b["type"] != "fields") continue;
    for (const Json& f : b["fields"]) out += f["label"].get<std::string>() + "=" + f["value"].get<std::string>() + "\n";
  }
  return out;
}

void SessionCommandsTest::add_turn(std::vector<Timed> events, bool live) {
  TurnRecord record;
  record.input = "look into it";
  for (auto& e : events) record.add(std::move(e));
  record.live = live;
  engine_->keep_turn(std::move(record));
}

Timed SessionCommandsTest::model_call(std::uint32_t prompt, std::uint32_t completion, bool measured,
                                      std::uint32_t cached) {
  model::Usage usage;
  usage.prompt_tokens = prompt;
  usage.completion_tokens = completion;
  usage.measured = measured;
  usage.cached_tokens = cached;
  runtime::event::ModelCall call;
  call.role = "strong";
  call.model = "mock:m";
  call.usage = usage;
  return {10, call};
}

}  // namespace qiv::interact::testing
