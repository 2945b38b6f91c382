// A project copy's pack as another computer sends it: the bytes are the tar
// archive (the first byte says whether `.git` may come), applied to an empty
// project folder. Whatever the archive holds, nothing lands outside the
// folder, no link in it points out of it, and without leave no `.git` is
// taken.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/driver.hpp"
#include "qiv/ui/places/copy/copy_pack.hpp"

namespace {

namespace fs = std::filesystem;

// One folder per process: the pack, the project and a sibling that must
// stay empty.
struct Place {
  fs::path root;
  fs::path pack;
  fs::path project;
  fs::path beside;
  Place() {
    std::string name = (fs::temp_directory_path() / "qiv-fuzz-copy-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) qiv::fuzz::fail("no temporary folder");
    root = fs::path(name);
    pack = root / "pack.tar";
    project = root / "project";
    beside = root / "beside";
    fs::create_directories(beside);
  }
  // Never destroyed, so the removal at exit still finds it.
  static Place& place() {
    static Place* kept = [] {
      auto* made = new Place;
      std::atexit([] {
        std::error_code ec;
        fs::remove_all(place().root, ec);
      });
      return made;
    }();
    return *kept;
  }
};

bool inside(const fs::path& folder, const fs::path& path) {
  const auto rel = path.lexically_normal().lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

void check_outcome(const Place& at, bool allow_git) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(at.root)) {
    const auto name = entry.path().filename();
    QIV_FUZZ_CHECK(name == "pack.tar" || name == "project" || name == "beside",
                   "the pack wrote beside the project: " + name.string());
  }
  QIV_FUZZ_CHECK(fs::is_empty(at.beside, ec), "the pack wrote into a folder beside the project");
  if (!fs::exists(at.project)) return;
  for (auto it = fs::recursive_directory_iterator(at.project, fs::directory_options::none, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    const std::string relative = path.lexically_relative(at.project).generic_string();
    if (!allow_git) {
      for (const auto& part : path.lexically_relative(at.project)) {
        QIV_FUZZ_CHECK(part != ".git", "a `.git` was taken without leave: " + relative);
      }
    }
    if (it->is_symlink(ec)) {
      const fs::path target = fs::read_symlink(path, ec);
      QIV_FUZZ_CHECK(!ec && target.is_relative() && inside(at.project, path.parent_path() / target),
                     "a link points out of the project: " + relative + " -> " + target.string());
    }
  }
}

}  // namespace

std::vector<std::string_view> qiv::fuzz::tokens() {
  using namespace std::string_view_literals;
  return {".qiv-copy.json", "{\"deleted\":[],\"version\":1}", "\"deleted\":", "\"version\":", "ustar  \0"sv, "ustar\0"sv,
          "././@LongLink", ".git", ".git/", "../", "/", "..", ".qiv-copy-stage", "0000644\0"sv, "0000755\0"sv,
          "00000000000\0"sv, "00000000012\0"sv, "0", "1", "2", "5", "L", "K", "x", "g", " ", "\\", "\n"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Place& at = Place::place();
  const bool allow_git = (data[0] & 1) != 0;
  std::error_code ec;
  fs::remove_all(at.project, ec);
  {
    std::ofstream out(at.pack, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data) + 1, static_cast<std::streamsize>(size - 1));
    if (!out.flush()) qiv::fuzz::fail("the pack could not be written");
  }
  const auto keep = [](const std::string&) -> std::expected<void, std::string> { return {}; };
  auto applied = qiv::ui::apply_copy_pack(at.project, at.pack, allow_git, keep);
  if (applied) qiv::fuzz::accepted();
  check_outcome(at, allow_git);
  return 0;
}
