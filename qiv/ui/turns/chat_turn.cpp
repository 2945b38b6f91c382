#include "qiv/ui/turns/chat_turn.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <utility>

#include "qiv/core/log.hpp"
#include "qiv/core/scrub.hpp"
#include "qiv/orchestrate/general/general_slots.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/page_events.hpp"
#include "qiv/ui/turns/host_conversation_work.hpp"
#include "qiv/ui/views/activity.hpp"
#include "qiv/ui/turns/approvals.hpp"
#include "qiv/ui/turns/completion.hpp"
#include "qiv/ui/host/turn_services.hpp"
#include "qiv/ui/turns/turn_helpers.hpp"

namespace qiv::ui {

namespace {

namespace ev = runtime::event;

constexpr std::string_view kLog = "qiv_ui::chat_turn";
constexpr std::chrono::milliseconds kFirstRetry{250};
constexpr std::chrono::milliseconds kLastRetry{5000};

// Messages the turn did not take in, as the page is shown them: scrubbed,
// as the store keeps what the person wrote.
std::vector<std::string> scrubbed_texts(std::vector<std::string> texts) {
  for (std::string& text : texts) text = scrub_secrets(text);
  return texts;
}

// A wait of the turn ended because the host is closing.
struct TurnStopped {};

struct TurnArgs {
  std::shared_ptr<Host> host;
  std::shared_ptr<ChatHandle> chat;
  TurnInput input;
  std::shared_ptr<interact::TurnControl> control;
  std::shared_ptr<std::atomic<bool>> finished;
};

// What the turn's event sink does with each harness event, in order.
class TurnEvents {
 public:
  TurnEvents(TurnArgs& args, ChatSession& session, std::string session_id)
      : args_(args),
        session_(session),
        session_id_(std::move(session_id)),
        project_id_(session.record().project),
        services_(turn_services_of(*args.host)) {}

  void operator()(const runtime::HarnessEvent& event) {
    if (const auto* steered = std::get_if<ev::Steered>(&event)) keep(steered->text);
    if (const auto* context = std::get_if<ev::Context>(&event)) {
      if (context->report.role != "plan" && context->report.role != "critic")
        session_.set_last_request(context->report);
    }
    // The page is shown the streamed text as the store keeps it: scrubbed,
    // with a key cut across pieces held back until it can be replaced whole.
    if (const auto* delta = std::get_if<ev::TextDelta>(&event)) {
      publish_text(text_.feed(delta->text));
      return;
    }
    flush();
    const auto activity = activity_for_event(services_.labels, ArtifactNames{}, event);
    args_.host->publish_event(page_event(TurnEventItem{.event = runtime::harness_event_write(event),
                                                       .activity = activity ? rec::write_value(*activity) : Json(),
                                                       .session = session_id_}));
  }

  // The streamed text still held back, before anything else is shown.
  void flush() { publish_text(text_.finish()); }

 private:
  void publish_text(std::string text) {
    if (!text.empty()) args_.host->publish_event(page_event(TurnText{.text = std::move(text), .session = session_id_}));
  }

  void keep(const std::string& text) {
    auto kept = keep_steered_text(args_.host->store(), project_id_, session_id_, session_.current_turn_index(), text);
    if (!kept) {
      log::warn(kLog, "could not keep a message sent while the turn ran: " + kept.error().message());
    } else if (*kept) {
      session_.keep_steered(text);
    }
  }

  TurnArgs& args_;
  ChatSession& session_;
  std::string session_id_;
  std::string project_id_;
  const ChatTurnServices& services_;
  StreamScrubber text_;
};

// Finishes the turn's pending changes, trying again until they finish.
void finish_pending(TurnArgs& a, const std::string& session, const Clock& clock, std::stop_token stop) {
  std::chrono::milliseconds delay = kFirstRetry;
  for (bool first = true;; first = false) {
    auto finished = a.control->cancel->finish();
    if (finished) return;
    log::error(kLog, "could not finish the turn's pending changes", {{"error", finished.error().full_text()}});
    if (first) {
      a.host->publish_event(
          page_event(TurnCleanup{.session = session, .message = "Could not finish this turn. Retrying."}));
    }
    if (!clock.sleep_for(delay, stop)) throw TurnStopped{};
    delay = std::min(delay * 2, kLastRetry);
  }
}

void run_chat_turn(TurnArgs& a, std::stop_token stop) {
  Host& host = *a.host;
  const ChatTurnServices& services = turn_services_of(host);
  const std::string session = a.chat->session_id();
  // The page is shown what the person wrote as the store keeps it.
  host.publish_event(page_event(TurnStarted{.input = scrub_secrets(a.input.text), .session = session}));
  host.publish_working();

  ChatTurnOutcome outcome;
  {
    auto lock = a.chat->lock_session(stop);
    if (!lock) throw TurnStopped{};
    ChatSession& chat_session = lock->session();
    // The page tells a focus when it changes, not before every turn: the
    // chat keeps the latest until the page clears it.
    keep_turn_focus(chat_session, *a.chat->page_focus().lock());
    TurnEvents sink(a, chat_session, session);
    outcome = chat_session.run_turn(a.input, services.prompts, *a.control, std::ref(sink));
    sink.flush();
    // The sender waits for this before the turn takes the send lock below.
    a.control->stored->set(std::nullopt);
    a.chat->refresh_view(lock->session());
  }

  const bool ok = outcome.result.has_value();
  const bool cancelled = ok && outcome.result->cancelled;
  // What the page is shown of the turn is scrubbed as what the store keeps.
  const std::optional<std::string> error = failure_text_of_outcome(outcome).transform(scrub_secrets);
  const std::optional<OutOfCredit> credit = out_of_credit_of_outcome(outcome, services.endpoint_label);
  const std::string answer = scrub_secrets(ok ? outcome.result->text
                                           : outcome.result.error().kind == TurnErrorKind::ResultNotStored
                                               ? outcome.result.error().answer
                                               : std::string());
  const std::uint64_t step = ok ? outcome.result->steps : 0;

  finish_pending(a, session, *services.clock, stop);

  bool current = false;
  {
    auto chat_lock = host.send_lock().acquire(stop);
    if (!chat_lock) throw TurnStopped{};
    current = host.is_current_chat(*a.chat);
    if (current) {
      auto lock = a.chat->lock_session(stop);
      if (!lock) throw TurnStopped{};
      host.refresh_chat_view(*a.chat, lock->session());
    }
    // The chat's questions go before its slot empties, so a turn begun
    // right after keeps its own.
    close_chat_approvals(host, session);
    a.chat->end_turn(a.finished);
    if (!current) host.forget_background_chat(*a.chat);
  }
  // A remark steered after the turn's last look at its queue, while it
  // still held the slot, goes back to its sender with the rest.
  for (auto& message : a.control->steer->take()) outcome.undelivered.push_back(std::move(message.text));

  if (!cancelled) {
    if (auto noted = record_completion(host.store(), *services.clock, host.native_push_relay().get(), session,
                                       outcome.index, ok);
        !noted) {
      log::warn(kLog, "could not retain native completion notification", {{"error", noted.error().full_text()}});
    }
    if (services.wake_push) services.wake_push(a.host);
  }

  Json summary = current ? chat_resource_scope(host) : Json();
  TurnFinished finished{.session = session,
                        .ok = ok,
                        .cancelled = cancelled,
                        .error = error,
                        .out_of_credit = credit ? rec::write_value(*credit) : Json(),
                        .answer = answer,
                        .step = step,
                        .footer = outcome.footer,
                        .index = outcome.index ? Json(*outcome.index) : Json(),
                        .resume = error.has_value() && outcome.index.has_value(),
                        .elapsed_ms = outcome.elapsed_ms,
                        .undelivered = scrubbed_texts(std::move(outcome.undelivered)),
                        .summary = summary.is_object() && !summary.empty() ? std::move(summary) : Json()};

  a.finished->store(true);
  host.publish_event(page_event(finished));
  host.publish_working();
}

// Runs the turn and finishes it when it dies: its pending changes once, and
// the one final event the page waits for.
void supervise_chat_turn(TurnArgs& a, std::stop_token stop) {
  // A closing host stops the turn's own work as a stop of the turn.
  std::stop_callback stop_turn(stop, [control = a.control] { control->cancel->cancel(); });
  std::string why;
  try {
    run_chat_turn(a, stop);
    return;
  } catch (const TurnStopped&) {
    why = "the program is closing";
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "an unknown failure";
  }
  log::error(kLog, "a chat turn crashed", {{"error", why}});
  a.control->stored->set(std::nullopt);
  if (a.finished->exchange(true)) return;

  Host& host = *a.host;
  const std::string session = a.chat->session_id();
  // Only while the slot still holds this turn are the chat's questions its
  // own: a turn that died after giving up the slot may have a successor.
  const auto slot = a.chat->running_turn();
  if (slot && slot->finished == a.finished) close_chat_approvals(host, session);
  a.chat->end_turn(a.finished);
  if (auto done = a.control->cancel->finish(); !done) {
    log::error(kLog, "could not finish the crashed turn's pending changes", {{"error", done.error().full_text()}});
  }
  if (!host.is_current_chat(*a.chat)) host.forget_background_chat(*a.chat);

  std::vector<std::string> undelivered;
  for (auto& message : a.control->steer->take()) undelivered.push_back(std::move(message.text));
  // What a dead turn cannot know is left out of its final event.
  TurnFinished died;
  died.session = session;
  died.error = "The turn stopped unexpectedly: " + scrub_secrets(why);
  died.undelivered = scrubbed_texts(std::move(undelivered));
  host.publish_event(page_event(died));
  host.publish_working();
}

}  // namespace

std::expected<std::shared_ptr<interact::TurnControl>, UiError> begin_chat_turn(const std::shared_ptr<Host>& host,
                                                                               const std::shared_ptr<ChatHandle>& chat,
                                                                               TurnInput input) {
  const ChatTurnServices& services = turn_services_of(*host);
  {
    // A General conversation's work must be able to take this message now;
    // checked with no short lock held.
    const ChatView view = chat->view();
    if (view.orchestrator) {
      // The work the conversation carries must read back as its own (its
      // project's, its item's) before the conversation takes a message.
      if (auto work = host_conversation_work(*host, view.session); !work) return std::unexpected(std::move(work).error());
      if (auto taken = orchestrate::check_general_conversation(*view.orchestrator, view.session, input.text); !taken) {
        return std::unexpected(ui_error_message(std::move(taken).error()));
      }
    }
  }

  auto control = interact::TurnControl::make(services.clock);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  if (!chat->try_start_turn(RunningTurn{input.text, control->steer, control->cancel, control, finished})) {
    return std::unexpected(ui_refusal(std::string(kAlreadyWorking)));
  }
  TurnArgs args{host, chat, std::move(input), control, finished};
  const bool started = host->spawn_task("qiv-chat-turn", [args = std::move(args)](std::stop_token stop) mutable {
    supervise_chat_turn(args, std::move(stop));
  });
  if (!started) {
    chat->end_turn(finished);
    return std::unexpected(ui_refusal("the host is closing"));
  }
  return control;
}

std::expected<void, UiError> chat_turn_from_text(const std::shared_ptr<Host>& host,
                                                 const std::shared_ptr<ChatHandle>& chat, std::string input) {
  auto begun = begin_chat_turn(host, chat, TurnInput{std::move(input), {}});
  if (!begun) return std::unexpected(std::move(begun).error());
  return {};
}

std::expected<void, UiError> begin_chat_turn_text(const std::shared_ptr<Host>& host, std::string input) {
  return chat_turn_from_text(host, host->chats().current(), std::move(input));
}

}  // namespace qiv::ui
