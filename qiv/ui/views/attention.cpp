/*
 * Builds the list of things waiting for a person from stored tasks, automation runs and the
 * caller's notices, and finds the full text behind one item. A build reads tasks, cleared marks
 * and runs first, then three helpers append to one vector, which is sorted at the end. They share
 * one `Places`, which names where an item belongs and remembers its lookups for that build. Item
 * ids tie the two halves together: a run result's id carries the run and its time, and the text
 * lookup takes them apart again.
 */
#include "qiv/ui/views/attention.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "qiv/core/log.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/records/post.hpp"
#include "qiv/core/scrub.hpp"
#include "qiv/core/text.hpp"
#include "qiv/interact/interaction/action_labels.hpp"
#include "qiv/interact/interaction/waiting_list.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/session_txns.hpp"
#include "qiv/ui/views/approval_text.hpp"
#include "qiv/ui/views/readable.hpp"
#include "qiv/ui/views/run_read.hpp"

namespace qiv::ui {

namespace {

using interact::Item;
using interact::Kind;
using orchestrate::RunPhase;
using orchestrate::TaskRecord;
using orchestrate::TaskState;

constexpr std::int64_t kPostPage = 500;
constexpr std::string_view kLogTarget = "qiv_ui::host";

// The subtraction is unsigned, so a time ahead of `now` would wrap to a huge age. It counts as 0
// instead: now 100 and at 105 give 0, not a value near 2^64.
std::uint64_t age(std::uint64_t now, std::uint64_t at) { return at > now ? 0 : now - at; }

// Gives an empty string for text that is all whitespace, which the callers use to tell a blank
// title or result from a real one.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// The tables one build keeps: project names, report-to sessions' post work ids.
class Places {
 public:
  // Holds a reference only, so the store must outlive this object. The tables are never refreshed,
  // so one object should serve one build.
  explicit Places(store::Store& store) : store_(store) {}

  // Gives "Books · clerk" for a project and an owner. A chat wins over the owner, and its title is
  // cut to 40. No project name means no place, and the callers then drop the item.
  std::optional<std::string> place(const std::string& project, const std::optional<std::string>& chat,
                                   const std::optional<std::string>& owner) {
    auto name = project_name(project);
    if (!name) return std::nullopt;
    if (chat) return *name + " \u00b7 " + clip_line(chat_title(*chat), 40);
    if (owner) return *name + " \u00b7 " + *owner;
    return name;
  }

  // The first question about a session reads its whole post stream; later ones for that session
  // use the kept set, so many tasks reporting to one chat cost one read.
  bool session_posted(const std::string& session, const std::string& task) {
    auto it = posted_.find(session);
    if (it == posted_.end()) it = posted_.emplace(session, posted_work(session)).first;
    return it->second.contains(task);
  }

 private:
  std::optional<std::string> project_name(const std::string& id) {
    if (auto it = names_.find(id); it != names_.end()) return it->second;
    std::optional<std::string> name;
    if (auto found = store::store_project_get(store_, id); found && *found) name = (*found)->name;
    // An absent name is kept too, so a missing project is looked up once, however many tasks point
    // to it. A failed read is treated like a missing project.
    names_.emplace(id, name);
    return name;
  }

  // A failed read, a missing session, a title that is not a string and a blank one all give
  // "Untitled", so a chat's title never costs the item its place.
  std::string chat_title(const std::string& session) {
    auto record = store::store_session_get(store_, session);
    if (record && *record) {
      const Json& value = **record;
      if (const auto it = value.find("title"); it != value.end() && it->is_string()) {
        std::string title = it->get<std::string>();
        if (!trimmed(title).empty()) return title;
      }
    }
    return "Untitled";
  }

  std::set<std::string> posted_work(const std::string& session) {
    std::set<std::string> work;
    const std::string stream = store::session_posts_stream(session);
    std::int64_t after = 0;
    // Reads the stream page by page, each page starting after the last sequence number seen. If a
    // read fails, the ids gathered so far are still used, and a task whose post was not reached
    // stays off the list for this build.
    for (;;) {
      auto page = store::store_events_after(store_, stream, after, kPostPage);
      if (!page) break;
      for (const auto& event : *page) {
        // Moves on before the event is parsed. If only readable posts moved it, a full page of
        // unreadable events would be fetched again without end.
        after = event.seq;
        if (auto post = rec::read<Post>(event.value); post && post->work) work.insert(*post->work);
      }
      // A page that is not full is the last one. A stream of exactly 500 events takes a second,
      // empty read to end the loop.
      if (static_cast<std::int64_t>(page->size()) < kPostPage) break;
    }
    return work;
  }

  store::Store& store_;
  std::map<std::string, std::optional<std::string>> names_;
  std::map<std::string, std::set<std::string>> posted_;
};

// Reading the marks also tidies them: expired ones are deleted on the way, and the ids of the rest
// are returned for the builders to skip.
std::set<std::string> cleared_ids(store::Store& store, std::uint64_t now) {
  std::set<std::string> cleared;
  auto marks = store::store_record_list(store, kAttentionClearedKind);
  if (!marks) {
    // The list goes on without them: cleared items show again for now.
    log::warn(kLogTarget, "could not read the cleared marks", {{"error", marks.error().full_text()}});
    return cleared;
  }
  for (const Json& mark : *marks) {
    const auto id = mark.find("id");
    // A mark without a string id can name no item and no record to delete, so it is passed over
    // and stays in the store.
    if (id == mark.end() || !id->is_string()) continue;
    const auto at = mark.find("at_ms");
    const bool dated = at != mark.end() && at->is_number_integer() && at->get<std::int64_t>() >= 0;
    // A mark with a missing, negative or non-integer time is treated as if made at time 0, so with
    // a present-day clock it is expired. A dated one is kept up to and including exactly 14 days.
    const bool expired = dated ? age(now, at->get<std::uint64_t>()) > kClearedKeptMs : now > kClearedKeptMs;
    if (expired) {
      // A mark left behind hides nothing that is still shown; the next build tries again.
      if (auto deleted = store::store_record_delete(store, kAttentionClearedKind, id->get<std::string>()); !deleted) {
        log::warn(kLogTarget, "could not delete an expired cleared mark",
                  {{"id", id->get<std::string>()}, {"error", deleted.error().full_text()}});
      }
    } else {
      cleared.insert(id->get<std::string>());
    }
  }
  return cleared;
}

bool ended(TaskState state) {
  return state == TaskState::done || state == TaskState::failed || state == TaskState::cancelled;
}

void task_questions(const std::vector<TaskRecord>& tasks, const interact::Labels& labels, Places& places,
                    std::vector<Item>& out) {
  for (const TaskRecord& task : tasks) {
    // A task that belongs to an automation run is skipped; `run_items` lists the questions held by
    // the run itself.
    if (task.run || !task.question || task.question->answer) continue;
    auto place = places.place(task.project, std::nullopt, task.owner);
    if (!place) continue;
    const auto& request = task.question->request;
    const std::string label = interact::action_approval_label(labels, request);
    Item item;
    item.id = task.question->id;
    item.kind = Kind::question;
    item.project = task.project;
    item.task = task.id;
    item.agent = request.agent;
    item.title = label;
    item.place = std::move(*place);
    // The heading ends in a colon, so the line reads as one sentence, for example "QIV wants to: "
    // and then the label that is also the title.
    item.line = approval_heading(request) + " " + label;
    item.at_ms = task.question->asked_ms;
    item.choices = approval_choices(request);
    out.push_back(std::move(item));
  }
}

void ended_tasks(const std::vector<TaskRecord>& tasks, const std::set<std::string>& cleared, std::uint64_t now,
                 Places& places, std::vector<Item>& out) {
  // Filled from all ended tasks before any is listed, including ones that will not be shown. So a
  // schedule that failed at 100 and then was done or cancelled at 200 no longer shows the failure.
  std::map<std::string, std::uint64_t> latest;  // schedule -> latest finished_ms
  for (const TaskRecord& task : tasks) {
    if (!ended(task.state) || !task.schedule || !task.finished_ms) continue;
    auto& kept = latest[*task.schedule];
    kept = std::max(kept, *task.finished_ms);
  }
  for (const TaskRecord& task : tasks) {
    // An age of exactly 7 days is still shown; one millisecond more is not.
    if (task.run || !task.finished_ms || age(now, *task.finished_ms) > kFinishedShownMs) continue;
    Kind kind;
    // A failure is listed only when no agent started the task and it has no parent. A finished
    // task is held to another rule: it needs a chat to report to.
    if (task.state == TaskState::failed && !std::holds_alternative<orchestrate::AgentOrigin>(task.origin) &&
        !task.parent) {
      kind = Kind::failed;
    } else if (task.state == TaskState::done && task.report_to) {
      kind = Kind::finished;
    } else {
      continue;
    }
    // A task that gets here is failed or done and has a finish time, so the first pass has already
    // entered its schedule and this lookup adds nothing. Two runs with the same finish time both
    // pass.
    if (task.schedule && latest[*task.schedule] != *task.finished_ms) continue;
    // Applies to failures as well when they name a chat: the item waits until a post there carries
    // this task's id.
    if (task.report_to && !places.session_posted(*task.report_to, task.id)) continue;
    // The finish time is part of the id, so a cleared mark hides one ending only. If the same task
    // ends again at another time, it gets a new id and shows.
    std::string id = std::string(kind == Kind::failed ? "failed/" : "finished/") + task.id + "/" +
                     std::to_string(*task.finished_ms);
    if (cleared.contains(id)) continue;
    auto place = places.place(task.project, task.report_to, task.owner);
    if (!place) continue;
    Item item;
    item.id = std::move(id);
    item.kind = kind;
    item.project = task.project;
    item.chat = task.report_to;
    item.task = task.id;
    item.agent = task.owner;
    item.title = clip_line(task.objective, 80);
    item.place = std::move(*place);
    // Without `reply` the line is made from the objective; with it, the line is the result or
    // error text itself.
    if (!task.reply) {
      item.line = (kind == Kind::finished ? "Done: " : "Did not finish: ") + item.title;
    } else if (kind == Kind::finished) {
      const std::string result = trimmed(task.result.value_or(""));
      // Scrubbed before it is cut, so that `scrub_secrets` sees the whole text and not a piece
      // that ends in the middle of something it looks for.
      item.line = result.empty() ? "It finished without an answer." : clip_line(scrub_secrets(result), 500);
    } else {
      item.line = clip_line(scrub_secrets(task.error.value_or("did not finish")), 500);
    }
    item.at_ms = *task.finished_ms;
    out.push_back(std::move(item));
  }
}

// Two files give the detail, then a new line with "Files: a.txt, b.txt"; with no files the detail
// stands alone.
std::string question_line(const orchestrate::RunQuestion& question) {
  std::string line = question.detail;
  if (!question.files.empty()) {
    line += "\nFiles: ";
    for (std::size_t i = 0; i < question.files.size(); ++i) line += (i ? ", " : "") + question.files[i].name;
  }
  return line;
}

void run_items(const std::vector<orchestrate::Run>& runs, const std::set<std::string>& cleared, std::uint64_t now,
               Places& places, std::vector<Item>& out) {
  const auto is_open = [](RunPhase phase) {
    return phase == RunPhase::pending || phase == RunPhase::running || phase == RunPhase::waiting_approval;
  };
  // Pointers into `runs`, which must not change while they are used. Open runs go in first and
  // ended ones after, and the two tests exclude each other, so no run is listed twice.
  std::vector<const orchestrate::Run*> listed;
  for (const auto& run : runs) {
    if (is_open(run.phase)) listed.push_back(&run);
  }
  for (const auto& run : runs) {
    // The guard keeps the unsigned subtraction from wrapping when `now` is less than 7 days; the
    // limit is then 0 and every ended run passes.
    if (!is_open(run.phase) && run.updated_ms >= (now > kFinishedShownMs ? now - kFinishedShownMs : 0)) {
      listed.push_back(&run);
    }
  }
  for (const orchestrate::Run* run : listed) {
    auto place = places.place(run->project, run->conversation, std::nullopt);
    if (!place) continue;
    // Copies the place rather than moving it, because one run can raise several questions. It
    // refers to this turn's `run` and `place`, so it must not be kept beyond the turn.
    const auto item_of = [&](std::string id, Kind kind, std::string title, std::string line) {
      Item item;
      item.id = std::move(id);
      item.kind = kind;
      item.project = run->project;
      item.chat = run->conversation;
      item.title = std::move(title);
      item.place = *place;
      item.line = std::move(line);
      item.at_ms = run->updated_ms;
      if (kind == Kind::question) item.choices = run_question_choices();
      return item;
    };
    // Only waiting and ended runs give items. A pending or running one matches neither branch and
    // adds nothing.
    if (run->phase == RunPhase::waiting_approval) {
      if (run->cancel_requested) continue;
      for (const auto& step : run->steps) {
        if (step.question && !step.question->decision) {
          out.push_back(item_of(step.question->id, Kind::question, step.question->title, question_line(*step.question)));
        }
      }
      for (const auto& [id, question] : run->questions) {
        if (!question.decision) out.push_back(item_of(question.id, Kind::question, question.title, question_line(question)));
      }
    } else if (!is_open(run->phase)) {
      // The time in the id has to be the run's own `updated_ms`, since `saved_result_text`
      // compares the two before it shows anything.
      std::string id = std::string(kAutomationResultPrefix) + run->id + "/" + std::to_string(run->updated_ms);
      if (cleared.contains(id)) continue;
      const std::string line = clip_line(run->error ? *run->error : run->output.text, 500);
      // Any ending other than completed is shown as failed. The run's error, if it has one, takes
      // the place of its output.
      out.push_back(item_of(std::move(id), run->phase == RunPhase::completed ? Kind::finished : Kind::failed,
                            run->revision.draft.name, line));
    }
  }
}

// Takes the id without its prefix, such as "run-e/1999999999950", and splits it at the first
// slash. An id that does not parse or a run that is gone gives null, while a failed read gives a
// sentence to show.
Json saved_result_text(store::Store& store, std::string_view rest) {
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return nullptr;
  const auto number = parse_u64_plus(rest.substr(slash + 1));
  if (!number) return nullptr;
  auto run = automation_run_read(store, rest.substr(0, slash));
  if (!run) {
    log::warn(kLogTarget, "could not read saved work", {{"error", run.error().full_text()}});
    return "Could not load the saved result";
  }
  // A run updated since the item was made is no longer the result the item stood for, so its newer
  // text is not given under the old id.
  if (!*run || (*run)->updated_ms != *number) return nullptr;
  return (*run)->error ? *(*run)->error : (*run)->output.text;
}

}  // namespace

// Fails only when the task or run list cannot be read. It also writes: reading the cleared marks
// deletes expired ones, so a build is not a pure query.
std::expected<std::vector<Item>, UiError> task_attention_items(store::Store& store, const interact::Labels& labels,
                                                               std::uint64_t now_ms,
                                                               std::span<const Item> notices) {
  auto task_rows = store::store_record_list(store, orchestrate::kTaskRecordKind);
  if (!task_rows) return std::unexpected(ui_error_message(std::move(task_rows).error()));
  const std::vector<TaskRecord> tasks =
      readable_records<TaskRecord>(*task_rows, orchestrate::kTaskRecordKind, kLogTarget, &TaskRecord::read_json);
  const std::set<std::string> cleared = cleared_ids(store, now_ms);
  auto run_rows = store::store_record_list(store, orchestrate::kRunKind);
  if (!run_rows) return std::unexpected(ui_error_message(std::move(run_rows).error()));
  std::vector<orchestrate::Run> runs = readable_records<orchestrate::Run>(*run_rows, orchestrate::kRunKind, kLogTarget);
  // Oldest first, with equal times left in the store's order. This settles the order in which run
  // items are made, which decides ties in the final sort.
  std::ranges::stable_sort(runs, {}, &orchestrate::Run::updated_ms);

  Places places(store);
  std::vector<Item> items;
  // Added before the stored work, so a notice comes ahead of it on equal times. The cleared marks
  // hide notices too.
  for (const Item& notice : notices) {
    if (!cleared.contains(notice.id)) items.push_back(notice);
  }
  task_questions(tasks, labels, places, items);
  ended_tasks(tasks, cleared, now_ms, places, items);
  run_items(runs, cleared, now_ms, places, items);
  interact::sort_attention(items);
  return items;
}

std::optional<TaskRecord> retained_task_read(store::Store& store, std::string_view id) {
  auto row = store::store_record_get(store, orchestrate::kTaskRecordKind, id);
  if (!row) {
    log::warn(kLogTarget, "could not read retained tasks", {{"error", row.error().message}});
    return std::nullopt;
  }
  if (!*row) return std::nullopt;
  // The single row is passed as a span of one, so a damaged record is skipped and logged by the
  // same reader as in the list, and shows up here as an empty result.
  auto tasks = readable_records<TaskRecord>(std::span(&**row, 1), orchestrate::kTaskRecordKind, kLogTarget,
                                            &TaskRecord::read_json);
  if (tasks.empty()) return std::nullopt;
  return std::move(tasks.front());
}

Json attention_item_text(store::Store& store, const Item& item) {
  // Tested first because results of runs carry no task and would otherwise give only their clipped
  // line. The size test makes sure something follows the prefix.
  if (item.id.size() > kAutomationResultPrefix.size() && item.id.starts_with(kAutomationResultPrefix)) {
    return saved_result_text(store, std::string_view(item.id).substr(kAutomationResultPrefix.size()));
  }
  // Notices and the questions of runs have no task; their line is already the whole text.
  if (!item.task) return item.line;
  auto task = retained_task_read(store, *item.task);
  if (!task) return nullptr;
  switch (item.kind) {
    case Kind::failed:
      return task->error ? *task->error : std::string("It stopped.");
    case Kind::finished:
      // A finished task without a result gives null, unlike a failure without an error, which gets
      // a sentence.
      return task->result ? Json(*task->result) : Json();
    case Kind::question:
      break;
  }
  return nullptr;
}

}  // namespace qiv::ui
