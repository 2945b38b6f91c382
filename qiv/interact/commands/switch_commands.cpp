// The bodies of the commands that change which session, project, folder or
// model the chat works with, and the page's three switches.
#include <fmt/format.h>

#include "qiv/core/records/turn.hpp"
#include "qiv/core/text.hpp"
#include "qiv/orchestrate/limits.hpp"
#include "qiv/orchestrate/records/bounded_text.hpp"
#include "qiv/interact/commands/builtin.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/interact/interaction/held_chat.hpp"
#include "qiv/interact/interaction/model_answer.hpp"
#include "qiv/interact/interaction/summaries.hpp"
#include "qiv/interact/limits.hpp"
#include "qiv/model/factory.hpp"
#include "qiv/runtime/engine/workspace.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::interact {

namespace {

// Headings are left empty and n follows the cells in each row: four for the session list, three
// for held chats.
std::vector<Column> blank_columns(std::size_t n) { return std::vector<Column>(n, Column{"", Align::left}); }

Cell marker(bool current) { return Cell{current ? "\u203a" : " ", Tone::accent}; }

Cell title_cell(const std::string& title, std::size_t n) {
  if (title.empty()) return Cell{"(empty)", Tone::muted};
  return Cell{clip_line(title, n), Tone::normal};
}

// The data holds the whole list, including sessions past the last row shown. If the list cannot be
// written as JSON, the data becomes null and the visible report still goes out.
void set_sessions_data(Report& report, const std::vector<SessionSummary>& list) {
  auto value = session_summaries_json(list);
  report.data = Data{"sessions", value ? std::move(*value) : Json(nullptr)};
}

// Callers pass their row limit as `shown`, not the number of rows drawn, so a list shorter than
// the limit adds nothing. With 25 found and a limit of 20, the line reads "5 more".
void add_more(Report& report, std::size_t total, std::size_t shown) {
  if (total > shown) report.add_text(fmt::format("\u2026 {} more", total - shown), Tone::muted);
}

Report session_list_report(const std::vector<SessionSummary>& list, const Timestamp& now) {
  Report report;
  // An empty list returns here, before any data is set; history_command, by contrast, attaches its
  // data even when nothing was found.
  if (list.empty()) {
    report.add_text("No sessions yet.", Tone::muted);
    return report;
  }
  std::vector<Row> rows;
  for (std::size_t i = 0; i < list.size() && i < kSessionRows; ++i) {
    const SessionSummary& s = list[i];
    // The last member is the command for this row. It carries the short id, which resume_command
    // hands on to resume_session just as if it had been typed.
    rows.push_back(Row{{marker(s.current), Cell{s.short_id, Tone::accent}, title_cell(s.title, 50),
                        Cell{fmt::format("{} \u00b7 {}", turn_count_text(s.turns), relative_time(s.updated_at, now)),
                             Tone::muted}},
                       Tone::normal,
                       "/resume " + s.short_id});
  }
  report.add_table(blank_columns(4), std::move(rows));
  add_more(report, list.size(), kSessionRows);
  report.add_action("switch to a session", "/resume <id>");
  set_sessions_data(report, list);
  return report;
}

// Rows stop at kHeldRows and, unlike the session list, no line tells how many were left out. The
// heading is added unconditionally, so the caller checks that there is something to list.
void add_held_chats(Report& report, const std::vector<HeldChat>& held, const Links& links) {
  std::vector<Row> rows;
  for (std::size_t i = 0; i < held.size() && i < kHeldRows; ++i) {
    const HeldChat& chat = held[i];
    // Eight characters are enough for the row's command, because resume_command finds a held chat
    // by the start of its session id. A shorter id is kept whole.
    const std::string shortened = chat.session.substr(0, 8);
    const bool answers = links.status(chat.place) == kLinkAnswering;
    rows.push_back(Row{{Cell{shortened, Tone::accent},
                        Cell{chat.title.empty() ? std::string("(empty)") : clip_line(chat.title, 50), Tone::normal},
                        Cell{answers ? "on " + chat.place : "on " + chat.place + " \u00b7 not answering", Tone::muted}},
                       Tone::normal,
                       "/resume " + shortened});
  }
  report.add_heading("On other computers");
  report.add_table(blank_columns(3), std::move(rows));
}

// The turns the resume report shows, oldest first; none when the store cannot
// list them. A turn that does not read is shown as its placeholder.
std::vector<Turn> last_turns(store::Store& store, const SessionRecord& session, std::uint64_t count) {
  auto stored = store::store_session_turns_before(store, session.id, std::nullopt, count);
  if (!stored) return {};
  std::vector<Turn> out;
  for (const auto& value : *stored) out.push_back(read_turn_record(value));
  return out;
}

Report resume_report(std::string_view label, const SessionSummary& summary, const std::vector<Turn>& turns,
                     const Timestamp& now) {
  Report report;
  const std::string name = summary.title.empty() ? summary.short_id : clip_line(summary.title, 60);
  report.add_text(fmt::format("{} {} \u00b7 {} \u00b7 {}", label, name, turn_count_text(summary.turns),
                              relative_time(summary.updated_at, now)),
                  Tone::success);
  for (const Turn& turn : turns) {
    report.add_text("\u203a " + clip_line(turn.input, 100), Tone::normal);
    // Cancellation is tested first, so a stopped turn that also carries an error is shown as
    // stopped and its error text is left out.
    if (turn.cancelled) {
      report.add_text("  (stopped)", Tone::muted);
    } else if (!turn.error) {
      report.add_text("  " + clip_line(turn.answer, 160), Tone::muted);
    } else {
      report.add_text("  (" + *turn.error + ")", Tone::muted);
    }
  }
  report.add_text("The agent continues from its working state; the transcript is not replayed.", Tone::muted);
  return report;
}
}  // namespace

// The two clients are compared as pointers, not by label: two separate clients with the same label
// still print as fast and strong. A null client contributes an empty label, and two null ones
// count as a single tier.
std::string routing_text(const model::SharedClient& fast, const model::SharedClient& strong) {
  const std::string fast_label = fast ? fast->label() : std::string();
  if (fast == strong) return fast_label + " (single tier)";
  return fmt::format("fast={} \u00b7 strong={}", fast_label, strong ? strong->label() : std::string());
}

// The id is read after new_session has succeeded, so the reply names the session just made and not
// the one left behind.
std::expected<Reply, std::string> new_command(Interaction& session, std::string_view, std::stop_token) {
  if (auto made = session.new_session(); !made) return std::unexpected(made.error().full_text());
  return one_text("new session " + session.session().id.substr(0, 8), Tone::success);
}

// Tries the sessions this engine can resume first and the chats held on other computers second. A
// store or resume failure is returned as an error, while finding no match is an ordinary reply
// with a warning.
std::expected<Reply, std::string> resume_command(Interaction& session, std::string_view args, std::stop_token) {
  store::Store& store = *session.runtime().store();
  std::string wanted(args);
  if (wanted.empty()) {
    auto listed = session_list(store, session.project().id, session.session().id);
    if (!listed) return std::unexpected(std::move(listed).error());
    for (const auto& s : *listed) {
      // With no argument, the first listed session that is not the current one and has at least
      // one turn is taken, so a bare /resume does not land in an empty chat.
      if (!s.current && s.turns > 0) {
        wanted = s.id;
        break;
      }
    }
    if (wanted.empty()) return one_text("No other session to resume. /sessions lists them.", Tone::muted);
  }
  auto resumed = session.resume_session(wanted);
  if (!resumed) return std::unexpected(resumed.error().full_text());
  // A false value is not a failure: it means nothing was resumed, and the search goes on among the
  // held chats. When it is true the engine has already switched, so session.session() and
  // session.project() describe the resumed chat.
  if (*resumed) {
    const SessionRecord& now = session.session();
    const SessionSummary summary = SessionSummary::of(now, session.project().name, true);
    return reply_of(resume_report("Resumed", summary, last_turns(store, now, 2), session.now()));
  }
  // No project is given here, whereas sessions_command passes the present one. `wanted` cannot be
  // empty at this point, which matters because an empty prefix would match the first held chat
  // whatever it was.
  for (const HeldChat& chat : held_chats_list(store, std::nullopt)) {
    if (chat.session.starts_with(wanted)) {
      Reply reply = one_text(fmt::format("This chat runs on {}.", chat.place), Tone::muted);
      // The effect carries the chat's full id even if only its first characters were typed.
      reply.effect = effect::Open{chat.session};
      return reply;
    }
  }
  return one_text(fmt::format("No session matches `{}`. /sessions lists them.", wanted), Tone::warning);
}

std::expected<Reply, std::string> sessions_command(Interaction& session, std::string_view, std::stop_token) {
  store::Store& store = *session.runtime().store();
  auto listed = session_list(store, session.project().id, session.session().id);
  if (!listed) return std::unexpected(std::move(listed).error());
  Report report = session_list_report(*listed, session.now());
  const auto held = held_chats_list(store, session.project().id);
  // Held chats are added only when the session has links, since each row asks them whether the
  // other computer is answering.
  if (!held.empty() && session.links()) add_held_chats(report, held, *session.links());
  return reply_of(std::move(report));
}

std::expected<Reply, std::string> history_command(Interaction& session, std::string_view args, std::stop_token) {
  auto searched = conversation_search(*session.runtime().store(), session.project().id, session.session().id, args);
  if (!searched) return std::unexpected(std::move(searched).error());
  const auto& found = searched->found;
  Report report;
  if (found.empty()) {
    report.add_text(args.empty() ? std::string("No conversations yet.")
                                 : fmt::format("No conversation title holds `{}`.", args),
                    Tone::muted);
  } else {
    const Timestamp now = session.now();
    std::vector<Row> rows;
    for (std::size_t i = 0; i < found.size() && i < kHistoryRows; ++i) {
      const SessionSummary& s = found[i];
      std::vector<Cell> cells{marker(s.current), title_cell(s.title, 60)};
      // The project cell appears only when the search spanned all projects. The column count
      // below, 4 or 3, depends on the same flag, so the two have to change together.
      if (searched->all_projects) cells.push_back(Cell{s.project_name, Tone::muted});
      cells.push_back(Cell{relative_time(s.updated_at, now), Tone::muted});
      // The full id is used here, where the rows of /sessions carry the short one.
      rows.push_back(Row{std::move(cells), Tone::normal, "/resume " + s.id});
    }
    report.add_table(blank_columns(searched->all_projects ? 4 : 3), std::move(rows));
    add_more(report, found.size(), kHistoryRows);
  }
  set_sessions_data(report, found);
  return reply_of(std::move(report));
}

std::expected<Reply, std::string> rename_command(Interaction& session, std::string_view args, std::stop_token) {
  auto title = orchestrate::given_session_title(args);
  if (!title) return one_text(std::move(title).error(), Tone::warning);
  // Only white space (a no-break or ideographic space, a line separator) is
  // no title: the chat keeps the one it has.
  if (title->empty()) return one_text("usage: /rename <title>", Tone::warning);
  // The title is changed on a copy that is written to the store first and replaces the session's
  // record only afterwards. If the JSON or the write fails, the session in memory keeps its old
  // title and still agrees with what was stored.
  SessionRecord record = session.session();
  record.title = std::move(*title);
  auto value = record.write_json();
  if (!value) return std::unexpected(value.error().message);
  if (auto put = store::store_session_put(*session.runtime().store(), record.id, record.project, *value); !put) {
    return std::unexpected(put.error().full_text());
  }
  session.session_mut() = std::move(record);
  return one_text("renamed to " + session.session().title, Tone::success);
}

std::expected<Reply, std::string> project_command(Interaction& session, std::string_view args, std::stop_token) {
  if (args.empty()) {
    auto listed = project_summaries(*session.runtime().store(), session.project().id);
    if (!listed) return std::unexpected(std::move(listed).error());
    std::vector<Row> rows;
    for (const auto& p : *listed) {
      rows.push_back(Row{{marker(p.current), Cell{p.name, Tone::normal}, Cell{p.target, Tone::muted}},
                         Tone::normal,
                         "/project " + p.name});
    }
    Report report;
    report.add_table(blank_columns(3), std::move(rows));
    return reply_of(std::move(report));
  }
  // A name that breaks the rules is answered with a warning before any attempt to open it, so the
  // session stays in its present project. A failure while opening comes back as an error instead.
  if (auto problem = orchestrate::project_name_problem(args)) return one_text(std::move(*problem), Tone::warning);
  auto opened = session.open_project_by_name(args);
  if (!opened) return std::unexpected(opened.error().full_text());
  return one_text("now in project " + opened->name, Tone::success);
}

std::expected<Reply, std::string> folder_command(Interaction& session, std::string_view args, std::stop_token) {
  if (args.empty()) {
    auto folder = runtime::project_workspace(*session.runtime().store(), session.project().id);
    if (!folder) return std::unexpected(folder.error().message());
    Report report;
    report.add_field("folder", folder->string());
    // The folder shown above comes from project_workspace even when the project has none of its
    // own; the unset field is what tells a scratch folder from a chosen one.
    if (!session.project().workspace) {
      report.add_text("A scratch folder in the store. Choose one with /folder <path>.", Tone::muted);
    }
    return reply_of(std::move(report));
  }
  auto folder = session.set_project_folder(std::string(args));
  if (!folder) return std::unexpected(folder.error().full_text());
  return one_text("tools work in " + folder->string(), Tone::success);
}

// "provider model" spells the provider as its first word: one that no back
// end serves is refused rather than read, words and all, as a model name of
// the present provider.
std::optional<std::string> unserved_first_word(std::string_view args) {
  args = trim_unicode_whitespace(args);
  // A colon means provider and model are already told apart, so the text goes on to change_model
  // unjudged. So does a single word. Only something like "foo bar" has its first word, "foo",
  // checked against the providers.
  if (args.find(':') != std::string_view::npos) return std::nullopt;
  const auto blank = args.find_first_of(" \t\n\r");
  if (blank == std::string_view::npos) return std::nullopt;
  auto refused = model::provider_factory().unserved(args.substr(0, blank));
  if (!refused) return std::nullopt;
  return refused->message;
}

// What the switch did: the client's label, and, when the new client does not
// answer as the model that was named, that the name changed nothing but the
// record, as a warning: the person's choice is not what answers.
Reply switched_reply(Interaction& session, const std::string& label) {
  const std::string said = "now using " + label;
  if (auto unanswered = unanswered_model(session)) return one_text(said + ": " + *unanswered, Tone::warning);
  return one_text(said, Tone::success);
}

std::expected<Reply, std::string> model_command(Interaction& session, std::string_view args, std::stop_token stop) {
  if (!args.empty()) {
    // This check comes before change_model, so a refused provider leaves the present model in use.
    // Both refusals are returned as replies in the error tone, not as the command's own error.
    if (auto refused = unserved_first_word(args)) return one_text("Could not switch model: " + *refused, Tone::error);
    auto label = session.change_model(args);
    if (!label) return one_text("Could not switch model: " + label.error().full_text(), Tone::error);
    return switched_reply(session, *label);
  }
  // One client answers both tiers of a chat.
  const model::SharedClient& client = session.runtime().model();
  const std::string label = client ? client->label() : std::string();
  Report report;
  report.add_field("reasoning", label);
  report.add_field("planning", label);
  // The same client is passed twice, so routing_text always takes its single-tier branch here.
  report.add_field("routing", routing_text(client, client));
  for (const model::Backend& row : session.provider_rows(std::move(stop))) {
    std::string value = row.detail;
    // A ready provider's row ends with the command that switches to its first model: provider "p"
    // with models "a" and "b" shows "/model p:a". One that is not ready shows the command to run
    // instead, if it has one.
    if (row.ready) {
      value = fmt::format("{} \u00b7 /model {}:{}", row.detail, row.provider,
                          row.models.empty() ? std::string() : row.models.front());
    } else if (row.fix) {
      value = fmt::format("{} \u00b7 run `{}`", row.detail, *row.fix);
    }
    report.add_field(row.label, std::move(value));
  }
  return reply_of(std::move(report));
}

std::expected<Reply, std::string> debug_command(Interaction& session, std::string_view args, std::stop_token) {
  if (args == "on") {
    session.set_debug(true);
  } else if (args == "off") {
    session.set_debug(false);
  } else {
    // Anything other than exactly "on" or "off" flips the switch, including no argument and "ON".
    // The reply reads the state back after the change, so it tells what is now in force.
    session.set_debug(!session.debug());
  }
  return one_text(session.debug() ? "debug view on" : "debug view off", Tone::muted);
}

// Nothing is shut down here and the session is not touched; the empty report only carries the Exit
// effect to whoever receives the reply.
std::expected<Reply, std::string> exit_command(Interaction&, std::string_view, std::stop_token) {
  return Reply{Report{}, Effect{effect::Exit{}}};
}

}  // namespace qiv::interact
