/*
 * Runs one model call on a lane and books the outcome. Both public asks go through lane_ask, where
 * a null sink means an unstreamed call; it follows the plan from plan_turn and works on copies of
 * the record. The state lock is held for two short updates, before and after the back end runs, so
 * other threads can read the lane meanwhile. make_room looks at the other lanes of the same group
 * before a new vendor session is opened.
 */
#include "qiv/model/lanes/lane_call.hpp"

#include <algorithm>
#include <limits>

#include "qiv/model/lanes/lane_open.hpp"

namespace qiv::model {

namespace {

std::vector<std::string> tool_names(Tools tools) {
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const ToolDef& tool : tools) names.push_back(tool.name);
  return names;
}

// A first opening or one after a failure is not a rotation.
bool counts_as_rotation(OpenReason reason) {
  return reason == OpenReason::context_full || reason == OpenReason::turn_limit ||
         reason == OpenReason::nothing_new;
}

// Context counts saturate rather than wrap: a wrapped count would let a full
// vendor session look nearly empty.
std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) {
  // Widened before adding: 4294967295 + 1 gives 4294967296 here and is cut to 4294967295, where a
  // 32-bit sum would give 0.
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

}  // namespace

ReplyResult ModelSession::ask(std::string_view system, Messages messages, Tools tools, std::stop_token stop) const {
  return lane_ask(system, messages, tools, nullptr, std::move(stop));
}

ReplyResult ModelSession::ask_streamed(std::string_view system, Messages messages, Tools tools, const TextSink& sink,
                                       std::stop_token stop) const {
  return lane_ask(system, messages, tools, &sink, std::move(stop));
}

// While reusing, the lane's own token limit can be the tighter one, so the smaller is reported; a
// window the back end does not know stays unknown.
std::optional<std::uint32_t> ModelSession::context_window() const {
  std::optional<std::uint32_t> window = backend_->context_window();
  if (settings_.reuse && window) return std::min(*window, settings_.max_context_tokens);
  return window;
}

ReplyResult ModelSession::lane_ask(std::string_view system, Messages messages, Tools tools, const TextSink* sink,
                                   std::stop_token stop) const {
  // Declared before the permit and the guard, so it is destroyed after them: the next call enters
  // once this one has let go of the lane.
  auto gate = turn_gate_.acquire(stop);
  if (!gate) return std::unexpected(cancelled_error());

  LanePlan plan = plan_turn(system, messages, tools);
  const LaneReuse* reuse = std::get_if<LaneReuse>(&plan);
  if (!reuse) make_room(stop);

  auto permit = group_->limiter->acquire(stop);
  if (!permit) return std::unexpected(cancelled_error());

  const std::uint32_t est_full = estimate_request_tokens(system, messages, tools);

  std::optional<std::string> vendor;
  std::string base_system;
  std::vector<ToolDef> base_tools;
  {
    auto state = state_.lock();
    // Set under the same lock that copies the vendor: from here on make_room in another lane finds
    // this one busy and leaves its session alone.
    state->busy = true;
    state->record.in_flight = true;
    save_locked(*state);
    vendor = state->record.vendor;
    base_system = state->record.base_system;
    base_tools = state->record.base_tools;
  }
  // Covers each exit before complete(), exceptions included; without it an early return would
  // leave the lane marked busy and in flight.
  TurnGuard guard(*this, vendor);
  const LaneBase base{base_system, base_tools};

  ReplyResult reply = ModelReply{};
  std::string opened_vendor;
  if (reuse) {
    const std::string_view id = vendor ? std::string_view(*vendor) : std::string_view();
    reply = sink ? backend_->resume_streamed(id, base, reuse->delta, *sink, stop)
                 : backend_->resume(id, base, reuse->delta, stop);
  } else {
    if (vendor && !settings_.keep_files) backend_->close_vendor_session(*vendor, stop);
    // The reuse setting is tested as well as the base, because the first opening stores a base
    // even with reuse off.
    OpenResult opened = settings_.reuse && !base.empty()
                            ? backend_->open_on_base(base, lane_delta(base, system, tools), messages,
                                                     sink ? *sink : TextSink{}, stop)
                        : sink ? backend_->open_streamed(system, tools, messages, *sink, stop)
                               : backend_->open(system, tools, messages, stop);
    if (opened) {
      opened_vendor = std::move(opened->vendor);
      reply = std::move(opened->reply);
    } else {
      reply = std::unexpected(std::move(opened).error());
    }
  }
  // Stopped while the back end ran: the call is abandoned and the guard
  // releases the lane on the way out.
  if (!reply && stop.stop_requested()) return std::unexpected(cancelled_error());
  guard.complete();

  SessionEventKind event;
  {
    auto state = state_.lock();
    LaneRecord& record = state->record;
    state->busy = false;
    record.in_flight = false;
    record.last_used_ms = now_ms();
    if (!reply) {
      // The base is kept, so the next call can reopen on it; the fields cleared here describe the
      // vendor session being given up.
      record.vendor.reset();
      record.reopen = OpenReason::after_failure;
      record.context_tokens = 0;
      record.turns = 0;
      record.seen.clear();
      back_off_after(*group_->limiter, reply);
      event = SessionFailed{reply.error().message};
    } else {
      ++record.calls;
      record.model = backend_->spec();
      record.account = backend_->account_key();
      record.account_revision = backend_->account_revision();
      std::uint32_t context_before = 0;
      if (reuse) {
        // With est_full 22 and a delta of 5, sent grows by 5 and saved by 17; a delta estimated
        // above the full request saves 0.
        const std::uint32_t sent = estimate_delta_tokens(reuse->delta);
        for (const ToolDef& tool : reuse->delta.added_tools) record.tools_known.push_back(tool.name);
        record.sent_tokens += sent;
        const std::uint32_t saved = est_full > sent ? est_full - sent : 0;
        record.saved_tokens += saved;
        context_before = add_saturating(record.context_tokens, sent);
        event = SessionResumed{sent, saved};
      } else {
        const OpenReason reason = std::get<LaneReopen>(plan).reason;
        record.vendor = std::move(opened_vendor);
        record.reopen.reset();
        // Stored at the first opening and then kept: later reopens pass lane_delta's differences
        // against this same base.
        if (base.empty()) {
          record.base_system = std::string(system);
          record.base_tools.assign(tools.begin(), tools.end());
        }
        record.tools_known = tool_names(tools);
        record.seen.clear();
        record.turns = 0;
        ++record.opens;
        if (counts_as_rotation(reason)) ++record.rotations;
        record.sent_tokens += est_full;
        context_before = est_full;
        event = SessionOpened{reason, est_full};
      }
      record.system_digest = system_text_digest(system);
      record.tools_active = tool_names(tools);
      for (const ChatMessage& message : messages) {
        if (message.role == ChatRole::assistant) continue;
        const std::uint64_t fingerprint = message_fingerprint(message);
        if (std::ranges::find(record.seen, fingerprint) == record.seen.end()) record.seen.push_back(fingerprint);
      }
      ++record.turns;
      const Usage& usage = reply->usage;
      // Measured usage of 900 + 100 gives 1000; without it, an earlier 13, a delta of 5 and a
      // 2-token reply give 20.
      record.context_tokens = usage.measured && usage.prompt_tokens > 0
                                  ? add_saturating(usage.prompt_tokens, usage.completion_tokens)
                                  : add_saturating(context_before, text_tokens(reply->text));
    }
    save_locked(*state);
  }

  // Done after the state lock is dropped, so a slow close or an observer that reads the lane does
  // not block on it.
  if (!reply && reuse && vendor && !settings_.keep_files) backend_->close_vendor_session(*vendor, stop);
  emit(std::move(event));
  return reply;
}

void ModelSession::make_room(std::stop_token stop) const {
  const std::uint64_t limit = std::max<std::uint64_t>(group_->limiter->config().max_sessions, 1);

  // Strong references keep the raw pointers in candidates valid and let the table lock go before
  // the lane locks are taken.
  std::vector<std::shared_ptr<const ModelSession>> others;
  {
    auto lanes = group_->lanes.lock();
    std::erase_if(*lanes, [](const auto& lane) { return lane.expired(); });
    for (const auto& weak : *lanes) {
      if (auto lane = weak.lock(); lane && lane.get() != this) others.push_back(std::move(lane));
    }
  }

  std::uint64_t count = 0;
  std::vector<std::pair<std::uint64_t, const ModelSession*>> candidates;
  for (const auto& lane : others) {
    auto state = lane->state_.lock();
    if (!state->record.vendor) continue;
    ++count;
    if (!state->busy) candidates.emplace_back(state->record.last_used_ms, lane.get());
  }
  std::ranges::stable_sort(candidates, {}, &std::pair<std::uint64_t, const ModelSession*>::first);

  auto not_busy = [](const State& state) { return !state.busy; };
  for (const auto& [last_used, lane] : candidates) {
    // Stops one below the limit to leave a place for the new session: with limit 2 and three idle
    // holders, two are retired. If the rest are busy, the call goes ahead over the limit.
    if (count < limit) break;
    // A candidate that started a call since the scan keeps its session (and
    // still counts); one whose session went meanwhile no longer counts.
    if (lane->retire(kEvictedReason, stop, not_busy) == Retired::kept) continue;
    --count;
  }
}

}  // namespace qiv::model
