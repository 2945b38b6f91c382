/*
 * Checks how PythonEnvironment sets itself up, fails and judges its ready marker, without a
 * network or a real Python. Small shell scripts stand in for uv and for the base interpreter, and
 * the fake uv logs one line per call, so counting lines counts set-up steps. The marker rules are
 * tested on plain text, with no environment made.
 */
#include "qiv/exec/python.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "qiv/testing/temp_dir.hpp"

namespace qiv::exec {
namespace {

namespace fs = std::filesystem;

void write_program(const fs::path& path, const std::string& body) {
  // The temporary stream is closed at the end of this statement, so the script is complete and no
  // longer open for writing when it is made executable and started.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// A uv that records each call's arguments as a line; "venv" makes an
// interpreter that accepts anything; `fail_on` fails that step.
struct FakeUv {
  testing::TempDir dir;
  fs::path program = dir.path() / "uv";
  fs::path calls = dir.path() / "calls.txt";
  explicit FakeUv(const std::string& fail_on = "") {
    // The call is logged before the failure test, so a failing step is recorded too. In the venv
    // call the sixth argument is the target folder, after venv, --clear, --managed-python,
    // --python and the version. The error text is padded with spaces so that a test can see it
    // trimmed.
    write_program(program, "echo \"$*\" >> '" + calls.string() + "'\n" +
                               (fail_on.empty() ? "" : "[ \"$1\" = " + fail_on + " ] && { echo '  no network  ' >&2; exit 2; }\n") +
                               "if [ \"$1\" = venv ]; then mkdir -p \"$6/bin\"; printf '#!/bin/sh\\nexit 0\\n' > \"$6/bin/python\"; "
                               "chmod 755 \"$6/bin/python\"; fi\n");
  }
  std::string recorded() const { return testing::read_file(calls); }
};

TEST(PythonEnvironment, SetsUpWithUvOnceWithItsArguments) {
  FakeUv uv;
  testing::TempDir dir;
  const fs::path root = dir.path() / "python";
  auto python = PythonEnvironment::create(root, uv.program);
  ASSERT_TRUE(python->check());
  std::vector<std::jthread> both;
  // Both slots exist before the threads start, so each thread writes its own element and the
  // vector never grows under them.
  std::vector<std::expected<PreparedRuntime, std::string>> results(2);
  for (int i = 0; i < 2; ++i) both.emplace_back([&, i] { results[i] = python->prepare({}); });
  // Destroying the jthreads joins them, so the results are complete before they are read.
  both.clear();
  for (const auto& r : results) ASSERT_TRUE(r) << r.error();
  std::string pins;
  for (const auto pin : kUvPins) pins += " " + std::string(pin);
  EXPECT_EQ(uv.recorded(), "venv --clear --managed-python --python 3.12 " + (root / "venv").string() + "\n" +
                               "pip install --python " + (root / "venv/bin/python").string() + pins + "\n")
      << "two prepares set up once";
  EXPECT_EQ(testing::read_file(root / "ready"), python_uv_marker());
  const auto& prepared = *results[0];
  EXPECT_EQ(prepared.program, root / "venv/bin/python");
  EXPECT_EQ(prepared.args, (std::vector<std::string>{"-B", "-s"}));
  EXPECT_EQ(prepared.script, "main.py");
  EXPECT_EQ(prepared.read_paths.front(), root);

  // A marker of another set-up sets up again.
  std::ofstream(root / "ready", std::ios::trunc) << "python 3.11\n";
  ASSERT_TRUE(python->prepare({}));
  const std::string again = uv.recorded();
  // Two calls, venv and pip, from the first set-up and two more from this one.
  EXPECT_EQ(std::count(again.begin(), again.end(), '\n'), 4);
}

TEST(PythonEnvironment, AFailingStepLeavesNoMarker) {
  // The venv step succeeds and the pip step fails, so a half-made environment is on disk when the
  // marker is checked.
  FakeUv uv("pip");
  testing::TempDir dir;
  auto python = PythonEnvironment::create(dir.path() / "python", uv.program);
  auto r = python->prepare({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "setting up Python failed: no network");
  EXPECT_FALSE(fs::exists(dir.path() / "python" / "ready"));
  EXPECT_FALSE(python->is_ready());

  testing::TempDir other;
  const fs::path broken = other.path() / "python3";
  write_program(broken, "echo 'venv: cannot create' >&2\nexit 1\n");
  auto system = PythonEnvironment::create(other.path() / "env", std::nullopt, broken);
  auto failed = system->prepare({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "setting up Python failed: venv: cannot create");
  EXPECT_FALSE(fs::exists(other.path() / "env" / "ready"));
  auto missing = PythonEnvironment::create(other.path() / "env", std::nullopt, other.path() / "none");
  ASSERT_FALSE(missing->check());
  EXPECT_EQ(missing->check().error(), "needs " + (other.path() / "none").string() + " to set up Python");
}

TEST(PythonEnvironment, TheMarkerListsEveryModuleTheCheckImports) {
  std::string full = "python 3.11\n";
  for (const auto& [module, dist] : kPythonModules) full += std::string(dist) + "==1.0\n";
  EXPECT_TRUE(python_marker_is_current(full, false));
  // odfpy is the last module in the list, so cutting there drops exactly its line and leaves the
  // others whole.
  EXPECT_FALSE(python_marker_is_current(full.substr(0, full.rfind("odfpy")), false)) << "a package missing";
  EXPECT_FALSE(python_marker_is_current("pandas==1\n", false));
  EXPECT_FALSE(python_marker_is_current(full, true)) << "the uv set-up has its own marker";
  EXPECT_TRUE(python_marker_is_current(python_uv_marker(), true));
}

}  // namespace
}  // namespace qiv::exec
