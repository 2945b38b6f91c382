/*
 * Matches a meta-tool call by its exact name to one handler, which reads the JSON arguments
 * leniently, does its work through the services in MetaToolInput and returns the text for the
 * model. Handlers that can fail on storage return a MetaToolOutcome; the others return plain
 * strings that convert to one. What outlives the call (loaded actions, acquired adapters, the
 * research JSON, metrics, events) is reached through pointers the caller owns, and a null one is
 * skipped. Arguments are checked before an event goes out or the store is written, so a usage
 * error leaves neither behind.
 */
#include "qiv/runtime/harness/meta_dispatch.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/ids.hpp"
#include "qiv/core/records/focus.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/runtime/harness/evidence.hpp"
#include "qiv/runtime/harness/evidence_lookup.hpp"
#include "qiv/runtime/harness/meta_tools.hpp"
#include "qiv/runtime/harness/working_state.hpp"
#include "qiv/store/artifact_index.hpp"

namespace qiv::runtime::harness {
namespace {

// Compared with the incoming name and also used as the action name in the approval request and its
// events, so these stay the same text.
constexpr std::string_view kAcquire = "acquire_capability";

// ---- Argument readers ----

// A member that is a non-empty text.
std::optional<std::string> optional_text(const Json& args, std::string_view key) {
  // A missing member or one of another type reads as empty here, so it ends as nullopt just like
  // an empty text.
  std::string text = json_string_field(args, key);
  if (text.empty()) return std::nullopt;
  return text;
}

// A member that is a text, empty or not.
std::optional<std::string> given_text(const Json& args, std::string_view key) {
  // Keeps "" apart from a missing member, which optional_text does not; get_evidence needs the
  // difference for its view and label.
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A member that is a non-negative integer.
std::optional<std::uint64_t> count(const Json& args, std::string_view key) {
  // Gives nullopt for a negative, fractional or quoted number, so callers fall back to their
  // default through value_or: a limit of -5, 2.5 or "3" becomes 40 in get_evidence. Zero is kept
  // as zero.
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(std::string(key));
  if (it == args.end()) return std::nullopt;
  // Unsigned values are taken before the signed read below, where a number above the int64 range,
  // such as 2^63, would come out negative and be dropped.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Both the pointer and the sink behind it are tested, because calling an empty std::function
// throws.
void emit(const MetaToolInput& in, HarnessEvent event) {
  if (in.events && *in.events) (*in.events)(std::move(event));
}

// ---- present ----

bool has_control_character(std::string_view text) {
  bool found = false;
  // Walks code points, not bytes, so a control character of two bytes such as U+0085 is found. The
  // callback overwrites `found` each time; returning false at the first hit stops the walk before
  // a later plain character can reset it.
  utf8::for_each_char(text, [&](const utf8::Char& ch) {
    const auto c = static_cast<UChar32>(ch.cp);
    // Malformed UTF-8 counts as a control character. U+2028 and U+2029 break lines but have
    // Unicode categories of their own, so they are named here.
    found = !ch.valid || u_charType(c) == U_CONTROL_CHAR || c == 0x2028 || c == 0x2029;
    return !found;
  });
  return found;
}

bool is_web_address(std::string_view locator) {
  const std::string lower = ascii_lowered(locator.substr(0, 8));
  std::string_view rest;
  if (lower.starts_with("https://")) {
    rest = locator.substr(8);
  } else if (lower.starts_with("http://")) {
    rest = locator.substr(7);
  } else {
    return false;
  }
  if (rest.empty() || rest.front() == '/' || has_control_character(locator)) return false;
  // A plain space is not a control character, so it needs its own test.
  for (char c : locator)
    if (c == ' ') return false;
  return true;
}

// A path relative to the project folder that does not climb out of it.
bool stays_in_project(std::string_view path) {
  if (path.empty() || has_control_character(path)) return false;
  if (path.front() == '/' || path.front() == '\\' || path.front() == '~') return false;
  if (path.size() >= 2 && path[1] == ':') return false;  // a drive letter
  int depth = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    // Both slashes separate parts, so a backslash cannot hide a ".." inside a longer name.
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      // Tested at every step, not at the end: ../a would finish at depth 0 although it left the
      // folder on the way.
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

// Every refusal returns before the emit, so a listener hears of a directive only once it has
// passed the checks.
std::string present(const MetaToolInput& in, const Json& args) {
  const std::string view = json_string_field(args, "view");
  if (view.empty()) return "error: `present` needs a `view` (file, artifact, evidence, \u2026).";
  PresentDirective d;
  d.view = view;
  d.artifact = optional_text(args, "artifact");
  d.path = optional_text(args, "path");
  d.locator = optional_text(args, "locator");
  d.pane = optional_text(args, "pane");
  d.note = optional_text(args, "note");

  // The path is checked whatever the view is, while a locator has rules just for terminal and
  // browser; an evidence locator such as inv:1234 passes through.
  if (d.path && !stays_in_project(*d.path)) {
    return "error: `present` shows only files of this project: give the path relative to the project folder, "
           "without `..`.";
  }
  if (view == "terminal" && d.locator && has_control_character(*d.locator)) {
    return "error: a terminal command for `present` must be one line without control characters; the person runs "
           "it by pressing Enter.";
  }
  if (view == "browser" && d.locator && !is_web_address(*d.locator)) {
    return "error: the browser opens only http:// or https:// addresses.";
  }

  // The description must be built first, since the next line moves the directive away.
  std::string description = present_directive_text(d);
  emit(in, event::Present{std::move(d)});
  return "presented to the user: " + description;
}

// ---- load_action, list_actions ----

std::string load_action(const MetaToolInput& in, const Json& args) {
  // Normalising before the lookup makes files__read and files.read the same entry in
  // loaded_actions.
  const std::string name = action_name_from_wire(json_string_field(args, "name"));
  auto found = find_action(*in.engine, in.project, name);
  // An action hidden in Plan mode gets the same reply as one that does not exist, and is not added
  // to the loaded list.
  if (!found || !action_visible(*found, in.changes_allowed)) {
    return "no action named `" + name + "`. Use list_actions to see an adapter's actions.";
  }
  if (in.loaded_actions) {
    // The scan keeps the list free of duplicates and in order of first loading; a repeated load
    // still gets the success reply.
    bool loaded = false;
    for (const auto& n : *in.loaded_actions) loaded = loaded || n == name;
    if (!loaded) in.loaded_actions->push_back(name);
  }
  return "loaded `" + name + "` (" + found->summary + "). Its input schema is now available; call it directly.";
}

std::string list_actions(const MetaToolInput& in, const Json& args) {
  // Accepts a full action name as well: files.read gives the namespace files. The normalised name
  // is a temporary, so ns keeps its own copy.
  const std::string ns(action_name_split_namespace(action_name_from_wire(json_string_field(args, "adapter"))));
  auto listed = plan_mode_filter(in.changes_allowed,
                                 namespace_descriptors(in.engine->adapters_for_project(in.project), ns));
  // Also reached when the adapter exists but Plan mode filters out all its actions.
  if (listed.empty()) return "no adapter named `" + ns + "`. See the capability index.";
  std::string out = "actions in " + ns + ":\n";
  for (const auto& d : listed) out += "  " + d.name + " \u2014 " + d.summary + "\n";
  return out;
}

// ---- record_note, record_state ----

MetaToolOutcome record_note(const MetaToolInput& in, const Json& args) {
  const std::string kind = json_string_field(args, "kind");
  const std::string body = json_string_field(args, "body");
  // The stored note carries the mapped kind, while the event and the reply repeat the word the
  // model gave: "Finding" is stored as note.
  const Note note = Note::make(note_kind_from_name(kind), body, Author::agent);
  // Stored before the event is emitted, so a failed write announces nothing.
  if (auto stored = store_note_put(*in.engine->store(), in.project, note); !stored) {
    return std::unexpected(RuntimeError::from_store(stored.error()));
  }
  emit(in, event::Note{kind, body});
  return "recorded " + kind + " note.";
}

MetaToolOutcome record_state(const MetaToolInput& in, const Json& args) {
  const std::string kind = json_string_field(args, "kind");
  // Exactly "note" goes to the notes and leaves the research state and its counter alone; "Note"
  // with a capital takes the path below.
  if (kind == "note") {
    const std::string text = json_string_field(args, "text");
    const Note note = Note::make(NoteKind::note, text, Author::agent);
    if (auto stored = store_note_put(*in.engine->store(), in.project, note); !stored) {
      return std::unexpected(RuntimeError::from_store(stored.error()));
    }
    emit(in, event::Note{"note", text});
    return std::string("recorded note.");
  }
  // Counted before the state is read or stored, so an update that fails later is counted too.
  if (in.metrics) ++in.metrics->state_updates;
  const std::string text = json_string_field(args, "text");
  ResearchState state;
  // Without a working state from the caller, the change is applied to an empty ResearchState. JSON
  // that does not parse ends the dispatch and leaves the caller's copy as it was.
  if (in.research) {
    auto read = research_state_from_json(*in.research);
    if (!read) return std::unexpected(RuntimeError::from_json(read.error()));
    state = std::move(*read);
  }
  research_state_apply(state, kind, text, args);
  // The caller's copy is renewed before the store is written, so it holds the change even if the
  // put below returns an error.
  if (in.research) *in.research = research_state_to_json(state);
  if (auto stored = store_research_state_put(*in.engine->store(), in.project, in.session_id, state); !stored) {
    return std::unexpected(RuntimeError::from_store(stored.error()));
  }
  emit(in, event::StateUpdate{kind, text});
  return "recorded " + kind + ".";
}

// ---- get_evidence, search_evidence, search_knowledge ----

void count_retrieval(const MetaToolInput& in) {
  // Called first by the three search handlers, so lookups that find nothing are counted as well.
  if (!in.metrics) return;
  ++in.metrics->evidence_reused;
  ++in.metrics->retrievals;
}

MetaToolOutcome get_evidence(const MetaToolInput& in, const Json& args) {
  count_retrieval(in);
  const std::string locator = json_string_field(args, "invocation");
  EvidenceView view;
  view.path = given_text(args, "path");
  view.match = given_text(args, "match");
  view.offset = count(args, "offset");
  // Passes a given 0 on unchanged; the default of 40 stands in for a missing or unusable limit
  // alone.
  view.limit = count(args, "limit").value_or(40);
  std::string label = "get_evidence " + locator;
  // A path given as "" still adds its dot, so the label shows that the member was there.
  if (view.path) label += "." + *view.path;
  if (view.match) label += " match \"" + *view.match + "\"";
  emit(in, event::Retrieval{std::move(label)});
  auto found = invocation_lookup_by_locator(*in.engine->store(), in.project, locator);
  // Two layers: the outer one fails when the store cannot be read, the inner one is empty when no
  // call matches, which is an ordinary reply.
  if (!found) return std::unexpected(RuntimeError::from_store(found.error()));
  if (!*found) return "no invocation matching `" + locator + "`.";
  return evidence_view_render((*found)->output, view);
}

std::string search_evidence(const MetaToolInput& in, const Json& args) {
  count_retrieval(in);
  const std::string query = json_string_field(args, "query");
  const std::uint64_t limit = count(args, "limit").value_or(10);
  emit(in, event::Retrieval{"search_evidence \"" + query + "\""});
  std::vector<ArtifactHit> hits;
  // A search service given by the caller replaces the store's search; if it finds nothing, the
  // store is not tried after it.
  if (in.artifact_search) {
    hits = in.artifact_search->search(in.project, query, limit);
  } else if (in.engine && in.engine->store()) {
    hits = store::store_search_artifacts(*in.engine->store(), in.project, query, limit);
  }
  if (hits.empty()) {
    return "no stored file or document matches \"" + query +
           "\". This searches stored artifacts only: to get new data, load and call an action from the capability "
           "index; to search a result you already have, use get_evidence with match.";
  }
  std::string out = fmt::format("{} match(es) for \"{}\":\n", hits.size(), query);
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const ArtifactHit& hit = hits[i];
    out += fmt::format("  art:{} {} ({}) score {:.2f}\n", id_short12(hit.artifact_id), hit.name, hit.kind,
                       static_cast<double>(hit.score));
    // Matching lines are quoted for the first five hits; later hits get their heading line alone,
    // which bounds the reply.
    if (i < 5) {
      for (const auto& line : evidence_matching_lines(*in.engine, hit.artifact_id, query)) out += "      > " + line + "\n";
    }
  }
  return out;
}

std::string search_knowledge(const MetaToolInput& in, const Json& args) {
  count_retrieval(in);
  const std::string query = json_string_field(args, "query");
  const std::uint64_t limit = count(args, "limit").value_or(4);
  // Emitted before the check for a source, so an attempt shows up even when no knowledge is
  // configured.
  emit(in, event::Retrieval{"search_knowledge \"" + query + "\""});
  if (!in.knowledge) return "external knowledge is not configured for this agent.";
  const auto items = in.knowledge->search(query, limit);
  if (items.empty()) return "no knowledge matched \"" + query + "\". This is background only; rely on gathered evidence.";
  std::string out = "external knowledge for \"" + query + "\" (cite as shown; background, not observations):\n";
  for (const auto& item : items) out += item.citation + " " + item.text + "\n";
  return out;
}

// ---- capabilities ----

std::string capability(const MetaToolInput& in, std::string_view tool, const Json& args, std::stop_token stop) {
  // Comes before the test for a source, so Plan mode gives this reply in either case. Finding and
  // proposing stay available in Plan.
  if (tool == kAcquire && !in.changes_allowed) return "unavailable in Plan: do not connect or install anything.";
  if (!in.capabilities) return "capability acquisition is not enabled for this agent.";
  const std::string need = json_string_field(args, "need");
  if (need.empty()) return "error: this meta-tool needs a `need` (a capability slug or free-text description).";

  if (tool == "find_capability" || tool == "propose_capability") {
    std::string text = tool == "find_capability" ? in.capabilities->find(need, stop) : in.capabilities->propose(need, stop);
    emit(in, event::Capability{std::string(tool), text});
    return text;
  }

  bool approved = false;
  bool ask = true;
  // asks_first is consulted only when acquiring unasked is allowed at all; both conditions must
  // hold to skip the person.
  if (in.unasked_acquire_allowed && !in.capabilities->asks_first(need)) {
    approved = true;
    ask = false;
  }
  // With no gate, `approved` stays false and the call goes on to acquire below, which then gets an
  // unapproved request.
  if (ask && in.approvals) {
    const Json input = Json::object({{"need", need}});
    const ActionDescriptor described = ActionDescriptor::make(std::string(kAcquire), "acquire a new capability", RiskTier::mutate);
    ApprovalRequest request;
    request.action = described.name;
    request.summary = described.summary;
    // The trimmed need is part of the class, so each need is its own class: " calendar " under the
    // class capabilities becomes capabilities:calendar.
    request.class_ = approval_class(in.approval_classifier, kAcquire, input) + ":" +
                     std::string(trim_unicode_whitespace(need));
    request.preview = format_call_brief(kAcquire, input);
    request.input = input;
    request.risk = described.risk;
    // With this set, an answer of allow_always comes back from the gate as allow_once.
    request.ask_each_time = true;
    // Sent before the wait, so a listener knows of the request while decide is still pending.
    emit(in, event::ApprovalRequested{request});
    auto decided = until_cancelled(in.signals, stop, [&](std::stop_token t) {
      return in.approvals->decide(request, nullptr, nullptr, t);
    });
    // A cancelled wait or a missing answer leaves `approved` false and emits no resolution; every
    // decision other than deny approves.
    if (decided && *decided) {
      emit(in, event::ApprovalResolved{std::string(kAcquire), request.class_, **decided});
      approved = **decided != ApprovalDecision::deny;
    }
  }
  // Called after a refusal too, with approved false: the source decides what to answer in that
  // case.
  AcquireOutcome acquired = in.capabilities->acquire(need, approved, stop);
  // After a stop the text is still returned, but the new adapters are not handed to the caller and
  // no event is sent.
  if (stop.stop_requested()) return acquired.text;
  if (in.acquired_adapters) {
    for (auto& adapter : acquired.adapters) in.acquired_adapters->push_back(std::move(adapter));
  }
  emit(in, event::Capability{std::string(kAcquire), acquired.text});
  return acquired.text;
}

}  // namespace

std::string action_name_from_wire(std::string_view name) {
  const std::string trimmed(trim_unicode_whitespace(name));
  // A name that already has a dot is left alone, so files.read__x keeps its underscores.
  if (trimmed.find('.') != std::string::npos) return trimmed;
  std::string out;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    // Pairs are taken from the left and the second underscore is skipped: a___b becomes a._b. At
    // the last character compare sees one character, which cannot equal "__".
    if (trimmed.compare(i, 2, "__") == 0) {
      out.push_back('.');
      ++i;
    } else {
      out.push_back(trimmed[i]);
    }
  }
  return out;
}

// in.call must be set, since it is read without a test. Names are compared as they come, without
// trimming or change of case.
MetaToolOutcome dispatch_meta_tool(const MetaToolInput& in, std::stop_token stop) {
  const std::string& name = in.call->name;
  const Json& args = in.call->arguments;
  if (name == "present") return present(in, args);
  if (name == "load_action") return load_action(in, args);
  if (name == "list_actions") return list_actions(in, args);
  if (name == "record_note") return record_note(in, args);
  if (name == "record_state") return record_state(in, args);
  if (name == "get_evidence") return get_evidence(in, args);
  if (name == "search_evidence") return search_evidence(in, args);
  if (name == "search_knowledge") return search_knowledge(in, args);
  if (name == "find_capability" || name == "propose_capability" || name == kAcquire) {
    return capability(in, name, args, stop);
  }
  return "error: unknown meta-tool `" + name + "`.";
}

}  // namespace qiv::runtime::harness
