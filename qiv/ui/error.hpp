// The one error of the ui module: the host's calls, arms, resource operations
// and read-models (it sits under every folder of ui). Its message
// is the text the page and the wire show ({"ok": false, "error": <text>}),
// already in its displayed form; causes follow it, joined by ": ":
//
//   kind          carries                                    shown as
//   Refused       a sentence of this layer                   the sentence
//   NotFound      a sentence naming what the call asked for  the sentence
//   Stopped       the stop of the call or of what it waited  "the call was stopped",
//                 on                                         or the lower layer's sentence
//   Store         the store's error                          its text and causes
//   Orchestrator  the orchestrator's error                   its text and causes
//   Connect       a connection's or credential's error       its text and causes
//   NotAnswering  a linked computer that could not be        "{place} is not answering"
//                 reached or did not answer in time
//   Record        a stored or received record, or a JSON      the reader's or writer's text
//                 text, that does not read, or a value that
//                 does not write
//   Runtime       the agent runtime's error: a session, a     its text and causes
//                 turn's lifecycle, an interaction or model
//                 client that could not be opened
//
// The lower errors come in through ui_error(), which picks the kind from
// theirs: an unknown task or agent is NotFound, an orchestrator's refusal
// Refused, a cancelled connection Stopped; ui_error_message() takes the same
// kind with the lower message alone. A record that does not read is Record,
// never a refusal: the person asked for nothing that was refused. Make errors
// with the functions below, never by filling in a message, so the displayed
// forms stay one.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "qiv/connect/error.hpp"
#include "qiv/core/error.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/interact/interaction/error.hpp"
#include "qiv/interact/interaction/link_wording.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/store/error.hpp"

namespace qiv {
struct RuntimeError;
}

namespace qiv::runtime {
enum class LifecycleErrorKind;
}

namespace qiv::ui {

enum class UiErrorKind { Refused, NotFound, Stopped, Store, Orchestrator, Connect, NotAnswering, Record, Runtime };

using UiError = qiv::Error<UiErrorKind>;

// A call whose stop token fired while it waited.
inline constexpr std::string_view kCallStopped = "the call was stopped";

// The variant's name ("NotFound"), for logs and test output.
std::string_view ui_error_kind_name(UiErrorKind kind);

// Refused and NotFound: the sentence as given.
UiError ui_refusal(std::string sentence);
UiError ui_not_found(std::string sentence);
// Refused: what runs programs or opens things on this computer, or speaks
// as the person, is done only for the person's own page or window; any
// other caller (a saved token, a linked runtime) is told so:
// "<what> only from this computer's window or a signed-in page".
UiError ui_persons_own(std::string_view what);
// The `what` of the acts more than one door refuses so.
inline constexpr std::string_view kApprovalsAnswered = "approvals of chats started here are answered";
inline constexpr std::string_view kPluginsAdded = "plugins, which start programs here, are added";
inline constexpr std::string_view kPluginsRestarted = "plugins, which start programs here, are restarted";
inline constexpr std::string_view kSkillPackagesInstalled = "skill packages, which agents here may run, are installed";
// What another caller reads for the question of an agent task: most often
// a computer that linked this one otherwise than with a code made for
// another computer, which shows it under this computer's name.
inline constexpr std::string_view kTaskQuestionAnswered =
    "an agent task's question is answered only on the computer the task runs on, or from a computer that linked it "
    "with an \"Another computer\" code made there";
// "the call was stopped".
UiError call_stopped();
// Stopped, worded by what was stopped ("the restore was stopped").
UiError ui_stopped(std::string sentence);

// A lower module's error, of the kind its own kind maps to, with its text
// and causes unchanged.
UiError ui_error(orchestrate::OrchError error);
UiError ui_error(store::StoreError error);
UiError ui_error(connect::ConnectError error);
// Record: the reader's, writer's or parser's message.
UiError ui_error(rec::ReadError error);
UiError ui_error(rec::WriteError error);
UiError ui_error(JsonParseError error);
// Runtime: a turn's lifecycle that did not end cleanly.
UiError ui_error(qiv::Error<runtime::LifecycleErrorKind> error);
// A refusal of the interaction is Refused, an orchestrator's failure
// Orchestrator, a linked computer not answering NotAnswering, a store's
// failure Store, the runtime's or a model client's Runtime.
UiError ui_error(interact::InteractError error);
// The runtime's message(): a refusal is Refused, a missing project, artifact
// or action NotFound, a store failure Store, a record that does not read
// Record, the rest Runtime.
UiError ui_error(const RuntimeError& error);
// A failed call over a link, as the links word it for the person
// (Links::forward_call, held_chat_forward_call): NotAnswering for a computer
// not answering, any other Refused, the words unchanged.
UiError ui_link_error(interact::RuntimeClientError worded);
// The same, with the lower error's message alone, where the page was never
// shown its causes.
UiError ui_error_message(orchestrate::OrchError error);
UiError ui_error_message(store::StoreError error);
UiError ui_error_message(connect::ConnectError error);

// The kind's name and the shown text, for test output and log lines.
std::ostream& operator<<(std::ostream& out, const UiError& error);

}  // namespace qiv::ui
