/*
 * Translates the agent's JSON into the program's own terms, in two separate ways. Session updates
 * change the run's AcpUpdateState and send events, with a tool call remembered by id until its
 * result arrives. A tool call that needs permission becomes an ApprovalRequest, whose preview
 * shows the command or the changed lines and whose class says what a grant would cover. For that,
 * paths are resolved on disk to tell the run's folder from the rest. Fields that are missing or of
 * the wrong type lead to defaults or to the update being ignored.
 */
#include "qiv/acp/updates.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "qiv/acp/json_fields.hpp"
#include "qiv/acp/limits.hpp"
#include "qiv/core/records/risk.hpp"
#include "qiv/core/text.hpp"
#include "qiv/runtime/events/harness_event.hpp"

namespace qiv::acp {
namespace {

// Turns an amount into whole millionths, so 0.0123 becomes 12300. NaN, zero and negative amounts
// give 0.
std::uint64_t micro_usd(double amount) {
  const double scaled = std::round(amount * 1'000'000.0);
  if (std::isnan(scaled) || scaled <= 0) return 0;
  // Tested before the cast, since converting a double that does not fit is undefined. The literal
  // rounds to 2^64 as a double, so values below it fit; infinity ends here as well.
  if (scaled >= 18'446'744'073'709'551'615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(scaled);
}

// Gives none for a path that does not exist or cannot be resolved; the error code form keeps it
// from throwing for that.
std::optional<std::filesystem::path> canonical_of(const std::filesystem::path& path) {
  std::error_code ec;
  auto out = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

// The parts of `path` after `base`, when it begins with base part by part.
std::optional<std::vector<std::filesystem::path>> parts_below(const std::filesystem::path& path,
                                                             const std::filesystem::path& base) {
  // Whole parts are compared, not characters, so /work/app is no base of /work/application. A path
  // equal to the base gives an empty list, which differs from none.
  auto p = path.begin();
  for (const auto& part : base) {
    if (part.empty()) continue;  // a trailing separator
    if (p == path.end() || *p != part) return std::nullopt;
    ++p;
  }
  std::vector<std::filesystem::path> rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest.push_back(*p);
  }
  return rest;
}

// The lines are views into the given text, which must outlive them. A final line feed adds no
// empty line: "a\nb\n" gives a and b, while "a\n\nb" gives a, an empty line and b.
std::vector<std::string_view> diff_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto feed = text.find('\n');
    lines.push_back(text.substr(0, feed));
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return lines;
}

// Shows, for each diff, the removed lines and then the added ones, without the lines both texts
// share at the start and the end. Old a, b, c against new a, x, c gives head 1 and tail 1, so only
// b and x are shown.
std::string diff_text(const Json& tool_call) {
  std::vector<std::string> shown;
  const Json& content = field(tool_call, "content");
  if (content.is_array()) {
    for (const auto& element : content) {
      const auto* type = text_field(element, "type");
      if (type == nullptr || *type != "diff") continue;
      const auto* old_text = text_field(element, "oldText");
      const auto* new_text = text_field(element, "newText");
      const auto old_lines = diff_lines(old_text != nullptr ? std::string_view(*old_text) : std::string_view());
      const auto new_lines = diff_lines(new_text != nullptr ? std::string_view(*new_text) : std::string_view());
      std::size_t head = 0;
      while (head < old_lines.size() && head < new_lines.size() && old_lines[head] == new_lines[head]) ++head;
      std::size_t tail = 0;
      // Taking head off both sizes keeps a line from being counted at both ends. With old a, a and
      // new a, head is 1 and tail must stay 0; otherwise the removed line would not be shown.
      while (tail < old_lines.size() - head && tail < new_lines.size() - head &&
             old_lines[old_lines.size() - 1 - tail] == new_lines[new_lines.size() - 1 - tail]) {
        ++tail;
      }
      for (std::size_t i = head; i < old_lines.size() - tail; ++i) shown.push_back("  - " + std::string(old_lines[i]));
      for (std::size_t i = head; i < new_lines.size() - tail; ++i) shown.push_back("  + " + std::string(new_lines[i]));
    }
  }
  // The limit holds for all diffs of the call together. The number left out is taken before the
  // list is cut, and the note comes on top of the limit.
  if (shown.size() > kDiffLinesShown) {
    const auto left_out = shown.size() - kDiffLinesShown;
    shown.resize(kDiffLinesShown);
    shown.push_back("  (" + std::to_string(left_out) + " more lines)");
  }
  std::string out;
  // The line feed comes first so that the result can be appended straight to a preview line;
  // without diffs it is empty.
  for (const auto& line : shown) out += "\n" + line;
  return out;
}

// Only the last part of the path counts, so /bin/bash is a shell like bash.
bool is_shell(std::string_view program) {
  const auto slash = program.rfind('/');
  const auto name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  return name == "sh" || name == "zsh" || name == "bash" || name == "dash";
}

std::optional<std::string> command_of(const Json& tool_call) {
  const Json& found = field(field(tool_call, "rawInput"), "command");
  const Json* command = &found;
  std::string out;
  if (command->is_array()) {
    std::vector<std::string> words;
    for (const auto& word : *command) {
      if (word.is_string()) words.push_back(word.get<std::string>());
    }
    // A shell that merely wraps a script is dropped: bash, -lc, "npm test" shows as npm test.
    // Other lists are quoted and joined into one line.
    if (words.size() == 3 && is_shell(words[0]) && (words[1] == "-lc" || words[1] == "-c")) {
      out = words[2];
    } else {
      out = shell_quote_args(words);
    }
  } else if (command->is_string()) {
    out = command->get<std::string>();
  } else {
    return std::nullopt;
  }
  out = std::string(trim_unicode_whitespace(out));
  // A blank command counts as none, so acp_tool_call_describe does not offer it as something to
  // run.
  if (out.empty()) return std::nullopt;
  return out;
}

// "cd <folder> && rest" becomes rest when the folder is the run's own: the
// agent's shell starts there, so the change of folder says nothing. A word
// is resolved against the run's folder, where that shell runs.
std::string without_cd_to_folder(const std::string& command, const std::filesystem::path& folder) {
  std::string_view rest = command;
  // A command in a form not recognised here is returned whole, so the prefix disappears only when
  // it surely names the run's folder. In /work/app, "cd /work/app && npm test" becomes "npm test".
  if (!rest.starts_with("cd ")) return command;
  rest.remove_prefix(3);
  std::string_view word;
  if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
    // The word ends at the next quote of the same kind; without one the command is left as it is.
    const auto close = rest.find(rest.front(), 1);
    if (close == std::string_view::npos) return command;
    word = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
  } else {
    const auto blank = rest.find(' ');
    if (blank == std::string_view::npos) return command;
    word = rest.substr(0, blank);
    // The blank stays in rest, and the loop below skips it together with any further blanks or
    // tabs.
    rest.remove_prefix(blank);
  }
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (!rest.starts_with("&&")) return command;
  rest.remove_prefix(2);
  bool same = word == ".";
  if (!same) {
    const std::filesystem::path target(word);
    // Both folders are resolved before they are compared, so a link to the run's folder counts as
    // that folder. A target that does not exist leaves the command whole.
    const auto resolved = canonical_of(target.is_absolute() ? target : folder / target);
    if (!resolved) return command;
    const auto own = canonical_of(folder);
    same = own && std::ranges::equal(*resolved, *own);
  }
  if (!same) return command;
  return std::string(trim_unicode_whitespace(rest));
}

}  // namespace

// Prefers the text after the last tool call: "Looking.", a call, then "Done." gives "Done.". When
// only blanks follow the call, all the text of the run is used.
std::string AcpUpdateState::answer() const {
  const auto last = trim_unicode_whitespace(final_text);
  if (!last.empty()) return std::string(last);
  return std::string(trim_unicode_whitespace(text));
}

// Applies one update; kinds not named here are ignored, and state is kept even when there is no
// event sink.
void acp_session_update_apply(AcpUpdateState& state, const Json& update, const EventSink& events) {
  const auto* kind = text_field(update, "sessionUpdate");
  if (kind == nullptr) return;
  auto emit = [&events](runtime::HarnessEvent event) {
    if (events) events(event);
  };
  if (*kind == "agent_message_chunk") {
    const auto* text = text_field(field(update, "content"), "text");
    if (text == nullptr) return;
    state.text += *text;
    state.final_text += *text;
  } else if (*kind == "usage_update") {
    const Json& amount = field(field(update, "cost"), "amount");
    if (!amount.is_number()) return;
    // The new amount replaces the old one and is not added to it, so the agent's figure is taken
    // as a running total.
    state.cost_micro_usd = micro_usd(amount.get<double>());
  } else if (*kind == "tool_call") {
    // Text before a tool call is not the final answer, so answer() starts afresh here; the full
    // text is kept.
    state.final_text.clear();
    const auto* id = text_field(update, "toolCallId");
    const auto* call_kind = text_field(update, "kind");
    const auto* title = text_field(update, "title");
    PendingToolCall call{.kind = call_kind != nullptr ? *call_kind : "other", .title = title != nullptr ? *title : ""};
    const std::string call_id = id != nullptr ? *id : "";
    emit(runtime::event::ToolCall{
        .id = call_id, .action = "program." + call.kind, .input = Json{{"title", call.title}}});
    // Stored after the event, because the move empties call. A repeated id replaces the earlier
    // entry, and a missing id is stored under the empty text, where an update without an id finds
    // it.
    state.tool_calls.insert_or_assign(call_id, std::move(call));
  } else if (*kind == "tool_call_update") {
    const auto* id = text_field(update, "toolCallId");
    const auto* status = text_field(update, "status");
    if (status == nullptr) return;
    auto it = state.tool_calls.find(id != nullptr ? std::string_view(*id) : std::string_view());
    // A result is reported only for a call that was seen, since its kind comes from the stored
    // entry.
    if (it == state.tool_calls.end()) return;
    // Progress states end here, so a title they carry is not stored; only completed and failed
    // give a result event.
    if (*status != "completed" && *status != "failed") return;
    if (const auto* title = text_field(update, "title")) it->second.title = *title;
    const bool ok = *status == "completed";
    emit(runtime::event::ToolResult{
        .id = it->first,
        .action = "program." + it->second.kind,
        .ok = ok,
        .summary = it->second.title,
        .invocation = "",
        .duration_ms = std::nullopt,
        .error = ok ? std::nullopt : std::optional(it->second.title),
        .context_tokens = 0,
        .raw_tokens = 0,
        .files = {},
        .before = {},
    });
  }
}

// Gives the path below the run's folder with forward slashes, or none when it lies outside, is the
// folder itself, is a link, or cannot be resolved.
std::optional<std::string> project_relative_path(std::string_view path_text, const std::filesystem::path& folder) {
  const std::filesystem::path given(path_text);
  const auto path = given.is_absolute() ? given : folder / given;
  std::error_code ec;
  // Asked before resolving, because canonical follows the link and would hide it. A link is
  // refused even when its target lies in the folder.
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::symlink) return std::nullopt;
  auto resolved = canonical_of(path);
  // A file about to be created does not exist yet, so the code climbs to the nearest parent that
  // does. For src/new/a.txt with only src present, a.txt and new are set aside and src is
  // resolved.
  if (!resolved) {
    std::vector<std::filesystem::path> taken;
    auto at = path;
    while (!resolved) {
      const auto last = at.filename();
      // A dot, a double dot or an empty name cannot simply be put back below a resolved parent, so
      // such a path is given up. The parent tests end the climb at the top.
      if (last.empty() || last == "." || last == ".." || !at.has_parent_path() || at.parent_path() == at) {
        return std::nullopt;
      }
      taken.push_back(last);
      at = at.parent_path();
      resolved = canonical_of(at);
    }
    // The names were collected from the end of the path towards its start, so they are joined in
    // reverse: new, then a.txt.
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) *resolved /= *it;
  }
  const auto own = canonical_of(folder);
  if (!own) return std::nullopt;
  auto rest = parts_below(*resolved, *own);
  // An empty rest means the path is the run's folder itself.
  if (!rest || rest->empty()) return std::nullopt;
  std::string out;
  for (const auto& part : *rest) {
    if (part == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += part.string();
  }
  return out;
}

std::string shell_quote_args(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    if (word.empty()) {
      // An empty word has to stay visible, or the line shown would have one argument fewer than
      // the command.
      out += "''";
      continue;
    }
    // Only characters a shell takes literally count as plain; a word with a space, a dollar sign
    // or a byte beyond ASCII goes through shell_quote.
    const bool plain = std::ranges::all_of(word, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    });
    if (plain) {
      out += word;
      continue;
    }
    out += shell_quote(word);
  }
  return out;
}

// Builds the question put to the user. A command, or a change whose paths are all in the folder,
// gets a class of its own that a grant can refer to; anything else is marked to be asked each
// time.
runtime::ApprovalRequest acp_tool_call_describe(const Json& tool_call, const std::filesystem::path& folder,
                                                std::string_view agent_title) {
  const auto* kind_text = text_field(tool_call, "kind");
  const std::string kind = kind_text != nullptr ? *kind_text : "other";
  const auto* title_text = text_field(tool_call, "title");
  const std::string title = title_text != nullptr ? *title_text : "something";

  std::vector<std::string> paths;
  bool outside = false;
  auto add_path = [&](const std::string& path) {
    if (auto relative = project_relative_path(path, folder)) {
      paths.push_back(std::move(*relative));
    } else {
      paths.push_back(path);
      // The path is still shown, as the agent wrote it, but one such path is enough to leave the
      // whole request without a grant class.
      outside = true;
    }
  };
  if (const Json& locations = field(tool_call, "locations"); locations.is_array()) {
    for (const auto& location : locations) {
      if (const auto* path = text_field(location, "path")) add_path(*path);
    }
  }
  if (const auto* path = text_field(field(tool_call, "rawInput"), "file_path")) add_path(*path);
  if (const auto* path = text_field(field(field(field(tool_call, "_meta"), "x.ai/tool"), "input"), "path")) {
    add_path(*path);
  }
  // The same file may be named in several of the places read above. Sorting brings equal paths
  // together, which unique needs, and makes the class independent of the agent's order.
  std::ranges::sort(paths);
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());

  auto command = command_of(tool_call);
  // Done before the class is built, so "cd . && npm test" and "npm test" share the class
  // "program.run:npm test@.".
  if (command) command = without_cd_to_folder(*command, folder);

  runtime::ApprovalRequest request;
  request.risk = RiskTier::mutate;
  std::optional<std::string> grant_class;
  const std::string who(agent_title);
  if (kind == "execute" && command) {
    request.action = "program.run";
    request.input = Json{{"command", *command}, {"folder", "."}};
    grant_class = request.action + ":" + *command + "@.";
    request.preview = "Run " + *command;
    // Needs at least one path; an edit that names none falls to the last case, as does an execute
    // without a command.
    request.summary = who + " runs it";
  } else if ((kind == "edit" || kind == "move" || kind == "delete") && !paths.empty()) {
    const auto [noun, verb] = kind == "edit"   ? std::pair("Change", "changes")
                              : kind == "move" ? std::pair("Move", "moves")
                                               : std::pair("Remove", "removes");
    request.action = "program.change";
    request.input = Json{{"paths", paths}};
    if (!outside) grant_class = request.action + ":" + join_texts(paths, " ");
    request.preview = std::string(noun) + " " + join_texts(paths, ", ") + diff_text(tool_call);
    request.summary = who + " " + verb + " it";
  } else {
    request.action = "program.other";
    request.input = Json{{"title", title}};
    // Nothing is known here beyond the agent's own title, so that is what is shown.
    request.preview = title;
    request.summary = who + " asks for this";
  }
  // Without a grant class the bare action fills the field, and ask_each_time tells the two cases
  // apart.
  request.class_ = grant_class.value_or(request.action);
  request.ask_each_time = !grant_class;
  return request;
}

}  // namespace qiv::acp
