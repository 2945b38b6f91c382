/*
 * Answers /skills: the words after the command become a table of the project's skills, a table of
 * packages, or one sentence after an install or removal. SkillsCommand gathers what the runtime
 * holds into a shared SkillHome and passes it to skills_view, which picks the form from the number
 * and spelling of the words. The package forms go through the runtime's skills functions, whose
 * error texts are handed on as they are. skills_view and skills_report need no command object, so
 * a caller can supply a home or rows of its own.
 */
#include "qiv/interact/interaction/skills_command.hpp"

#include <algorithm>

#include "qiv/core/text.hpp"
#include "qiv/interact/interaction/engine.hpp"

namespace qiv::interact {

namespace skills = runtime::skills;

namespace {

constexpr std::string_view kSkillsUsage =
    "Use /skills, /skills available, /skills install <package> or /skills remove <package>";

// Skips built-in folders and those that carry a package, so the reply names just the places left
// for other skills. Kept paths /a and /b give "/a or /b". The separator depends on what is already
// in out, not on the position, so a skipped first folder leaves no leading " or ".
std::string folder_list(std::span<const skills::SkillFolder> folders) {
  std::string out;
  for (const auto& folder : folders) {
    if (folder.source == skills::SkillSource::built_in || folder.package) continue;
    if (!out.empty()) out += " or ";
    out += folder.path.string();
  }
  return out;
}

Reply text_reply(std::string text) {
  Report report;
  report.add_text(std::move(text));
  return Reply{std::move(report), std::nullopt};
}

Reply available_report(std::span<const skills::PackageView> views) {
  Report report;
  std::vector<Row> table;
  for (const auto& view : views) {
    Row line;
    line.cells.push_back({view.id, Tone::normal});
    line.cells.push_back({view.name, Tone::normal});
    // The fault is tested first, so an installed copy with an error shows that error and not
    // "Installed".
    line.cells.push_back({view.error ? *view.error : view.installed ? "Installed" : "Available", Tone::muted});
    table.push_back(std::move(line));
  }
  // The column count has to match the three cells pushed for each row above.
  report.add_table(std::vector<Column>(3), std::move(table));
  return Reply{std::move(report), std::nullopt};
}

class SkillsCommand final : public ChatCommand {
 public:
  explicit SkillsCommand(const BuiltinCommandRow& row) : row_(row) {}
  std::string name() const override { return std::string(row_.name); }
  std::string summary() const override { return std::string(row_.summary); }
  std::string usage() const override { return std::string(row_.usage); }
  std::expected<Reply, std::string> run(Interaction& engine, std::string_view args,
                                        std::stop_token stop) const override {
    const sdk::QivRuntime& built = engine.runtime().runtime();
    // The home is shared because skills_view hands it over to the install and remove steps, and a
    // step that has started may go on after the wait for it has ended.
    auto home = std::make_shared<const skills::SkillHome>(
        skills::SkillHome{built.engine(), built.skill_packages, built.skill_folders, built.skill_patterns});
    return skills_view(std::move(home), engine.project().id, args, std::move(stop));
  }

 private:
  // Held by reference, so the table row must outlive the command.
  const BuiltinCommandRow& row_;
};

}  // namespace

std::expected<Reply, std::string> skills_view(std::shared_ptr<const skills::SkillHome> home, std::string_view project,
                                              std::string_view args, std::stop_token stop) {
  const auto words = split_unicode_whitespace(args);
  if (words.empty()) {
    const auto folders = skills::skill_folders_for_project(*home->engine, project, home->built_in);
    return skills_report(skills::skill_rows_for_project(*home, project), folders);
  }
  // The word count is tested before the index, and words must match exactly: "Available" and
  // "available now" both end at the usage error.
  const bool listing = words.size() == 1 && words[0] == "available";
  const bool install = words.size() == 2 && words[0] == "install";
  if (listing || install) {
    auto views = skills::skill_package_views(home->shelf());
    if (!views) return std::unexpected(std::move(views).error());
    if (listing) return available_report(*views);
    // A package that is listed but not available is passed over, so an install of it gets the same
    // error as an unknown id.
    const auto found = std::ranges::find_if(*views, [&](const skills::PackageView& v) {
      return v.id == words[1] && v.available;
    });
    if (found == views->end()) return std::unexpected("No reviewed skill package named " + std::string(words[1]));
    // home is given away here, so nothing after this call may read it; the views were taken from
    // its shelf beforehand.
    auto installed = skills::skill_install_step(std::move(home), std::string(project),
                                                {.source = std::nullopt, .id = found->id, .digest = found->digest},
                                                std::move(stop));
    if (!installed) return std::unexpected(std::move(installed).error());
    return text_reply("Installed " + installed->name + " on this computer.");
  }
  if (words.size() == 2 && words[0] == "remove") {
    // No lookup comes first, so it is this step that refuses an id it does not know.
    auto removed = skills::skill_remove_step(std::move(home), std::string(words[1]), std::move(stop));
    if (!removed) return std::unexpected(std::move(removed).error());
    return text_reply("Removed from active skills. Local files were kept.");
  }
  return std::unexpected(std::string(kSkillsUsage));
}

Reply skills_report(std::span<const skills::SkillRow> rows, std::span<const skills::SkillFolder> folders) {
  Report report;
  const std::string places = folder_list(folders);
  if (rows.empty()) {
    report.add_text("No skills. A skill is a folder with a SKILL.md (a name, a description, then the instructions) in " +
                    places + ".");
    return Reply{std::move(report), std::nullopt};
  }
  std::vector<Row> table;
  for (const auto& row : rows) {
    Row line;
    line.cells.push_back({row.name, Tone::normal});
    line.cells.push_back({std::string(skills::skill_source_label(row.source)), Tone::accent});
    line.cells.push_back({row.description, Tone::muted});
    table.push_back(std::move(line));
  }
  report.add_table(std::vector<Column>(3), std::move(table));
  // Added after the table so that it reads as a closing line below the rows.
  report.add_text("The conversation reads them when a task fits; an agent reads the ones it was given. More go in " +
                  places + ".");
  return Reply{std::move(report), std::nullopt};
}

SharedCommand skills_command(const BuiltinCommandRow& row) { return std::make_shared<SkillsCommand>(row); }

}  // namespace qiv::interact
