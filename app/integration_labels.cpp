/*
 * Answers label questions from two fixed tables and a few rules on the action's name. Running and
 * approval texts are exact lookups; closing phrases depend on the action and its success, and for
 * a successful agents action also on the output, which delegation_phrase rewrites. No state is
 * kept, and nullopt means that no text is offered.
 */
#include "app/integration_labels.hpp"

#include <array>
#include <utility>
#include <vector>

namespace qiv::app {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// The array size must match the rows. A larger number would leave empty pairs at the end, and an
// empty action would then match one and get an empty label.
constexpr std::array<Pair, 10> kRunning = {{
    {"cad.prepare", "Setting up CAD"},
    {"cad.build", "Building model"},
    {"cad.draw", "Drawing architectural sheets"},
    {"cad.remove", "Removing CAD setup"},
    {"games.prepare", "Setting up Godot"},
    {"games.build", "Building game"},
    {"games.remove", "Removing Godot setup"},
    {"meshy.submit", "Creating 3D asset"},
    {"meshy.status", "Checking 3D asset"},
    {"meshy.download", "Saving 3D asset"},
}};

// meshy.status reads only, so it asks for nothing.
constexpr std::array<Pair, 9> kApproval = {{
    {"cad.prepare",
     "Set up CAD on the project's computer: about 350 MB download, up to 3 GB disk. First setup can take several "
     "minutes."},
    {"cad.build", "Create a model in this project. Keep previous models"},
    {"cad.draw", "Create architectural PDF sheets in this project. Keep previous drawings"},
    {"cad.remove", "Remove CAD setup. Keep all models and source files"},
    {"games.prepare", "Set up Godot on this computer. About 170 MB download and 400 MB disk"},
    {"games.build", "Build a new game revision in this project. Keep earlier games"},
    {"games.remove", "Remove Godot setup. Keep all games and source files"},
    {"meshy.submit",
     "Create a 3D asset with Meshy. Send these parameters to Meshy and spend credits on the connected account"},
    {"meshy.download", "Save this Meshy asset in the project"},
}};

template <std::size_t N>
std::optional<std::string> lookup(const std::array<Pair, N>& table, std::string_view action) {
  for (const auto& [name, text] : table) {
    if (name == action) return std::string(text);
  }
  return std::nullopt;
}

// Expects single blanks between words and none at the ends; two blanks in a row would give an
// empty word. The returned views point into the argument, which must outlive them.
std::vector<std::string_view> words_of(std::string_view collapsed) {
  std::vector<std::string_view> words;
  while (!collapsed.empty()) {
    const auto blank = collapsed.find(' ');
    words.push_back(collapsed.substr(0, blank));
    if (blank == std::string_view::npos) break;
    collapsed.remove_prefix(blank + 1);
  }
  return words;
}

// A state without a phrase passes through as it stands, so "writer paused task t-7" becomes
// "writer paused".
std::string_view state_phrase(std::string_view state) {
  if (state == "done") return "finished";
  if (state == "queued" || state == "pending") return "has it";
  if (state == "running") return "is working on it";
  if (state == "waiting") return "is waiting";
  if (state == "failed") return "could not finish";
  if (state == "cancelled") return "stopped";
  return state;
}

}  // namespace

std::optional<std::string> delegation_phrase(std::string_view result) {
  std::string_view line = result.substr(0, result.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  std::string_view head = line;
  std::string_view tail;
  // Splitting at the first colon keeps the text after it as written, while the head is collapsed
  // and cut into words. A colon before the fourth word leaves the head too short, and the result
  // is nullopt.
  if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    head = line.substr(0, colon);
    tail = line.substr(colon);
  }
  // This string must stay alive until the phrase is built, since words holds views into it.
  const std::string collapsed = interact::one_line(head);
  const auto words = words_of(collapsed);
  // The size test comes first because the later tests read words 2 and 3.
  if (words.size() < 4 || words[2] != "task" || !words[3].starts_with("t-")) return std::nullopt;
  std::string phrase = std::string(words[0]) + " " + std::string(state_phrase(words[1]));
  // Words after the task id are kept and the id is dropped: "writer done task t-7 intro" gives
  // "writer finished intro".
  for (std::size_t i = 4; i < words.size(); ++i) phrase += " " + std::string(words[i]);
  phrase += tail;
  return phrase;
}

std::optional<std::string> IntegrationLabels::activity_line(std::string_view action, const Json&) const {
  return lookup(kRunning, action);
}

std::optional<std::string> IntegrationLabels::result_summary(std::string_view action, bool ok,
                                                             std::string_view output) const {
  if (action == "cad.prepare") return ok ? "CAD is ready" : "CAD setup did not finish";
  if (action == "cad.draw") return ok ? "Drawings are ready" : "Drawings unchanged";
  if (action == "cad.remove") return ok ? "CAD setup removed" : "CAD setup was not removed";
  // Must follow the exact names above, or the prefix would claim them too. It covers cad.build and
  // every other cad action, such as cad.export.
  if (action.starts_with("cad.")) return ok ? "Model is ready" : "Model unchanged";
  if (action.starts_with("agents.")) {
    // The output of a failed delegation is not read, so its text cannot reach the phrase.
    if (!ok) return "Not done this way; trying another";
    return delegation_phrase(output);
  }
  return std::nullopt;
}

std::optional<std::string> IntegrationLabels::approval_label(const runtime::ApprovalRequest& request) const {
  return lookup(kApproval, request.action);
}

}  // namespace qiv::app
