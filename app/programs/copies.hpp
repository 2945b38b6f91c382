// What the trials of project copies between two programs read and write on
// disk: a project folder here, the folder that holds its copy there, every
// file of a folder with its bytes, and the pack files a transfer leaves in a
// store's uploads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/programs/two_programs.hpp"

namespace qiv::app {

// Every file under `folder` (links not followed, `.git` left out), by its
// path inside it with "/" between the parts, with its bytes.
inline std::map<std::string, std::string> files_under(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return files;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    files[std::filesystem::relative(it->path(), folder).generic_string()] = bytes.str();
  }
  return files;
}

// Bytes that do not repeat, so each part of a file sent in parts is its own.
inline std::string noise(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ULL * (seed + 1);
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x & 0xFF);
  }
  return bytes;
}

inline void write_file(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// The files a store's uploads folder holds: a transfer that ended, however
// it ended, leaves none there but the part of a copy it may resume.
inline std::vector<std::string> uploads_of(const ServedProgram& program) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(program.store() / "uploads", ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

// The strings of a JSON array, sorted; empty for anything else.
inline std::vector<std::string> sorted_texts(const Json& list) {
  std::vector<std::string> texts;
  if (!list.is_array()) return texts;
  for (const Json& item : list) texts.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  std::ranges::sort(texts);
  return texts;
}

using Texts = std::vector<std::string>;

class ProgramsWithProject : public Programs {
 protected:
  // A folder project named `name` here, made current, its files `files`.
  void add_project(const std::string& name, const std::map<std::string, std::string>& files) {
    for (const auto& [path, bytes] : files) write_file(work / path, bytes);
    project = name;
    const Json added = here.rpc("add_project", Json{{"name", name}, {"path", work.string()}});
    ASSERT_TRUE(added.value("ok", false)) << added.dump();
  }

  // A new chat of the current project held on `place`, its project copied
  // there first: the answer's envelope.
  Json hold_with_copy(std::string_view place = kPlace) {
    return here.rpc("new_session", Json{{"place", std::string(place)}, {"model", "mock:demo"}});
  }

  // The folder of `program` that holds the copy of the project: its project
  // of the same name, in its own folder or in its store's workspaces.
  std::filesystem::path folder_of_copy(const ServedProgram& program) const {
    const Json listed = program.rpc("projects", Json::object());
    for (const Json& row : listed.value("result", Json::array())) {
      if (row.value("name", "") != project) continue;
      const Json workspace = row.value("workspace", Json());
      if (workspace.is_string()) return workspace.get<std::string>();
      return program.store() / "workspaces" / row.value("id", "");
    }
    return {};
  }
  std::filesystem::path folder_there() const { return folder_of_copy(there); }

  std::filesystem::path work = dir / "work";
  std::string project;
};

}  // namespace qiv::app
