/*
 * Decides whether a skill package is acceptable, turns it into one fixed text and hashes that into
 * its digest. An import goes through a size check, the JSON record reader and
 * skill_package_validate; package_digest validates again, so a package built in code meets the
 * same rules. Reading a package out of a receipt takes another route, which removes unknown keys
 * from the JSON before the ordinary reader sees it. The functions share no mutable state and
 * report the first rule broken.
 */
#include "qiv/runtime/skills/packages/package.hpp"

#include <algorithm>
#include <set>

#include "qiv/core/digest.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/record_define.hpp"
#include "qiv/core/text.hpp"
#include "qiv/runtime/limits.hpp"
#include "qiv/runtime/skills/skill.hpp"

QIV_RECORD_DEFINE(qiv::runtime::skills::SkillPackage);
QIV_RECORD_DEFINE(qiv::runtime::skills::Receipt);
QIV_RECORD_DEFINE(qiv::runtime::skills::PackageView);

namespace {

// The key names of T's form, collected once per type on first use. The static lives as long as the
// program, so the returned reference stays valid.
template <typename T>
const std::vector<std::string_view>& form_keys() {
  static const auto keys = qiv::rec::detail::apply_table(
      [](const auto&... f) { return std::vector<std::string_view>{f.key...}; }, qiv::rec::Form<T>::fields);
  return keys;
}

template <typename T>
bool known_key(std::string_view key) {
  return std::ranges::find(form_keys<T>(), key) != form_keys<T>().end();
}

// Calls visit(object, whether its form knows a key) for the package and for each skill object in it.
template <typename J, typename Visit>
void each_object(J& package, const Visit& visit) {
  using qiv::runtime::skills::PackagedSkill;
  using qiv::runtime::skills::SkillPackage;
  // Points into `package` and not at a copy, so a visit that erases keys changes the caller's
  // value. It stays null when there are no skills to visit.
  J* skills = nullptr;
  if (package.is_object()) {
    // The visit comes before the lookup of "skills" because it may erase members, which could
    // leave an earlier pointer stale.
    visit(package, known_key<SkillPackage>);
    if (const auto it = package.find("skills"); it != package.end()) skills = &*it;
  } else if (const auto at = static_cast<std::size_t>(std::ranges::find(form_keys<SkillPackage>(), "skills") -
                                                      form_keys<SkillPackage>().begin());
             package.is_array() && package.size() > at) {
    // In the array form a member is found by position: "skills" follows five other keys, so it is
    // element 5, and an array of five or fewer has none.
    skills = &package[at];
  }
  if (skills != nullptr && skills->is_array())
    for (J& skill : *skills)
      if (skill.is_object()) visit(skill, known_key<PackagedSkill>);
}

}  // namespace

// Scans for unknown keys, drops them if there are some, and leaves the reading to the ordinary
// codec, whose form refuses unknown keys. File paths are not form keys and are not touched.
bool qiv::rec::detail::Codec<qiv::runtime::skills::SkillPackage, qiv::runtime::skills::stored_package>::read(
    const Json& in, runtime::skills::SkillPackage& out, ReadContext& cx) {
  using Known = bool (*)(std::string_view);
  // A package is copied only when it holds a key to drop: most never do.
  bool unknown = false;
  each_object(in, [&](const Json& object, Known known) {
    for (auto it = object.begin(); it != object.end(); ++it) unknown = unknown || !known(it.key());
  });
  if (!unknown) return Codec<runtime::skills::SkillPackage, Auto>::read(in, out, cx);
  Json kept = in;
  each_object(kept, [](Json& object, Known known) {
    // erase returns the iterator after the removed member, so the loop steps on by itself only
    // when the key is kept.
    for (auto it = object.begin(); it != object.end();) it = known(it.key()) ? std::next(it) : object.erase(it);
  });
  return Codec<runtime::skills::SkillPackage, Auto>::read(kept, out, cx);
}

namespace qiv::runtime::skills {

namespace {


// Keeps empty parts: "a//b" gives "a", "" and "b", and empty text gives one empty part. Callers
// rely on this to refuse doubled slashes. The parts are views into `text`.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t end = text.find(at);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

// "qiv.notes" is checked as the names "qiv" and "notes", then once more as a whole for its
// characters.
bool id_valid(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  if (!std::ranges::all_of(split(id, '.'), skill_package_name_valid)) return false;
  return std::ranges::all_of(id, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; });
}

// Lengths are in bytes, not characters. The summary alone may be empty.
bool metadata_valid(const SkillPackage& p) {
  return !p.name.empty() && p.name.size() <= 256 && p.summary.size() <= 1024 && !p.publisher.empty() &&
         p.publisher.size() <= 256 && !p.version.empty() && p.version.size() <= 128 && !p.skills.empty() &&
         p.skills.size() <= 32;
}

// `files.at` throws without SKILL.md, so the caller must have found that file first.
bool skill_md_names(const PackagedSkill& skill) {
  const FrontMatter matter = front_matter_read(skill.files.at("SKILL.md"));
  const auto name = matter.keys.find("name");
  const auto description = matter.keys.find("description");
  if (name == matter.keys.end() || name->second != skill.name) return false;
  if (description == matter.keys.end()) return false;
  // A description of nothing but whitespace counts as missing, while the length limit applies to
  // the untrimmed text.
  return !trim_unicode_whitespace(description->second).empty() && description->second.size() <= 1024;
}

// A path P beside another path under P + "/".
bool file_is_folder(const PackagedSkill& skill) {
  for (const auto& [path, text] : skill.files) {
    const std::string folder = path + "/";
    // The following entry in the map is not enough, as '-' and '.' sort before '/': with "a.md",
    // "a.md-2.md" and "a.md/b.txt", the search for "a.md/" skips the middle one and finds the
    // clash.
    const auto next = skill.files.lower_bound(folder);
    if (next != skill.files.end() && next->first.starts_with(folder)) return true;
  }
  return false;
}

// No C0 or C1 control character; `layout` lets tab, line feed and carriage
// return through, which texts may hold and paths may not.
bool control_free(std::string_view text, bool layout) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
    // below 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && !(layout && (c == '\t' || c == '\n' || c == '\r'))) return false;
    if (c == 0x7F) return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      // U+0085 is C2 85 and is refused; U+00A0, C2 A0, lies just past the range and passes.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

void append_member(std::string& out, std::string_view key, std::string_view value) {
  append_json_string(out, key);
  out += ':';
  append_json_string(out, value);
}

}  // namespace

// On top of skill_name_valid, a hyphen may stand only singly and inside: "a-b" passes these
// checks, "-a", "a-" and "a--b" do not.
bool skill_package_name_valid(std::string_view name) {
  return skill_name_valid(name) && !name.starts_with('-') && !name.ends_with('-') &&
         name.find("--") == std::string_view::npos;
}

bool package_path_valid(std::string_view path) {
  if (path.empty() || path.size() > 256) return false;
  if (path.find(':') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
  // The file layer ends a name at a NUL, so a path with one would write
  // another file than the one checked.
  if (!control_free(path, false)) return false;
  const auto parts = split(path, '/');
  // Eight parts are at most seven folders and the file name.
  if (parts.size() > 8) return false;
  for (const std::string_view part : parts) {
    // An empty part means a leading, trailing or doubled slash, so absolute paths such as "/a.md"
    // fail here.
    if (part.empty() || part == "." || part == ".." || part.ends_with('.') || part.ends_with(' ')) return false;
    if (part.starts_with('.')) return false;
  }
  const std::string_view last = parts.back();
  // Only the last dot counts, so "a.b.md" has the extension "md". The comparison is
  // case-sensitive: "A.MD" is refused.
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = last.substr(dot + 1);
  return extension == "md" || extension == "txt" || extension == "csv" || extension == "json";
}

bool package_text_clean(std::string_view text) { return control_free(text, true); }

// Checks run from the package inwards, and their order matters within a skill: SKILL.md must exist
// and be within its size limit before its front matter is read.
PackageResult skill_package_validate(const SkillPackage& package) {
  if (!id_valid(package.id)) return std::unexpected("Invalid skill package id");
  if (!metadata_valid(package)) return std::unexpected("Invalid skill package metadata");
  std::set<std::string_view> names;
  // Both totals run across all skills of the package, so splitting files over several skills does
  // not raise the limits.
  std::size_t files = 0;
  std::size_t bytes = 0;
  for (const PackagedSkill& skill : package.skills) {
    // insert reports false for a name already seen; two skills of one name would share a folder on
    // disk.
    if (!skill_package_name_valid(skill.name) || !names.insert(skill.name).second) {
      return std::unexpected("Invalid or duplicate packaged skill name");
    }
    const auto md = skill.files.find("SKILL.md");
    if (md == skill.files.end()) return std::unexpected("A packaged skill needs SKILL.md");
    if (md->second.size() > kFileBytes) return std::unexpected("SKILL.md is too large");
    if (!skill_md_names(skill)) return std::unexpected("Invalid SKILL.md name or description");
    if (file_is_folder(skill)) return std::unexpected("A skill package file cannot also be a directory");
    for (const auto& [path, text] : skill.files) {
      bytes += text.size();
      ++files;
      if (text.size() > kFileBytes || !package_path_valid(path) || !package_text_clean(text) ||
          bytes > kImportLimit || files > kPackageFiles) {
        return std::unexpected("Skill package path, file or size is unsupported");
      }
    }
  }
  return {};
}

// The digest depends on every byte built here, so a change in member order, spacing or escaping
// would give existing packages new digests and new folder names. Files come in the map's byte
// order, but skills in the order of the vector, so swapping two skills changes the digest.
std::string package_canonical_text(const SkillPackage& p) {
  std::string out;
  out.reserve(128);
  out += '{';
  // The first pair spells out its type so that the braced ones after it can take the same.
  for (const auto& [key, value] : {std::pair<std::string_view, std::string_view>{"id", p.id},
                                   {"name", p.name},
                                   {"summary", p.summary},
                                   {"publisher", p.publisher},
                                   {"version", p.version}}) {
    append_member(out, key, value);
    // A comma is right after each of these members because "skills" always follows.
    out += ',';
  }
  out += R"("skills":[)";
  for (std::size_t i = 0; i < p.skills.size(); ++i) {
    if (i > 0) out += ',';
    out += '{';
    append_member(out, "name", p.skills[i].name);
    out += R"(,"files":{)";
    bool first = true;
    for (const auto& [path, text] : p.skills[i].files) {
      if (!first) out += ',';
      first = false;
      append_member(out, path, text);
    }
    out += "}}";
  }
  out += "]}";
  return out;
}

std::expected<std::string, std::string> package_digest(const SkillPackage& package) {
  // An invalid package gets no digest, which also keeps it from being written, since materialize
  // starts with this call.
  if (auto valid = skill_package_validate(package); !valid) return std::unexpected(std::move(valid).error());
  return blake3_hex(package_canonical_text(package));
}

std::expected<SkillPackage, std::string> skill_package_parse_import(std::string_view bytes) {
  // The raw size is tested before parsing, so an oversized document costs no JSON work.
  if (bytes.size() > kImportLimit) return std::unexpected("Skill package exceeds the 1 MiB import limit");
  auto package = rec::read_text<SkillPackage>(bytes);
  if (!package) return std::unexpected(std::move(package).error().message);
  if (auto valid = skill_package_validate(*package); !valid) return std::unexpected(std::move(valid).error());
  return std::move(*package);
}

}  // namespace qiv::runtime::skills
