#include "qiv/interact/interaction/skills_command.hpp"

#include "qiv/core/text.hpp"
#include "qiv/interact/interaction/engine.hpp"

namespace qiv::interact {

namespace skills = runtime::skills;

namespace {

constexpr std::string_view kUsage =
    "Use /skills, /skills available, /skills install <package> or /skills remove <package>";

std::string folder_list(std::span<const skills::SkillFolder> folders) {
  std::string out;
  for (const auto& folder : folders) {
    if (folder.source == skills::SkillSource::built_in) continue;
    if (!out.empty()) out += " or ";
    out += folder.path.string();
  }
  return out;
}

class SkillsCommand final : public ChatCommand {
 public:
  explicit SkillsCommand(const BuiltinCommandRow& row) : row_(row) {}
  std::string name() const override { return std::string(row_.name); }
  std::string summary() const override { return std::string(row_.summary); }
  std::string usage() const override { return std::string(row_.usage); }
  std::expected<Reply, std::string> run(Interaction& engine, std::string_view args, std::stop_token) const override {
    const sdk::QivRuntime& built = engine.runtime().runtime();
    return skills_view(*built.engine(), engine.project().id, built.skill_folders, built.skill_patterns, args);
  }

 private:
  const BuiltinCommandRow& row_;
};

}  // namespace

std::expected<Reply, std::string> skills_view(const runtime::Engine& engine, std::string_view project,
                                              std::span<const std::filesystem::path> extra,
                                              std::span<const std::string> names, std::string_view args) {
  const auto words = split_unicode_whitespace(args);
  if (words.empty()) {
    const auto folders = skills::skill_folders_for_project(engine, project, extra);
    const auto rows = skills::skill_rows_of(skills::skill_catalogue_load(folders), names);
    return skills_report(rows, folders);
  }
  const bool package_form = (words.size() == 1 && words[0] == "available") ||
                            (words.size() == 2 && (words[0] == "install" || words[0] == "remove"));
  if (package_form) return std::unexpected("`/skills " + std::string(words[0]) + "` is not built yet");
  return std::unexpected(std::string(kUsage));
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
  report.add_text("The conversation reads them when a task fits; an agent reads the ones it was given. More go in " +
                  places + ".");
  return Reply{std::move(report), std::nullopt};
}

SharedCommand skills_command(const BuiltinCommandRow& row) { return std::make_shared<SkillsCommand>(row); }

}  // namespace qiv::interact
