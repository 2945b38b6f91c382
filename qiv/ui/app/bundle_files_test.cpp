/*
 * Checks the bundle list reader on literal JSON, then on the list built into the program, then on
 * what the bundle-list script writes. The literal cases pin whole error texts, so a change of
 * wording in the record reader shows up here. The script test packs a tiny bundle with zip, runs
 * the script through the shell helper and feeds the result to the same reader, which ties writer
 * and reader together.
 */
#include "qiv/ui/app/bundle_files.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qiv/testing/temp_dir.hpp"

namespace qiv::ui {
namespace {

// Folds both outcomes into one string so that a table row can expect either: a record gives
// path|size|sha256, as in p|9|d1, and a failure gives its bare message.
std::string bundle_files_outcome(std::string_view text) {
  auto read = BundleFile::read_json(text);
  if (!read) return read.error();
  return read->path + "|" + std::to_string(read->size) + "|" + read->sha256;
}

TEST(BundleFile, ReadsEitherFormAndReportsMissingMembersInOrder) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The size rows mark the range of the 64-bit field: 18446744073709551615 is 2^64 - 1 and is kept
  // whole, while -1 and 1.5 are refused, not converted. In the duplicate row the second `path` is
  // an object, yet the repeat is what gets reported.
  const std::vector<Case> cases = {
      {R"({"path":"Godot.app/Contents/PkgInfo","size":9,"sha256":"d1"})", "Godot.app/Contents/PkgInfo|9|d1"},
      {R"({"sha256":"d1","size":9,"path":"Godot.app/Contents/PkgInfo"})", "Godot.app/Contents/PkgInfo|9|d1"},
      {R"({"mode":"0644","path":"p","size":9,"sha256":"d1","more":[null]})", "p|9|d1"},
      {R"(["a",1,"b"])", "a|1|b"},
      {R"(["a",1])", "invalid length 2, expected struct BundleFile with 3 elements"},
      {R"(["a",1,"b","c"])", "invalid length 4, expected fewer elements in array"},
      {R"({"path":"p","size":9})", "missing field `sha256`"},
      {R"({"sha256":"d1"})", "missing field `path`"},
      {R"({"path":"p","sha256":"d1"})", "missing field `size`"},
      {R"({"path":"p","size":18446744073709551615,"sha256":"d1"})", "p|18446744073709551615|d1"},
      {R"({"path":"p","size":-1,"sha256":"d1"})", "invalid value: integer `-1`, expected u64"},
      {R"({"path":"p","size":1.5,"sha256":"d1"})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"path":"p","path":{},"size":1,"sha256":"d1"})", "duplicate field `path`"},
      {R"(7)", "invalid type: integer `7`, expected struct BundleFile"},
  };
  for (const auto& c : cases) EXPECT_EQ(bundle_files_outcome(c.text), c.expected) << c.text;
}

TEST(BundleFile, ListIsAnArrayWithNothingAfterIt) {
  EXPECT_EQ(read_bundle_list("[]").value(), std::vector<BundleFile>{});
  EXPECT_EQ(read_bundle_list(R"({"files":[]})").error(), "invalid type: map, expected a sequence");
  EXPECT_NE(read_bundle_list(R"([] [])").error().find(" at line 1 column "), std::string::npos);
  // The first record is good and in array form, the second an object without its digest: one bad
  // record fails the whole list.
  EXPECT_EQ(read_bundle_list(R"([["a",1,"b"],{"path":"c","size":2}])").error(), "missing field `sha256`");
}

TEST(BundleFile, BuiltInListIsThereOrItsAbsenceIsNamed) {
  auto list = builtin_bundle_list();
  // A build without the list passes, but a list that is present and unreadable fails here, because
  // its error lacks this phrase.
  if (!list) {
    EXPECT_NE(list.error().find("engine bundle file list is not built into this program"), std::string::npos);
    return;
  }
  ASSERT_EQ(list->size(), 80u);
  for (const auto& f : *list) EXPECT_TRUE(f.path.starts_with("Godot.app/Contents/")) << f.path;
}

std::filesystem::path source_dir() {
  if (const char* dir = std::getenv("QIV_SOURCE_DIR")) return dir;
  // Each parent_path() drops one component, so /s/a/b/c gives /s.
  return std::filesystem::path(QIV_BROWSER_TESTDATA).parent_path().parent_path().parent_path();
}

// Returns the command's standard output, with a "(failed)" line added on a non-zero status, so
// comparing with "" asserts silence and success at once.
std::string run(const std::string& command) {
  std::string out;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "cannot run " + command;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (::pclose(pipe) != 0) out += "\n(failed)";
  return out;
}

TEST(BundleListScript, WritesTheListOfAnArchiveThatTheReaderReadsBack) {
  if (std::system("command -v zip >/dev/null 2>&1") != 0) GTEST_SKIP() << "zip is not installed";
  testing::TempDir dir;
  const auto contents = dir.path() / "Godot.app" / "Contents";
  std::filesystem::create_directories(contents / "MacOS");
  // The temporary stream closes at the end of the statement, so the bytes are written out before
  // zip reads them.
  std::ofstream(contents / "PkgInfo") << "APPL????";
  std::ofstream(contents / "MacOS" / "Godot") << "";
  const std::string d = dir.path().string();
  ASSERT_EQ(run("cd '" + d + "' && timeout 30 zip -q -X -r engine.zip Godot.app/Contents/PkgInfo Godot.app/Contents/MacOS"), "");
  const std::string script = (source_dir() / "scripts" / "bundle-list").string();
  ASSERT_EQ(run("timeout 30 '" + script + "' '" + d + "/engine.zip' '" + d + "/list.json'"), "");
  std::stringstream text;
  text << std::ifstream(dir.path() / "list.json").rdbuf();
  EXPECT_EQ(text.str(),
            "[\n"
            "  {\n"
            "    \"path\": \"Godot.app/Contents/PkgInfo\",\n"
            "    \"size\": 8,\n"
            "    \"sha256\": \"82502191c9484b04d685374f9879a0066069c49b8acae7a04b01d38d07e8eca0\"\n"
            "  },\n"
            "  {\n"
            "    \"path\": \"Godot.app/Contents/MacOS/Godot\",\n"
            "    \"size\": 0,\n"
            "    \"sha256\": \"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"\n"
            "  }\n"
            "]\n");
  auto list = read_bundle_list(text.str());
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, (std::vector<BundleFile>{
                       {"Godot.app/Contents/PkgInfo", 8,
                        "82502191c9484b04d685374f9879a0066069c49b8acae7a04b01d38d07e8eca0"},
                       {"Godot.app/Contents/MacOS/Godot", 0,
                        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}}));

  // A file outside the bundle means the wrong archive: nothing is written.
  std::ofstream(dir.path() / "README") << "x";
  // zip adds to the existing engine.zip, so README is the only entry that does not belong.
  ASSERT_EQ(run("cd '" + d + "' && timeout 30 zip -q engine.zip README"), "");
  // The list left by the first run has to go, or the last check would find it.
  std::filesystem::remove(dir.path() / "list.json");
  EXPECT_NE(run("timeout 30 '" + script + "' '" + d + "/engine.zip' '" + d + "/list.json' 2>&1").find("(failed)"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "list.json"));
}

}  // namespace
}  // namespace qiv::ui
