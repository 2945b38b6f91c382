/*
 * Answers the two skills actions by finding the named skill in the tool's list and then reading
 * the disk at the time of the call. Reading a skill splits SKILL.md into header and body, clips
 * the body and adds the relative paths found by a bounded walk of the folder. Those paths are what
 * the file action takes, and it checks them twice: as written, and again once links are resolved.
 * Every failure is returned as a tool error with text the model can read, not thrown.
 */
#include "qiv/runtime/skills/skills_tool.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "qiv/core/errno_text.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"

namespace qiv::runtime::skills {

namespace fs = std::filesystem;

namespace {

// Input that is no object, a missing key and a value that is no string all give an empty string.
// The callers need no case of their own for these: an empty name matches no valid skill, and an
// empty path is refused as outside the folder.
std::string input_text(const Json& input, std::string_view key) {
  if (!input.is_object()) return {};
  const auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return {};
  return std::string(trim_unicode_whitespace(it->get_ref<const std::string&>()));
}

ToolError fail(std::string text) { return ToolError::tool(std::move(text)); }

std::expected<std::string, std::string> read_bytes(const fs::path& file) {
  // Cleared first so that a number left by some earlier call is not reported as the cause. Streams
  // need not set errno, hence the fallback to EIO.
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(errno_text(errno != 0 ? errno : EIO));
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(errno_text(errno != 0 ? errno : EIO));
  return bytes;
}

// Compares whole path components, so `/s/deploy-old` is not inside `/s/deploy` although the text
// begins the same. A folder counts as inside itself. Both paths must be canonical, since a `..` or
// a link would make the comparison meaningless.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

// Judges the path as written, before the disk is touched. A rooted path must go because joining it
// to the folder would replace the folder altogether. Any `..` is refused, even in `a/../b`, which
// would stay inside.
bool lexically_inside(const fs::path& path) {
  if (path.empty() || path.has_root_name() || path.has_root_directory()) return false;
  return std::ranges::none_of(path, [](const fs::path& part) { return part == ".."; });
}

std::string path_text(const fs::path& relative) {
  std::string text = utf8::decode_lossy(relative.generic_string());
  std::ranges::replace(text, '\\', '/');
  return text;
}

ToolResult read_skill(const Skill& skill) {
  auto text = read_bytes(skill.folder / "SKILL.md");
  // Bad UTF-8 is made into the same kind of error as a failed read, so both get the prefix with
  // the skill's name below. Instructions are refused here, whereas read_file mends the text.
  if (text && !utf8::is_valid(*text)) text = std::unexpected(std::string("stream did not contain valid UTF-8"));
  if (!text) return std::unexpected(fail("reading " + skill.name + ": " + text.error()));
  const FrontMatter matter = front_matter_read(*text);
  // Counted on the full body, since the clipped text could no longer tell how long it had been.
  const std::size_t chars = utf8::char_count(matter.body);
  Json files = Json::array();
  for (std::string& path : skill_files_list(skill.folder)) files.push_back(std::move(path));
  // Name and description are those of the loaded skill, while the instructions are from the file
  // as it is now; an edited header does not change the first two.
  Json out = {{"skill", skill.name},
              {"description", skill.description},
              {"instructions", clip_chars_total(matter.body, kInstructionChars)},
              {"files", std::move(files)}};
  if (chars > kInstructionChars) {
    out["clipped"] = std::to_string(kInstructionChars) + " of " + std::to_string(chars) + " characters";
  }
  return ToolOutput::of(std::move(out));
}

ToolResult read_file(const Skill& skill, const std::string& given) {
  const std::string outside = "`" + given + "` is outside the skill's folder";
  if (!lexically_inside(fs::path(given))) return std::unexpected(fail(outside));
  std::error_code ec;
  // Resolving needs the folder to exist, so a skill deleted since it was loaded fails here, with a
  // message about the folder and not the file.
  const fs::path folder = fs::canonical(skill.folder, ec);
  if (ec) return std::unexpected(fail("skill folder: " + ec.message()));
  // Links are followed before the second check: a link in the folder that points to a file
  // elsewhere passes the first check, and only its resolved target shows where it leads.
  const fs::path file = fs::canonical(folder / given, ec);
  if (ec) return std::unexpected(fail(given + ": " + ec.message()));
  if (!lies_inside(file, folder)) return std::unexpected(fail(outside));
  // The size is asked for before reading, so that a huge file is turned down without being loaded.
  // A file of exactly kFileBytes is still read.
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) return std::unexpected(fail(given + ": " + ec.message()));
  if (size > kFileBytes) {
    return std::unexpected(fail(given + " is " + std::to_string(size) + " bytes; files over " +
                                std::to_string(kFileBytes) + " are not read"));
  }
  auto bytes = read_bytes(file);
  if (!bytes) return std::unexpected(fail(given + ": " + bytes.error()));
  // A zero byte is taken as the mark of a binary file. Other bytes that are not UTF-8 do not stop
  // the read; they are replaced when the text is decoded.
  if (bytes->find('\0') != std::string::npos) return std::unexpected(fail(given + " is not text"));
  return ToolOutput::of(Json{{"skill", skill.name}, {"path", given}, {"text", utf8::decode_lossy(*bytes)}});
}

// Each key becomes a required string property, and `required` keeps the order in which the keys
// are given.
Json object_schema(std::initializer_list<std::string_view> keys) {
  Json required = Json::array();
  Json properties = Json::object();
  for (std::string_view key : keys) {
    required.push_back(std::string(key));
    properties[std::string(key)] = Json{{"type", "string"}};
  }
  return Json{{"type", "object"}, {"required", std::move(required)}, {"properties", std::move(properties)}};
}

ActionDescriptor descriptor(std::string name, std::string summary, Json schema) {
  ActionDescriptor d = ActionDescriptor::make(std::move(name), std::move(summary), RiskTier::read);
  d.input_schema = std::move(schema);
  d.output_schema = Json();
  d.reuse = Reuse::stable;
  return d;
}

}  // namespace

DescriptorList skills_tool_descriptor_list() {
  // Made once and never destroyed, so the reference stays good even while other static objects are
  // torn down at exit.
  static auto& kept = *new KeptDescriptors;
  return kept.get({}, [](const std::vector<std::string>&) {
    return std::vector{descriptor("skills.read", "read a skill's instructions (and the files beside them) by its name",
                                  object_schema({"name"})),
                       descriptor("skills.file", "read a file that a skill refers to", object_schema({"name", "path"}))};
  });
}

// Walks with a stack of relative folders instead of recursion. A folder that cannot be resolved
// gives an empty list, and a sub-folder that cannot be opened is passed over while the rest goes
// on.
std::vector<std::string> skill_files_list(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return out;
  // The skill's own folder counts as entered from the start, so a link back to it is not followed.
  std::set<fs::path> entered{root};
  std::vector<fs::path> pending{fs::path()};  // relative to the folder
  // Counts every entry met in all folders together, hidden ones too, so the work is bounded even
  // where nothing gets listed. If the bound is reached, the list covers only what the walk had
  // come to by then.
  std::size_t walked = 0;
  while (!pending.empty() && walked < kWalkEntries) {
    const fs::path relative = std::move(pending.back());
    pending.pop_back();
    fs::directory_iterator it(folder / relative, ec);
    if (ec) continue;
    for (const fs::directory_iterator end; it != end && walked < kWalkEntries; it.increment(ec)) {
      if (ec) break;
      ++walked;
      const fs::path name = it->path().filename();
      // A hidden folder is never put on the stack, so nothing beneath it is listed either.
      if (name.string().starts_with('.')) continue;
      // The path keeps the names walked through, links included, and not the resolved target, so
      // it stays relative to the skill's folder.
      const fs::path entry = relative / name;
      std::error_code kind;
      if (fs::is_directory(it->path(), kind) && !kind) {
        // A link may lead anywhere: only a place inside the skill's folder
        // not yet walked is entered, so a link to "/" or back up stays bounded.
        const fs::path target = fs::canonical(it->path(), kind);
        if (!kind && lies_inside(target, root) && entered.insert(target).second) pending.push_back(entry);
        continue;
      }
      // An entry whose kind cannot be determined is left out rather than listed as a file.
      if (kind) continue;
      std::string text = path_text(entry);
      // Only the top SKILL.md is dropped; `notes/SKILL.md` is a different path and stays.
      if (text != "SKILL.md") out.push_back(std::move(text));
    }
  }
  // Sorting comes before the cut, or the order in which the system lists entries would decide
  // which files are kept.
  std::ranges::sort(out);
  if (out.size() > kListedFiles) out.resize(kListedFiles);
  return out;
}

ToolResult SkillsTool::call(std::string_view action, const Json& input, const CallContext&) const {
  const std::string name = input_text(input, "name");
  const auto found = std::ranges::find(skills_, name, &Skill::name);
  // The name is looked up before the action, so a call with both wrong is told about the name. The
  // message lists every skill, which the closing line of skills_listing_text relies on when it
  // says that an unknown name lists them all.
  if (found == skills_.end()) {
    std::string names;
    for (const Skill& skill : skills_) names += (names.empty() ? "" : ", ") + skill.name;
    return std::unexpected(fail("no skill named `" + name + "`; the skills are: " + (names.empty() ? "none" : names)));
  }
  if (action == "skills.read") return read_skill(*found);
  if (action == "skills.file") return read_file(*found, input_text(input, "path"));
  return std::unexpected(fail("unknown action " + std::string(action)));
}

}  // namespace qiv::runtime::skills
