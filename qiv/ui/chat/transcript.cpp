#include "qiv/ui/chat/transcript.hpp"

#include <map>
#include <set>
#include <utility>

#include "qiv/core/process_identity.hpp"
#include "qiv/core/records/turn.hpp"
#include "qiv/core/text.hpp"
#include "qiv/interact/interaction/trace_lines.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/session_txns.hpp"
#include "qiv/ui/chat/turn_record_reader.hpp"
#include "qiv/ui/views/activity.hpp"
#include "qiv/ui/host/params.hpp"

namespace qiv::ui {

namespace {

// The keys of the fuller form that `transcript` does not answer.
constexpr std::string_view kChatReadOnly[] = {"activity", "has_trace", "elapsed_ms", "posts"};

}  // namespace

TranscriptTurn transcript_turn_build(const Turn& turn, std::optional<std::uint32_t> last_turn) {
  TranscriptTurn out;
  out.index = turn.index;
  out.input = turn.input;
  out.answer = turn.answer;
  out.steered = turn.steered;
  out.images = turn.images;
  out.cancelled = turn.cancelled;
  out.at = turn.at;
  out.elapsed_ms = turn.metrics.elapsed_ms;
  auto note = interact::stored_turn_note(turn);
  out.unfinished = std::move(note.note);
  out.interrupted = note.interrupted;
  // Only the newest turn is taken up again by the next one.
  out.resume = turn.incomplete && last_turn == turn.index;
  out.footer = std::move(note.phrases);
  return out;
}

namespace {

// Each turn of the page built, finished by `complete`, written and trimmed
// by `trim`; the first row that does not write fails the page. A turn that
// does not read is shown as its placeholder, which says so: one damaged
// record does not hide the rest of the conversation.
template <typename Complete, typename Trim>
std::expected<Json, UiError> page_rows(const TranscriptPage& page, Complete&& complete, Trim&& trim) {
  Json rows = Json::array();
  for (const Json& stored : page.turns) {
    const Turn turn = read_turn_record(stored);
    TranscriptTurn built = transcript_turn_build(turn, page.last_turn);
    complete(turn, built);
    auto row = rec::try_write_value(built);
    if (!row) return std::unexpected(ui_error(std::move(row).error()));
    trim(*row);
    rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace

std::expected<Json, UiError> transcript_rows(const TranscriptPage& page) {
  return page_rows(
      page, [](const Turn&, TranscriptTurn&) {},
      [](Json& row) {
        for (std::string_view key : kChatReadOnly) row.erase(std::string(key));
      });
}

namespace {

// Takes out the latest narration line of `text`, as the live turn took it out.
void drop_narration(std::vector<Activity>& lines, std::string_view text) {
  const std::string_view said = trim_unicode_whitespace(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->kind != ActivityKind::narration || it->label != said) continue;
    lines.erase(std::next(it).base());
    return;
  }
}

// A turn whose trace lost the end of its calls (a stop cut it off) shows
// them from the calls the store recorded for it. A turn still running
// somewhere is left as its trace has it: its calls are not over yet.
void repair_with_stored_calls(std::vector<Activity>& activity, const std::set<std::string, std::less<>>& shown,
                              store::Store& store, const TranscriptPage& page, const Turn& turn,
                              const interact::Labels& labels, const ArtifactNames& names) {
  if (turn.incomplete && turn.pid && process_owner_alive(*turn.pid, turn.pid_start)) return;
  auto stored = store::store_invocations_by_json_field(store, page.work_context,
                                                       store::session_work_tag(page.session.id, turn.index));
  // Without the store's calls a line cannot be told "not run" from unknown.
  if (!stored) return;
  merge_stored_calls(activity, shown, *stored, labels, names);
}

}  // namespace

std::expected<Json, UiError> full_transcript_rows(const TranscriptPage& page, store::Store& store,
                                                  const interact::Labels& labels) {
  ArtifactNames names;
  for (const auto& [id, artifact] : page.artifacts) names.emplace(id, artifact.name);
  std::map<std::uint32_t, std::vector<Post>> posts;
  for (const auto& event : page.posts) {
    // Posts that do not read are left out, as the post stream's other readers do.
    if (auto post = Post::from_json(event.value)) posts[post->after.value_or(0)].push_back(std::move(*post));
  }
  const std::string& session = page.session.id;
  return page_rows(
      page,
      [&](const Turn& turn, TranscriptTurn& built) {
        std::set<std::string, std::less<>> shown;
        if (auto record = load_turn_record(store, session, turn.index)) {
          built.has_trace = true;
          for (const auto& timed : record->events) {
            if (const auto* withdrawn = std::get_if<runtime::event::TextWithdrawn>(&timed.event)) {
              // A reply taken back while the turn ran is not shown on reading it either.
              drop_narration(built.activity, withdrawn->text);
              continue;
            }
            if (const auto* result = std::get_if<runtime::event::ToolResult>(&timed.event)) {
              shown.insert(result->invocation);
            }
            if (auto line = activity_for_stored_event(labels, names, timed.event, turn.answer)) {
              built.activity.push_back(std::move(*line));
            }
          }
        }
        repair_with_stored_calls(built.activity, shown, store, page, turn, labels, names);
        if (auto found = posts.find(turn.index); found != posts.end()) built.posts = std::move(found->second);
      },
      [](Json&) {});
}

CallResult host_transcript(const CallContext& call, const Json& params, std::stop_token) {
  const Params p(params);
  // A turn index beyond 32 bits is taken by its low bits, as the chat read does.
  const auto before = p.count("before").transform([](std::uint64_t n) { return static_cast<std::uint32_t>(n); });
  const std::uint64_t limit = p.count("limit").value_or(30);
  std::string session = p.text("session");
  if (session.empty()) session = call.chats.current()->session_id();
  auto page = conversation_page(call.store, session, before, limit);
  if (!page) return std::unexpected(std::move(page).error());
  return transcript_rows(*page);
}

}  // namespace qiv::ui
