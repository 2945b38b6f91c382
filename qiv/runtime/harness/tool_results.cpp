/*
 * Runs a batch of planned calls and then walks the results by index, which gives call order. Each
 * result passes through the same stages: marks and tallies in the shared ToolBookkeeping, a stored
 * evidence card, an event, and a tool message at the end of the conversation. The order matters,
 * because the card supplies the message text, the text supplies the token estimate, and the event
 * carries that estimate. Errors return at once and keep whatever earlier results already added to
 * the books and the conversation.
 */
#include "qiv/runtime/harness/tool_results.hpp"

#include <algorithm>
#include <utility>

#include "qiv/core/log.hpp"
#include "qiv/core/scrub.hpp"
#include "qiv/core/text.hpp"
#include "qiv/runtime/harness/harness_log.hpp"
#include "qiv/runtime/harness/words.hpp"
#include "qiv/runtime/limits.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::runtime::harness {
namespace {

// Moves a mark up and never down: an unset mark takes the value, while a mark of 7 given 4 stays
// 7.
void raise(std::optional<std::uint32_t>& mark, std::uint32_t value) {
  mark = mark ? std::max(*mark, value) : value;
}

// The files a call produced, and the earlier contents it kept of files it
// changed, from its artifacts' meta. An artifact that cannot be read is
// passed over.
void produced_files(store::Store& store, std::string_view project, const Invocation& inv,
                    std::vector<std::string>& files, std::vector<FileBefore>& before) {
  for (const auto& id : inv.produced) {
    auto artifact = store::store_artifact_get(store, project, id);
    if (!artifact || !*artifact) continue;
    const Json& meta = (*artifact)->meta;
    if (!meta.is_object()) continue;
    auto path = meta.find("path");
    if (path == meta.end() || !path->is_string()) continue;
    // Only a `before` that is the boolean true marks kept earlier contents, and these carry the
    // artifact's id so they can be found again. A missing, false or non-boolean `before` makes the
    // path an ordinary produced file.
    auto was = meta.find("before");
    if (was != meta.end() && was->is_boolean() && was->get<bool>()) {
      before.push_back(FileBefore{path->get<std::string>(), (*artifact)->id});
    } else {
      files.push_back(path->get<std::string>());
    }
  }
}

}  // namespace

void books_note_undone(ToolBookkeeping& books, std::string key, std::string_view action, std::string_view what) {
  std::string why = "`" + std::string(action) + "` " + std::string(what);
  books.undone.emplace_back(std::move(key), UndoneCall{std::move(why)});
}

std::vector<UndoneCall> books_undone_calls(const ToolBookkeeping& books) {
  std::vector<UndoneCall> out;
  out.reserve(books.undone.size());
  for (const auto& [key, call] : books.undone) out.push_back(call);
  return out;
}

std::optional<std::int64_t> invocation_duration_ms(const Invocation& invocation) {
  if (!invocation.finished_at) return std::nullopt;
  // Integer division drops the rest: 1,999,999 nanoseconds give 1 millisecond.
  return (invocation.finished_at->unix_nanos() - invocation.created_at.unix_nanos()) / 1'000'000;
}

std::expected<ToolRunEnd, RuntimeError> run_planned_calls(const ToolRunContext& cx, std::vector<PlannedCall>& calls,
                                                          Metrics& metrics, ToolBookkeeping& books,
                                                          std::vector<ChatMessage>& conversation,
                                                          std::stop_token stop) {
  std::vector<PlannedCall> batch = std::move(calls);
  // Makes the caller's vector empty by an explicit step rather than relying on its moved-from
  // state.
  calls.clear();
  BatchOutcome ran = run_planned_batch(*cx.engine, cx.project, batch, cx.signals, stop);
  if (auto* failed = std::get_if<RuntimeError>(&ran)) return std::unexpected(std::move(*failed));
  // A stopped batch presents nothing, but its calls stay the turn's: an
  // outside effect one of them left unconfirmed is still what the stopped
  // turn answers with.
  if (auto* cancelled = std::get_if<RunsCancelled>(&ran)) {
    books.invocation_ids.insert(books.invocation_ids.end(), cancelled->invocations.begin(),
                                cancelled->invocations.end());
    return ToolRunEnd::cancelled;
  }
  auto& results = std::get<std::vector<RunResult>>(ran);

  const DistillConfig defaults;
  const DistillConfig& distill = cx.distill ? *cx.distill : defaults;
  store::Store& store = *cx.engine->store();
  const bool accepts_pictures = cx.strong_client && cx.strong_client->accepts_pictures();

  // Bounded by the shorter vector, so neither is indexed past its end.
  const std::size_t count = std::min(batch.size(), results.size());
  for (std::size_t i = 0; i < count; ++i) {
    const PlannedCall& planned = batch[i];
    if (!results[i]) return std::unexpected(std::move(results[i]).error());
    const Invocation& inv = *results[i];
    const bool ok = inv.status == InvocationStatus::ok;

    // A change that failed moves this time too; one still waiting for approval does not.
    if (planned.risk == RiskTier::mutate && inv.status != InvocationStatus::pending_approval) {
      books.last_change_at = Timestamp::now();
    }
    ++metrics.tool_calls;
    // Success takes back the call's undone entries and its failure tally. A change that worked
    // goes further and drops the tallies of all calls, so {a: 2, b: 1} becomes empty even if
    // neither key is its own.
    if (ok) {
      std::erase_if(books.undone, [&](const auto& undone) { return undone.first == planned.key; });
      books.failures_by_digest.erase(planned.key);
      if (planned.risk == RiskTier::mutate) books.failures_by_digest.clear();
      if (planned.counts_as_check) raise(books.last_observation, planned.seq);
      if (planned.counts_as_change) {
        raise(books.last_checkable_change, planned.seq);
        ++books.checkable_changes;
      }
    } else if (planned.risk != RiskTier::mutate) {
      ++books.failures_by_digest[planned.key];
    }

    const EvidenceCard card = distill_evidence_card(inv, distill);
    // If the store cannot keep the card, the tallies and metrics.tool_calls already include this
    // call, but its invocation id, event and message are not added.
    if (auto stored = store_put_evidence_card(store, cx.project, card); !stored) {
      return std::unexpected(RuntimeError::from_store(stored.error()));
    }
    ++metrics.cards_created;
    if (!ok && planned.retry) ++books.retry_failures;
    books.invocation_ids.push_back(inv.id);
    if (!ok) {
      // Scrubbed while still whole, because both the log line and the undone entry cut it
      // afterwards.
      const std::string error = scrub_secrets(inv.error.value_or(""));
      log::info(kHarnessLog, "tool call failed", {{"action", planned.call.name}, {"error", clip_chars(error, 160)}});
      // A call waiting for approval is also not ok, but it is not booked as undone; the log line
      // above is written for it all the same.
      if (inv.status == InvocationStatus::failed || inv.status == InvocationStatus::denied) {
        std::string what = inv.status == InvocationStatus::failed ? "failed" : "was denied";
        if (!error.empty()) what += ": " + clip_chars(error, kUndoneErrorChars);
        books_note_undone(books, planned.key, planned.call.name, what);
      }
    }

    std::string text = evidence_card_text(card);
    std::vector<CallPicture> pictures = cx.engine->take_pictures(inv.id);
    if (!pictures.empty() && !accepts_pictures) {
      pictures.clear();
      // Added before the token estimate below, so the sentence is counted as part of the context.
      text += kPictureNotSent;
    }
    const std::uint32_t raw_tokens = estimate_tokens(print_json(inv.output));
    std::vector<std::string> files;
    std::vector<FileBefore> before;
    produced_files(store, cx.project, inv, files, before);
    // Copies the paths into the books; this has to come before `files` is moved into the event.
    books.produced_files.insert(books.produced_files.end(), files.begin(), files.end());

    event::ToolResult result;
    result.id = planned.call.id;
    result.action = planned.call.name;
    result.ok = ok;
    result.summary = card.summary;
    result.invocation = inv.id;
    result.duration_ms = invocation_duration_ms(inv);
    result.error = inv.error;
    // The text's estimate, plus kPictureTokens for each picture still to be sent, plus a fixed 4.
    // With 1600 per picture, a text of 50 tokens and one picture give 1654. Pictures cleared above
    // add nothing.
    result.context_tokens = estimate_tokens(text) + kPictureTokens * static_cast<std::uint32_t>(pictures.size()) + 4;
    result.raw_tokens = raw_tokens;
    result.files = std::move(files);
    result.before = std::move(before);
    // Either the pointer or the sink it points to may be empty, so both are tested before the
    // call.
    if (cx.events && *cx.events) (*cx.events)(HarnessEvent{std::move(result)});

    // Once a short reply is set, later calls in the turn no longer ask the hooks, so the first one
    // stands.
    if (ok && cx.reply_hooks && !books.short_reply) {
      for (const ReplyHook& hook : *cx.reply_hooks) {
        books.short_reply = hook(planned.call.name, inv.output);
        if (books.short_reply) break;
      }
    }

    ChatMessage message = tool_result_message(planned.call, std::move(text));
    for (auto& picture : pictures) message.pictures.push_back({std::move(picture.media_type), std::move(picture.bytes)});
    conversation.push_back(std::move(message));
  }
  return ToolRunEnd::done;
}

}  // namespace qiv::runtime::harness
