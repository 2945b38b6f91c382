/*
 * Finds skills on disk, reads the front matter of each SKILL.md and turns the result into a
 * catalogue, rows for display and a short listing for the model. The folder list comes first and
 * its order decides precedence: project, shared store, installed packages, then built-in folders.
 * Loading walks that list and keeps the first skill of each name, so reordering the folders
 * changes which skill wins. A folder that cannot be used is passed over, with a warning in some
 * cases, and does not fail the rest.
 */
#include "qiv/runtime/skills/skill.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <system_error>

#include "qiv/core/log.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/text_replace.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/harness/skill_select.hpp"
#include "qiv/runtime/skills/packages/package_service.hpp"
#include "qiv/store/store.hpp"

namespace qiv::runtime::skills {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

bool blank(std::string_view line) { return trim_unicode_whitespace(line).empty(); }

bool block_indicator(std::string_view raw) { return raw == "|" || raw == ">" || raw == "|-" || raw == ">-"; }

// Quotes are removed only as a matching pair, and the escapes \" and '' are undone for either
// kind: 'it''s' gives it's. The size check keeps a lone quote from counting as its own partner.
std::string unquoted(std::string_view raw) {
  const bool quoted = raw.size() >= 2 && ((raw.front() == '\'' && raw.back() == '\'') ||
                                          (raw.front() == '"' && raw.back() == '"'));
  if (!quoted) return std::string(raw);
  std::string out(raw.substr(1, raw.size() - 2));
  return replace_all(replace_all(out, "\\\"", "\""), "''", "'");
}

// The pieces are views into `block`, so its text must outlive them. An empty block gives one empty
// line, and "a\r\nb" gives `a` and `b`.
std::vector<std::string_view> block_lines(std::string_view block) {
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::string> read_utf8(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad() || !utf8::is_valid(bytes)) return std::nullopt;
  return bytes;
}

// Four characters count as one token, rounded up, so 5 characters give 2.
std::size_t estimated_tokens(std::string_view text) { return (utf8::char_count(text) + 3) / 4; }

}  // namespace

std::string_view skill_source_label(SkillSource source) {
  switch (source) {
    case SkillSource::project: return "project";
    case SkillSource::shared: return "all projects";
    case SkillSource::built_in: return "built in";
  }
  return "project";
}

// Reads a small part of YAML: unindented `key: value` lines and simple block values. Text with no
// opening or no closing marker comes back whole as the body, with no keys.
FrontMatter front_matter_read(std::string_view text) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  FrontMatter out;
  if (!text.starts_with("---")) {
    out.body = std::string(text);
    return out;
  }
  // In "---\nname: x\n---\nBody" the close is found at 11, on the line feed. The block is then
  // "\nname: x", and the body starts at 15 and loses its leading line feed. Searching from 3 lets
  // an empty block, "---\n---", close as well.
  const std::size_t close = text.find("\n---", 3);
  if (close == std::string_view::npos) {
    out.body = std::string(text);
    return out;
  }
  const std::string_view block = text.substr(3, close - 3);
  std::string_view body = text.substr(close + 4);
  while (body.starts_with('-')) body.remove_prefix(1);
  while (body.starts_with('\r') || body.starts_with('\n')) body.remove_prefix(1);
  out.body = std::string(body);

  const std::vector<std::string_view> lines = block_lines(block);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // Indented lines are skipped, so nested keys never pass for top-level ones.
    if (blank(line) || line.starts_with(' ') || line.starts_with('\t')) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = trimmed(line.substr(0, colon));
    const std::string_view raw = trim_unicode_whitespace(line.substr(colon + 1));
    std::string value;
    if (block_indicator(raw)) {
      const char* joint = raw.starts_with('|') ? "\n" : " ";
      std::string joined;
      bool first = true;
      // Moving `i` here uses up the continuation lines, so the outer loop does not read them as
      // keys. Lines `a` and `b` become "a\nb" under `|` and "a b" under `>`.
      while (i + 1 < lines.size() && (lines[i + 1].starts_with(' ') || blank(lines[i + 1]))) {
        ++i;
        if (!first) joined += joint;
        joined += trim_unicode_whitespace(lines[i]);
        first = false;
      }
      value = trimmed(joined);
    } else {
      value = unquoted(raw);
    }
    // A key given twice keeps its last value.
    out.keys.insert_or_assign(std::move(key), std::move(value));
  }
  return out;
}


bool skill_name_valid(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::optional<Skill> skill_folder_load(const fs::path& folder, SkillSource source) {
  const auto text = read_utf8(folder / "SKILL.md");
  if (!text) return std::nullopt;
  const FrontMatter matter = front_matter_read(*text);
  const auto name_key = matter.keys.find("name");
  // The folder's name stands in only when the key is absent. An empty `name:` stays empty and
  // fails the check below.
  const std::string name =
      name_key != matter.keys.end() ? name_key->second : utf8::decode_lossy(folder.filename().string());
  const auto description_key = matter.keys.find("description");
  const std::string description = description_key != matter.keys.end() ? trimmed(description_key->second) : "";
  if (!skill_name_valid(name) || description.empty()) {
    log::warn("qiv_runtime::skills", "skill `" + utf8::decode_lossy(folder.string()) +
                                         "` skipped: no valid name or description");
    return std::nullopt;
  }
  return Skill{.name = name, .description = description, .folder = folder, .source = source};
}

// A parent that cannot be opened gives an empty list, and an error during the walk keeps the
// skills found so far.
std::vector<Skill> skills_of_parent(const fs::path& parent, SkillSource source) {
  std::vector<Skill> out;
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code kind;
    if (!fs::is_directory(it->path(), kind) || kind) continue;
    if (auto skill = skill_folder_load(it->path(), source)) out.push_back(std::move(*skill));
  }
  return out;
}

SkillFolderList skill_folder_list(const Engine& engine, std::string_view project, std::span<const fs::path> extra) {
  SkillFolderList list;
  std::vector<SkillFolder>& out = list.folders;
  // Stays true only with a project workspace, an open store and a receipt list that was read and
  // is empty. The extra folders have no say in it.
  bool store_only = true;
  if (auto workspace = engine.project_workspace(project)) {
    out.push_back({*workspace / ".agents" / "skills", SkillSource::project});
  } else {
    store_only = false;
  }
  if (const auto& store = engine.store()) {
    out.push_back({store->root() / "skills", SkillSource::shared});
    auto receipts = skill_package_receipts(*store);
    if (receipts) {
      for (const InstalledPackage& package : skill_packages_installed_of(*store, *receipts)) {
        out.push_back({package.folder, SkillSource::shared, true});
      }
      // Receipts are counted, not folders, so one that yielded no folder still clears the flag.
      if (!receipts->empty()) store_only = false;
    } else {
      log::warn("qiv_runtime::skills", "Installed skill packages could not be read", {{"error", receipts.error()}});
      store_only = false;
    }
  } else {
    store_only = false;
  }
  for (const fs::path& folder : extra) out.push_back({folder, SkillSource::built_in});
  list.store_only = store_only;
  return list;
}

std::vector<SkillFolder> skill_folders_for_project(const Engine& engine, std::string_view project,
                                                   std::span<const fs::path> extra) {
  return skill_folder_list(engine, project, extra).folders;
}

std::vector<Skill> skill_catalogue_load(std::span<const SkillFolder> folders) {
  std::vector<Skill> out;
  std::set<std::string, std::less<>> seen;
  for (const SkillFolder& folder : folders) {
    std::vector<Skill> found = skills_of_parent(folder.path, folder.source);
    // Directory order is unspecified; sorting within each folder keeps the catalogue steady while
    // folder precedence stays intact.
    std::ranges::stable_sort(found, {}, &Skill::name);
    for (Skill& skill : found) {
      // insert copies the name before the skill is moved, and reports false when an earlier folder
      // already supplied that name.
      if (seen.insert(skill.name).second) out.push_back(std::move(skill));
    }
  }
  return out;
}

std::vector<Skill> agent_skills_choose(std::span<const Skill> catalogue, std::span<const std::string> names) {
  return harness::skill_select_by_patterns(catalogue, names);
}

std::vector<SkillRow> skill_rows_of(std::span<const Skill> catalogue, std::span<const std::string> names,
                                    std::span<const InstalledPackage> installed) {
  const bool all = std::ranges::find(names, "*") != names.end();
  std::vector<SkillRow> out;
  for (const Skill& skill : catalogue) {
    // A package owns a skill whose folder lies directly inside the package's folder. The paths are
    // compared as written, so both sides must spell them alike.
    const auto owner = std::ranges::find(installed, skill.folder.parent_path(), &InstalledPackage::folder);
    out.push_back({.name = skill.name,
                   .description = skill.description,
                   .package = owner == installed.end() ? std::nullopt : std::optional<std::string>(owner->id),
                   .active = all || std::ranges::find(names, skill.name) != names.end(),
                   .source = skill.source});
  }
  return out;
}

// Skills are taken in the order given, and the first that does not fit ends the list, even if a
// shorter one follows. The closing note is not counted against the budget.
SkillsListing skills_listing_text(std::span<const Skill> chosen, std::size_t budget) {
  SkillsListing out;
  out.text =
      "Instructions for kinds of work. When the task is one of these, call skills.read with its name first and "
      "follow what it says.\n";
  for (const Skill& skill : chosen) {
    std::string line = "- " + skill.name + ": " + clip_chars_total(skill.description, 300) + "\n";
    // The first skill always stands, so a listing never names none of them.
    if (out.shown > 0 && estimated_tokens(out.text) + estimated_tokens(line) > budget) break;
    out.text += line;
    ++out.shown;
  }
  // With 5 chosen and 3 shown this is 2, and the note below tells the reader how to reach them.
  out.left_out = chosen.size() - out.shown;
  if (out.left_out > 0) {
    out.text += "(" + std::to_string(out.left_out) +
                " more; skills.read with any name, or an unknown one to list them all.)\n";
  }
  return out;
}

}  // namespace qiv::runtime::skills
