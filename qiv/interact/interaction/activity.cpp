/*
 * Turns an action name and its JSON input into a line saying what is being done, and a finished
 * action's output into a brief result. activity_line asks the label set first, then
 * builtin_activity_line with its fixed wording for known actions, then generic_activity_line,
 * which guesses a verb from the method name and a subject from common input keys. An empty
 * optional means "no answer, try the next step", so a rule lacking the input it needs can still
 * hand over. result_summary likewise asks the label set before applying its own rules, which read
 * the first lines of the output.
 */
#include "qiv/interact/interaction/activity.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/text.hpp"
#include "qiv/interact/interaction/schedule_wording.hpp"
#include "qiv/interact/interaction/shared_pieces.hpp"

namespace qiv::interact {

namespace {

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// chars is a set, not a sequence: "./" strips any mix of dots and slashes from both ends, so
// "./web/" gives "web" and "." gives nothing. The result is a view into text, which the caller has
// to keep alive.
std::string_view trim_chars(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

std::string trim_end(std::string text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  // Leading white space is kept: only the end of the line is cut.
  const std::size_t keep = static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size();
  // For "  a  " the offset 2 plus the length 1 keeps three bytes, "  a". Text of nothing but white
  // space becomes empty without using the offset. The view points into text, so keep has to be
  // worked out before the resize.
  text.resize(trimmed.empty() ? 0 : keep);
  return text;
}

std::string board_word(const Json& input) {
  const std::string board = text_of(input, "board");
  // A value that starts with "b-" isn't shown to the person, so "b-7" reads as "the board" while
  // "Plans" appears in quotes.
  if (board.empty() || (board.size() >= 2 && board.starts_with("b-"))) return "the board";
  return in_quotes(clip_line(board, 40));
}

std::string board_add(const Json& input) {
  const std::string board = board_word(input);
  const Json* items = input_member(input, "items");
  if (!items || !items->is_array()) return "Adding to " + board;
  // A single item is named by its title; any other number of items, including none, is given as a
  // count.
  if (items->size() == 1) {
    const Json& item = (*items)[0];
    std::string title;
    if (item.is_object()) {
      // The type check has to come before get, which throws for a title that isn't a string.
      if (auto t = item.find("title"); t != item.end() && t->is_string()) title = t->get<std::string>();
    }
    return "Adding " + in_quotes(clip_line(title, 60)) + " to " + board;
  }
  return "Adding " + std::to_string(items->size()) + " items to " + board;
}

std::string board_update(const Json& input) {
  const std::string item = text_of(input, "item");
  const std::string state = text_of(input, "state");
  // A known state decides the wording even if blocked is also filled in. The blocked text counts
  // when state is empty or has some other value, and the text itself isn't shown.
  if (state == "done") return "Marking " + item + " done";
  if (state == "todo") return "Moving " + item + " to To do";
  if (state == "doing") return "Moving " + item + " to In progress";
  if (!text_of(input, "blocked").empty()) return "Marking " + item + " blocked";
  return "Updating " + item + " on the board";
}

std::string agents_schedule(const Json& input) {
  // An id in schedule means an existing schedule is being changed, so the objective and timing are
  // left out.
  if (const std::string schedule = text_of(input, "schedule"); !schedule.empty()) {
    return "Changing schedule " + schedule;
  }
  const std::string to = text_of(input, "to");
  const std::string objective = clip_line(text_of(input, "objective"), 60);
  const std::string when = schedule_timing_text(input);
  std::string line = to.empty() ? "Scheduling " + objective + " " + when
                                : "Scheduling " + to + " to " + objective + " " + when;
  // Both forms put a space before the timing; when there is no timing text, this removes the space
  // left at the end.
  return trim_end(std::move(line));
}

std::string click_verb(const Json& input) {
  // right is tested first, so it wins when double is set as well.
  if (input_true(input, "right")) return "Right-clicking";
  if (input_true(input, "double")) return "Double-clicking";
  return "Clicking";
}

// Accepts ">" and "›" as separators, even mixed, and writes both as " › ": "File> Save" becomes
// "File › Save".
std::string menu_path(std::string_view path) {
  std::vector<std::string_view> pieces;
  static constexpr std::string_view kArrow = "\u203A";
  std::size_t start = 0;
  // Stepping byte by byte can't split a character wrongly, because in UTF-8 neither separator can
  // match starting in the middle of another character. start marks where the current piece begins.
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] == '>') {
      pieces.push_back(path.substr(start, i - start));
      start = ++i;
    } else if (path.substr(i).starts_with(kArrow)) {
      pieces.push_back(path.substr(start, i - start));
      i += kArrow.size();
      start = i;
    } else {
      ++i;
    }
  }
  // The piece after the last separator has nothing to close it, so it is added here. A path
  // without separators thus gives one piece.
  pieces.push_back(path.substr(start));
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += " \u203A ";
    out += trim_unicode_whitespace(pieces[i]);
  }
  return out;
}

std::string files_read(const Json& input) {
  const std::string path = text_of(input, "path");
  const std::string sheet = text_of(input, "sheet");
  const std::string range = text_of(input, "range");
  std::string line = "Reading " + path;
  // With all parts present the line reads like "Reading b.xlsx › Q1 A1:B2"; a missing sheet or
  // range drops out along with its separator.
  if (!sheet.empty()) line += " \u203A " + sheet;
  if (!range.empty()) line += " " + range;
  return line;
}

std::string code_run(const Json& input) {
  if (auto purpose = purpose_text(input)) return clip_line(*purpose, 80);
  std::string runtime = runtime_word(input);
  // runtime_word ends in a space when it isn't empty, and pop_back removes it: "Python " gives
  // "Running Python". The check is needed because pop_back on an empty string is undefined.
  if (!runtime.empty()) {
    runtime.pop_back();
    return "Running " + runtime;
  }
  return "Running code";
}

std::string process_start(const Json& input) {
  // Line breaks are joined before clipping so that the command stays on one line between the
  // backticks.
  std::string line = "Starting `" + clip_line(one_line(text_of(input, "command")), 60) + "`";
  if (auto folder = folder_text(input)) line += " in " + *folder;
  return line;
}

// method is the action name after "computer.". An unknown method gives an empty string, which
// builtin_activity_line turns into no answer so that the generic wording can take over.
std::string computer_line(std::string_view method, const Json& input) {
  const std::string app = text_of(input, "app");
  if (method == "apps") return "Listing the open apps";
  if (method == "active_window") {
    return "Reading the remembered app's window name and identifier, not its contents or controls";
  }
  if (method == "see") return "Taking a picture of " + app + "'s window";
  if (method == "look") return "Looking at " + app;
  if (method == "open") return "Opening " + app;
  if (method == "click") return click_verb(input) + " " + element_text(input) + " in " + app;
  if (method == "point") {
    const std::string what = text_of(input, "what");
    // A point without a description of its target is called "a spot"; click, by contrast, names
    // its target through element_text.
    if (what.empty()) return click_verb(input) + " a spot in " + app;
    return click_verb(input) + " " + clip_line(what, 60) + " in " + app;
  }
  if (method == "type") {
    return "Typing " + in_quotes(clip_line(text_of(input, "text"), 60)) + " into " + element_text(input) + " in " + app;
  }
  if (method == "keys") return "Pressing " + text_of(input, "keys") + " in " + app;
  if (method == "menu") {
    const std::string path = text_of(input, "path");
    if (path.empty()) return "Reading the menus of " + app;
    return "Choosing " + menu_path(path) + " in " + app;
  }
  if (method == "draft" || method == "send") {
    return std::string(method == "draft" ? "Drafting " : "Sending ") + in_quotes(clip_line(text_of(input, "text"), 60)) +
           " to " + text_of(input, "recipient") + " in " + app;
  }
  if (method == "cancel") return "Clearing the draft to " + text_of(input, "recipient") + " in " + app;
  if (method == "scroll") {
    // Any direction other than "up", including a missing one, reads as "down".
    return std::string("Scrolling ") + (text_of(input, "direction") == "up" ? "up" : "down") + " in " + app;
  }
  return {};
}

}  // namespace

// Returns nothing for an action it doesn't know. Both activity_line and action_approval_label rely
// on that to move on to their next fallback, so a new rule here changes approval texts too, unless
// that action has an approval rule of its own.
std::optional<std::string> builtin_activity_line(std::string_view action, const Json& input) {
  if (action == "board.add") return board_add(input);
  if (action == "board.list") return "Reading the boards";
  if (action == "board.update") return board_update(input);
  if (action == "work.later") return "Looking into it";
  if (action == "agents.wait") return "Waiting for delegated work";
  if (action == "agents.start") return "Starting a conversation with " + text_of(input, "to");
  if (action == "agents.create") return "Creating agent " + text_of(input, "name");
  if (action == "agents.message") return "Messaging " + text_of(input, "to");
  if (action == "agents.delegate") {
    const std::string to = text_of(input, "to");
    const std::string objective = text_of(input, "objective");
    if (objective.empty()) return "Delegating to " + to;
    return "Delegating to " + to + ": " + clip_line(objective, 60);
  }
  if (action == "agents.schedule") return agents_schedule(input);
  if (action == "agents.unschedule") {
    return input_true(input, "pause") ? "Pausing a scheduled task" : "Stopping a scheduled task";
  }
  if (action == "program.files") return "Looking at what changed in the folder";
  // The exact name program.files has to be tested before this prefix, which would otherwise catch
  // it. Without a title there is no fixed wording, and the caller's fallback decides.
  if (action.starts_with("program.")) {
    std::string title = text_of(input, "title");
    if (title.empty()) return std::nullopt;
    return title;
  }
  if (action == "code.run") return code_run(input);
  if (action == "files.list") {
    const std::string path = text_of(input, "path");
    // place is a view into path, so path has to stay a named variable. Paths such as "", "." and
    // "./" all trim to nothing and mean the project folder.
    const std::string_view place = trim_chars(path, "./");
    if (place.empty()) return "Looking in the project folder";
    return "Looking in " + std::string(place);
  }
  if (action == "files.read") return files_read(input);
  if (action == "files.edit") return "Editing " + text_of(input, "path");
  if (action == "files.write") return "Writing " + text_of(input, "path");
  if (action == "files.search") return "Searching for " + in_quotes(clip_line(text_of(input, "query"), 60));
  if (action == "process.list") {
    const std::string id = text_of(input, "id");
    if (id.empty()) return "Checking the processes";
    return "Reading the output of " + id;
  }
  if (action == "process.stop") return "Stopping " + text_of(input, "id");
  if (action == "process.start") return process_start(input);
  if (action == "diagram.read") return "Reading a diagram";
  if (action == "diagram.create") {
    const std::string title = text_of(input, "title");
    if (title.empty()) return "Drawing a diagram";
    return "Drawing " + in_quotes(clip_line(title, 60));
  }
  if (action.starts_with("computer.")) {
    // 9 is the length of "computer.", so "computer.click" passes on "click".
    std::string line = computer_line(action.substr(9), input);
    if (line.empty()) return std::nullopt;
    return line;
  }
  return std::nullopt;
}

// Prefers the element's name, then its ref, and otherwise says "an element". An empty name counts
// as missing.
std::string element_text(const Json& input) {
  if (std::string name = text_of(input, "name"); !name.empty()) {
    std::string_view rest = name;
    // Strip the straight and curly double quotes a name may already carry.
    static constexpr std::array<std::string_view, 3> kQuotes = {"\"", "\u201C", "\u201D"};
    // Repeats until a whole pass removes nothing, since taking off one kind of quote can uncover
    // another. The name thus ends up in a single pair of curly quotes, however many it came with.
    for (bool cut = true; cut;) {
      cut = false;
      for (auto q : kQuotes) {
        if (rest.starts_with(q)) rest.remove_prefix(q.size()), cut = true;
        if (rest.ends_with(q)) rest.remove_suffix(q.size()), cut = true;
      }
    }
    return "\u201C" + clip_line(rest, 60) + "\u201D";
  }
  if (const Json* ref = input_member(input, "ref")) {
    // A ref may be a number or a string with brackets: 12 and "[12]" both read "element 12". Any
    // other type falls through to the general wording.
    if (ref->is_number()) return "element " + print_json(*ref);
    if (ref->is_string()) return "element " + std::string(trim_chars(ref->get_ref<const std::string&>(), "[]"));
  }
  return "an element";
}

std::string humanise_action(std::string_view action) {
  std::string out(action);
  // Dots and underscores become spaces, so "acme.frob_it" is passed on as "acme frob it".
  for (char& c : out) {
    if (c == '.' || c == '_') c = ' ';
  }
  return capitalise(out);
}

namespace {

struct VerbRow {
  std::string_view verb;
  std::vector<std::string_view> words;
};

// Built once, on the first call. The order of rows matters, because verb_of returns the first row
// that matches; the views point at string literals and stay valid.
const std::vector<VerbRow>& verb_table() {
  static const std::vector<VerbRow> table = {
      {"Reading", {"read", "open", "cat", "view", "load"}},
      {"Listing", {"list", "ls", "entries", "tree"}},
      {"Searching", {"search", "find", "grep", "query", "lookup", "match"}},
      {"Writing", {"save", "write", "put", "store", "append"}},
      {"Editing", {"edit", "update", "patch", "replace", "rewrite"}},
      {"Running", {"run", "exec", "execute", "shell", "test", "build"}},
      {"Measuring", {"count", "wordcount", "measure", "stats", "size"}},
      {"Fetching", {"fetch", "get", "http", "download", "request", "curl"}},
      {"Inspecting", {"info", "inspect", "describe", "show", "status", "health"}},
      {"Deleting", {"delete", "remove", "rm"}},
      {"Creating", {"create", "new", "make", "init"}},
      {"Tracing", {"trace", "watch", "monitor"}},
      {"Analyzing", {"analyze", "analyse", "triage", "check", "scan"}},
      {"Comparing", {"compare", "diff"}},
      {"Summarizing", {"summarize", "summary"}},
      {"Extracting", {"extract"}},
  };
  return table;
}

std::optional<std::string_view> verb_of(std::string_view method) {
  for (const auto& row : verb_table()) {
    for (auto word : row.words) {
      // Short words match just at the start, since as endings they would hit by accident:
      // "details" ends in "ls" but isn't a listing. Longer words also match at the end, and the
      // row order decides between two hits: "getlist" is Listing, because that row comes before
      // the one with "get". The method has to be in lower case already.
      if (method.starts_with(word) || (word.size() >= 4 && method.ends_with(word))) return row.verb;
    }
  }
  return std::nullopt;
}

// The order is the priority: a path is preferred to an id, and free text and prompts come last.
constexpr std::array<std::string_view, 17> kSubjectKeys = {"path",   "file",   "name",     "query", "term",   "pattern",
                                                           "command", "cmd",   "url",      "host",  "domain", "target",
                                                           "at",      "artifact", "id",    "text",  "prompt"};

}  // namespace

std::string generic_activity_line(std::string_view action, const Json& input) {
  const auto dot = action.find('.');
  const std::string_view name_space = action.substr(0, dot);
  // Only the part after the first dot is searched for a verb; an action without a dot is used
  // whole. Lower case is needed to match the verb table.
  const std::string method = ascii_lowered(dot == std::string_view::npos ? action : action.substr(dot + 1));
  const auto verb = verb_of(method);

  std::optional<std::string> subject;
  bool quote = false;
  if (input.is_object()) {
    // Takes the first key with a usable value. A blank string, a list, an object, a boolean or
    // null is passed over, and the search goes on to the next key.
    for (auto key : kSubjectKeys) {
      auto found = input.find(key);
      if (found == input.end()) continue;
      if (found->is_string() && !trim_unicode_whitespace(found->get_ref<const std::string&>()).empty()) {
        subject = found->get<std::string>();
      } else if (found->is_number()) {
        subject = print_json(*found);
      } else {
        continue;
      }
      // Search words get quotes to set them apart from the sentence, while paths, names and
      // numbers stay bare.
      quote = key == "term" || key == "query" || key == "pattern";
      break;
    }
  }
  // Cut before the quotes are added, so they don't count towards the 60 characters.
  if (subject) subject = clip_line(*subject, 60);

  // "acme.search" with the query "cats" gives: Searching "cats".
  if (verb && subject) return std::string(*verb) + " " + (quote ? in_quotes(*subject) : *subject);
  if (verb) {
    // With a verb but no subject, the part before the dot serves as the object: "disk_usage.scan"
    // gives "Analyzing disk usage".
    std::string place(name_space);
    for (char& c : place) {
      if (c == '_' || c == '-') c = ' ';
    }
    return std::string(*verb) + " " + place;
  }
  if (subject) return humanise_action(action) + " \u00B7 " + *subject;
  return humanise_action(action);
}

// Ends with a step that has an answer for any action. For example, program.run without a title
// gets no fixed line, and with the command "make" the generic step gives "Running make".
std::string activity_line(const Labels& labels, std::string_view action, const Json& input) {
  if (auto line = labels.activity_line(action, input)) return *line;
  if (auto line = builtin_activity_line(action, input)) return *line;
  return generic_activity_line(action, input);
}

// ok is passed to the label set; the rules below go by the output text alone. Empty output counts
// as an empty first line.
std::string result_summary(const Labels& labels, std::string_view action, bool ok, std::string_view output) {
  if (auto text = labels.result_summary(action, ok, output)) return *text;
  const std::vector<std::string> all = lines(output);
  const std::string first = all.empty() ? std::string() : all[0];
  if (action == "code.run") {
    // Expects the exit status on the first line and perhaps the written files on the second. "exit
    // 0" then "wrote a.csv" gives "Wrote a.csv"; with "exit 1" the status is kept: "exit 1; wrote
    // a.csv".
    if (all.size() >= 2 && all[1].starts_with("wrote ")) {
      // 6 is the length of "wrote ", so what remains is the list of files.
      const std::string files = all[1].substr(6);
      if (first == "exit 0") return "Wrote " + files;
      return first + "; wrote " + files;
    }
    // Success without files becomes "Done"; any other first line is shown as it stands.
    return first == "exit 0" ? "Done" : first;
  }
  if (action.starts_with("process.")) {
    std::string_view text = first;
    // Drops everything up to the first ": ", so "p-1: still running" leaves "still running". A
    // line without that separator is kept whole.
    if (auto colon = text.find(": "); colon != std::string_view::npos) text.remove_prefix(colon + 2);
    return capitalise(text);
  }
  if (action.starts_with("files.")) {
    // Cuts the version note and whatever follows it: "Saved a.md (version 3)" becomes "Saved
    // a.md".
    const auto cut = first.find(" (version ");
    return cut == std::string::npos ? first : first.substr(0, cut);
  }
  return first;
}

}  // namespace qiv::interact
