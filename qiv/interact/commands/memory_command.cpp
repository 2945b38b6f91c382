// /memory: the project's corrections, listed, read, proposed, replaced and
// reviewed by the person in the chat; the store keeps every rule of them.
#include <type_traits>
#include <variant>

#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/interact/commands/builtin.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/store/memory.hpp"

namespace qiv::interact {

namespace {

constexpr std::string_view kTitle = "Project memory";
constexpr std::string_view kRememberHint = "/memory remember topic | correction";
// The answer to a sub-command that matches none of the known ones.
constexpr std::string_view kUsage =
    "Use /memory, /memory show id, /memory remember topic | correction, /memory replace id | correction, "
    "/memory accept id, /memory reject id, or /memory forget id";

// Each known state returns from its own branch and the last line catches what is left, so a state
// added to the variant without a branch here would read "Forgotten".
std::string state_label(const MemoryState& state) {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, memory_state::Pending>) return "Needs review";
        if constexpr (std::is_same_v<S, memory_state::Active>) return "Remembered";
        if constexpr (std::is_same_v<S, memory_state::Rejected>) return "Rejected";
        if constexpr (std::is_same_v<S, memory_state::Superseded>) return "Replaced";
        return "Forgotten";
      },
      static_cast<const MemoryState::variant&>(state));
}

// Shared by show, the three review decisions, remember and replace, so each of them answers with
// the memory as the store returned it.
Reply memory_view(const ProjectMemory& memory) {
  Report report;
  report.title = std::string(kTitle);
  report.add_field("ID", memory.id);
  report.add_field("State", state_label(memory.state));
  // A forgotten memory shows its id and state alone: topic, text, source and actions are all left
  // out by returning here.
  if (std::holds_alternative<memory_state::Forgotten>(memory.state)) return Reply{std::move(report), std::nullopt};
  report.add_field("Topic", memory.topic);
  report.add_text(memory.body, Tone::normal);
  if (const auto* person = std::get_if<memory_source::Person>(&memory.source)) {
    report.add_field("Source", "Your correction in chat " + person->session);
  } else if (const auto* agent = std::get_if<memory_source::Agent>(&memory.source)) {
    report.add_field("Source", "Suggested from [inv:" + agent->invocation + "]");
  }
  if (memory.replaces) report.add_field("Replaces", *memory.replaces);
  // Only a pending memory can be accepted or rejected from here, and a replaced one links to its
  // successor instead. Forget is offered in every state that gets this far, rejected and replaced
  // ones included.
  if (memory.state.is_pending()) {
    report.add_action("Accept", "/memory accept " + memory.id);
    report.add_action("Reject", "/memory reject " + memory.id);
  } else if (const auto* by = std::get_if<memory_state::Superseded>(&memory.state)) {
    report.add_action("Show replacement", "/memory show " + by->by);
  }
  report.add_action("Forget", "/memory forget " + memory.id);
  return Reply{std::move(report), std::nullopt};
}

Reply memory_list(const std::vector<ProjectMemory>& memories) {
  Report report;
  report.title = std::string(kTitle);
  std::vector<Row> rows;
  for (const auto& m : memories) {
    // Memories that are no longer live are skipped, but /memory show still reaches them by id.
    if (!m.state.is_live()) continue;
    rows.push_back(Row{{Cell{m.topic, Tone::normal}, Cell{state_label(m.state), Tone::normal}},
                       Tone::normal,
                       "/memory show " + m.id});
  }
  // Tests the rows kept rather than the memories given, so a project whose memories are all past
  // still gets the sentence instead of an empty table.
  if (rows.empty()) {
    report.add_text("No project memories yet.", Tone::normal);
  } else {
    report.add_table({Column{"Topic", Align::left}, Column{"State", Align::left}}, std::move(rows));
  }
  report.add_text(std::string(kRememberHint), Tone::muted);
  return Reply{std::move(report), std::nullopt};
}

// A refusal of the memory rules is passed on as the store words it ("memory
// not found in this project"): the command entry names the command before
// it, so the kind's own "memory: " would name it twice. Every other failure
// (the database, a file) keeps its whole text, which says where it arose.
template <typename T>
std::expected<T, std::string> lifted(std::expected<T, store::StoreError> r) {
  if (r) return std::move(*r);
  if (r.error().kind == store::StoreErrorKind::Memory) {
    // A memory error without this field falls through to the full text below, so no failure is
    // left without words.
    if (const std::string* rule = r.error().fields.find("")) return std::unexpected(*rule);
  }
  return std::unexpected(r.error().full_text());
}

}  // namespace

// Splits the arguments into a sub-command and the rest, then makes the matching store calls.
// Sub-commands are matched exactly, so "Show" gets the usage text.
std::expected<Reply, std::string> memory_command(Interaction& session, std::string_view args, std::stop_token) {
  const std::string_view text = trim_unicode_whitespace(args);
  std::string_view sub = text;
  std::string_view rest;
  // The sub-command ends at the first white-space character, whatever kind.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Trimming the tail moves its start only when the character at `i` is white space. In "show
    // m-1" that first happens at i = 4, which leaves "show" and "m-1".
    if (trim_unicode_whitespace(text.substr(i)).data() != text.data() + i) {
      sub = text.substr(0, i);
      // The rest begins after that one character: skip its continuation bytes.
      std::size_t width = 1;
      while (i + width < text.size() && utf8::is_continuation_byte(text[i + width])) ++width;
      rest = text.substr(i + width);
      break;
    }
  }
  store::Store& store = *session.runtime().store();
  const std::string& project = session.project().id;
  const std::string& chat = session.session().id;

  if (sub.empty() || sub == "list") return memory_list(QIV_TRY(lifted(store::store_memory_list(store, project))));
  // Everything after the sub-command is the id, inner spaces included; an empty one is passed on
  // for the store to judge.
  const std::string id(trim_unicode_whitespace(rest));
  if (sub == "show") return memory_view(QIV_TRY(lifted(store::store_memory_get(store, project, id))));
  if (sub == "accept" || sub == "reject" || sub == "forget") {
    const store::MemoryReview decision = sub == "accept"   ? store::MemoryReview::accept
                                         : sub == "reject" ? store::MemoryReview::reject
                                                           : store::MemoryReview::forget;
    // The chat's id goes along with the decision.
    return memory_view(QIV_TRY(lifted(store::store_memory_review(store, project, id, decision, chat))));
  }
  if (sub == "remember" || sub == "replace") {
    const bool remember = sub == "remember";
    // The first bar splits, so a correction may contain more of them: "style | use a | b" gives
    // the head "style" and the correction " use a | b", which is handed over untrimmed.
    const std::size_t bar = rest.find('|');
    if (bar == std::string_view::npos) {
      if (remember) return std::unexpected("Use " + std::string(kRememberHint));
      return std::unexpected("Use /memory " + std::string(sub) + " id | correction");
    }
    const std::string head(trim_unicode_whitespace(rest.substr(0, bar)));
    const std::string_view correction = rest.substr(bar + 1);
    const MemorySource source = memory_source::Person{chat};
    if (remember) {
      return memory_view(
          QIV_TRY(lifted(store::store_memory_propose(store, project, head, correction, source, std::nullopt))));
    }
    // For replace the head is an id, not a topic. Loading the old memory first supplies the topic
    // the new one keeps, and an unknown id ends the command before anything is proposed.
    const ProjectMemory replaced = QIV_TRY(lifted(store::store_memory_get(store, project, head)));
    return memory_view(QIV_TRY(
        lifted(store::store_memory_propose(store, project, replaced.topic, correction, source, replaced.id))));
  }
  return std::unexpected(std::string(kUsage));
}

}  // namespace qiv::interact
