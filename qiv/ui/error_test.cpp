/*
 * Checks the error mapping by table: each row builds a UiError from a lower error and states the
 * kind and the whole text it must show. The tables go through orchestrator, store, connection,
 * record, runtime, interaction and link errors; further tests cover stream output and the
 * conversion into CallResult. The text compared is full_text(), so rows built with because() also
 * pin the order of message and cause and the ": " between them. Changing a mapping or a displayed
 * sentence means changing its row here.
 */
#include "qiv/ui/error.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "qiv/core/records/runtime_error.hpp"
#include "qiv/runtime/cancel_scope.hpp"
#include "qiv/ui/host/call_result.hpp"

namespace qiv::ui {
namespace {

using orchestrate::OrchError;
using orchestrate::OrchErrorKind;

TEST(UiError, LowerErrorsArriveByTheirKindWithTheirTextAndCauses) {
  // The conversions run while the table is being initialised; the loop below only compares the
  // results.
  const struct {
    UiError error;
    UiErrorKind kind;
    std::string shown;
  } cases[] = {
      {ui_error(orchestrate::unknown_task_error("t-9")), UiErrorKind::NotFound, "no task `t-9`"},
      {ui_error(orchestrate::unknown_agent_error("ada")), UiErrorKind::NotFound, "no agent named `ada`"},
      {ui_error(orchestrate::unknown_project_error("p-1", "project no longer exists")), UiErrorKind::NotFound,
       "project no longer exists"},
      {ui_error(orchestrate::orch_refusal("the agent is paused")), UiErrorKind::Refused, "the agent is paused"},
      {ui_error(OrchError(OrchErrorKind::Terminated, "agent `ada` is terminated")), UiErrorKind::Refused,
       "agent `ada` is terminated"},
      {ui_error(orchestrate::orch_store_error(store::store_error(store::StoreErrorKind::ProjectBusy))),
       UiErrorKind::Store, "project storage is busy; try again"},
      {ui_error(orchestrate::orch_json_error("missing key `id`")), UiErrorKind::Orchestrator, "missing key `id`"},
      {ui_error(OrchError(OrchErrorKind::Runtime, "the turn failed").because("io: disk full")),
       UiErrorKind::Orchestrator, "the turn failed: io: disk full"},
      {ui_error(store::sqlite_error("no such table")), UiErrorKind::Store, "sqlite: no such table"},
      {ui_error(store::StoreError(store::StoreErrorKind::Core, "bad record").because("line 3")), UiErrorKind::Store,
       "bad record: line 3"},
      {ui_error(connect::connect_error(connect::ConnectErrorKind::Cancelled, "the sign-in was cancelled")),
       UiErrorKind::Stopped, "the sign-in was cancelled"},
      {ui_error(connect::refused("that key is not yours")), UiErrorKind::Refused, "that key is not yours"},
      {ui_error(connect::connect_error(connect::ConnectErrorKind::NotSetUp, "no account is set up")),
       UiErrorKind::Refused, "no account is set up"},
      {ui_error(connect::unknown_capability("mail")), UiErrorKind::NotFound, "unknown capability `mail`"},
      {ui_error(connect::secrets_error("locked")), UiErrorKind::Connect, "secret store: locked"},
      {ui_error(connect::http_error("timed out")), UiErrorKind::Connect, "timed out"},
      {call_stopped(), UiErrorKind::Stopped, "the call was stopped"},
      {ui_refusal("which revision?"), UiErrorKind::Refused, "which revision?"},
      {ui_not_found("no schedule `s-1`"), UiErrorKind::NotFound, "no schedule `s-1`"},
      {ui_error_message(OrchError(OrchErrorKind::UnknownTask, "no task `t-3`").because("gone")), UiErrorKind::NotFound,
       "no task `t-3`"},
      {ui_error_message(store::StoreError(store::StoreErrorKind::Core, "bad record").because("line 3")),
       UiErrorKind::Store, "bad record"},
  };
  for (const auto& c : cases) {
    // The expected text doubles as the row's name in the failure output. EXPECT lets the loop go
    // on, so one wrong row does not hide the others.
    EXPECT_EQ(c.error.kind, c.kind) << c.shown;
    EXPECT_EQ(c.error.full_text(), c.shown);
  }
}

// A record that does not read is not a refusal of what the person asked; the
// runtime's and the interaction's errors keep the kind they came with.
TEST(UiError, RecordRuntimeAndInteractionErrorsArriveByTheirKindInTheirWords) {
  using interact::InteractError;
  using interact::InteractErrorKind;
  using runtime::LifecycleError;
  using runtime::LifecycleErrorKind;
  // The "store: ", "json: " and "io: " prefixes in the RuntimeError rows come from that error's
  // own message(), not from the ui layer. The last row takes its expected text from a second
  // io_error with an empty context instead of a literal, so it holds only if the top message is
  // the same whatever context was given and the causes are gone.
  const struct {
    UiError error;
    UiErrorKind kind;
    std::string shown;
  } cases[] = {
      {ui_error(rec::ReadError{"missing key `id`"}), UiErrorKind::Record, "missing key `id`"},
      {ui_error(rec::WriteError{"a number that is not finite"}), UiErrorKind::Record, "a number that is not finite"},
      {ui_error(JsonParseError{"unexpected end at line 1 column 2", 1, 2}), UiErrorKind::Record,
       "unexpected end at line 1 column 2"},
      {ui_error(LifecycleError(LifecycleErrorKind::Ended, "Turn lifecycle has ended")), UiErrorKind::Runtime,
       "Turn lifecycle has ended"},
      {ui_error(LifecycleError(LifecycleErrorKind::HookFailed, "the tools did not stop").because("busy")),
       UiErrorKind::Runtime, "the tools did not stop: busy"},
      {ui_error(interact::interact_refusal("the first chat is already open")), UiErrorKind::Refused,
       "the first chat is already open"},
      {ui_error(InteractError(InteractErrorKind::Orchestrator, "the orchestrator did not open").because("busy")),
       UiErrorKind::Orchestrator, "the orchestrator did not open: busy"},
      {ui_error(InteractError(InteractErrorKind::Runtime, "store: locked")), UiErrorKind::Runtime, "store: locked"},
      {ui_error(InteractError(InteractErrorKind::Store, "sqlite: no room")), UiErrorKind::Store, "sqlite: no room"},
      {ui_error(InteractError(InteractErrorKind::NotAnswering, "Studio is not answering")), UiErrorKind::NotAnswering,
       "Studio is not answering"},
      {ui_error(InteractError(InteractErrorKind::Model, "unknown provider `x`")), UiErrorKind::Runtime,
       "unknown provider `x`"},
      {ui_error(RuntimeError::not_allowed("the chat is busy")), UiErrorKind::Refused, "the chat is busy"},
      {ui_error(RuntimeError::stale_execution_mode()), UiErrorKind::Refused,
       "the execution mode changed in another window"},
      {ui_error(RuntimeError::project_not_found("p-2")), UiErrorKind::NotFound, "project not found: p-2"},
      {ui_error(RuntimeError::store("locked")), UiErrorKind::Store, "store: locked"},
      {ui_error(RuntimeError::json("missing key `id`")), UiErrorKind::Record, "json: missing key `id`"},
      {ui_error(RuntimeError::io("disk full")), UiErrorKind::Runtime, "io: disk full"},
      {ui_stopped("the restore was stopped"), UiErrorKind::Stopped, "the restore was stopped"},
      {ui_error_message(connect::io_error(28, "writing the key")), UiErrorKind::Connect,
       connect::io_error(28, "").message},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind, c.kind) << c.shown;
    EXPECT_EQ(c.error.full_text(), c.shown);
  }
  // A record error reaches the page through a call's answer the same way.
  const CallResult answer = std::unexpected(rec::ReadError{"missing key `id`"});
  // ASSERT stops the test here if the answer holds a value, since there would be no error for the
  // next line to read.
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, UiErrorKind::Record);
}

// A linked computer's failure: the link's words, and a kind that tells a
// computer not answering from one that refused.
TEST(UiError, LinkFailuresKeepTheirWordsUnderTheirKind) {
  using interact::LinkFailureKind;
  using interact::RuntimeClientError;
  // The three rows give two kinds: not_answering alone becomes NotAnswering, while older_version
  // and other both become Refused and can be told apart only by their words.
  const struct {
    UiError error;
    UiErrorKind kind;
    std::string shown;
  } cases[] = {
      {ui_link_error(RuntimeClientError(LinkFailureKind::not_answering, "Studio is not answering")),
       UiErrorKind::NotAnswering, "Studio is not answering"},
      {ui_link_error(RuntimeClientError(LinkFailureKind::older_version, "Studio runs an older version")),
       UiErrorKind::Refused, "Studio runs an older version"},
      {ui_link_error(RuntimeClientError(LinkFailureKind::other, "Studio is not linked here")), UiErrorKind::Refused,
       "Studio is not linked here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind, c.kind) << c.shown;
    EXPECT_EQ(c.error.full_text(), c.shown);
  }
}

// Pins the form used in logs: the kind's name and ": " come from the stream operator, and "no task
// `t-1`: gone" is the full text with its cause.
TEST(UiError, PrintsItsKindBesideTheShownText) {
  std::ostringstream out;
  out << ui_error(OrchError(OrchErrorKind::UnknownTask, "no task `t-1`").because("gone"));
  EXPECT_EQ(out.str(), "NotFound: no task `t-1`: gone");
}

// A bare sentence carries no kind, so CallResult makes it Refused; an orchestrator or store error
// goes through its own mapping, and a ready UiError such as call_stopped() keeps the kind it has.
// Handlers rely on this when they return std::unexpected with whichever of these they hold.
TEST(CallResult, SentencesAreRefusalsAndLowerErrorsKeepTheirKind) {
  // std::unexpected("which revision?") deduces const char*, a different type from the std::string
  // row before it, so both spellings are checked. The third row converts a whole
  // std::expected<Json, std::string> that holds an error.
  const struct {
    CallResult answer;
    UiErrorKind kind;
    std::string shown;
  } cases[] = {
      {std::unexpected(std::string("the agent is working")), UiErrorKind::Refused, "the agent is working"},
      {std::unexpected("which revision?"), UiErrorKind::Refused, "which revision?"},
      {std::expected<Json, std::string>(std::unexpected("no chat is open")), UiErrorKind::Refused,
       "no chat is open"},
      {std::unexpected(orchestrate::unknown_task_error("t-2")), UiErrorKind::NotFound, "no task `t-2`"},
      {std::unexpected(store::store_error(store::StoreErrorKind::RecordTooLarge)), UiErrorKind::Store,
       "record exceeds its read limit"},
      {std::unexpected(call_stopped()), UiErrorKind::Stopped, "the call was stopped"},
  };
  for (const auto& c : cases) {
    // Unlike the loops above, a row that holds a value ends the test at once, because error() is
    // read on the following lines.
    ASSERT_FALSE(c.answer) << c.shown;
    EXPECT_EQ(c.answer.error().kind, c.kind) << c.shown;
    EXPECT_EQ(c.answer.error().full_text(), c.shown);
  }
  // The success side of the same conversion: the Json value must come through unchanged.
  const CallResult plain = std::expected<Json, std::string>(Json{{"ok", 1}});
  ASSERT_TRUE(plain);
  // The parentheses around the Json are needed: the preprocessor does not treat braces as
  // grouping, so the comma inside them would split the macro's arguments.
  EXPECT_EQ(*plain, (Json{{"ok", 1}}));
}

}  // namespace
}  // namespace qiv::ui
