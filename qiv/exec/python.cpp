/*
 * Builds a Python environment under one root folder, on first need, and describes to the caller
 * how to start programs in it. prepare is the way in: under a lock it asks is_ready, runs check
 * and set_up when the answer is no, then fills in the program, arguments, environment and readable
 * paths. Set-up goes through uv with pinned packages when uv is given, and otherwise through a
 * venv over the base Python whose packages are only checked. Both ways end in a text marker, the
 * file "ready", which later calls compare with what this program expects.
 */
#include "qiv/exec/python.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "qiv/core/log.hpp"
#include "qiv/core/text.hpp"
#include "qiv/tools/runner.hpp"

namespace qiv::exec {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "qiv_exec::python";

// None means the file could not be opened or read; an empty file gives an empty string instead.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// A final newline adds no empty line, but a blank line in the middle is kept: "a\r\nb\n" gives "a"
// and "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(at, end - at));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    at = end + 1;
  }
  return out;
}

// Prints "python X.Y", then "<distribution>==<version>" per module; fails
// (an ImportError on standard error) when one is missing.
std::string check_script() {
  std::string s = "import sys, importlib, importlib.metadata as md\nprint('python %d.%d' % sys.version_info[:2])\n";
  s += "for mod, dist in [";
  // Each pair ends in a comma, the last one too, which a Python list allows.
  for (const auto& [module, dist] : kPythonModules) s += "('" + std::string(module) + "', '" + std::string(dist) + "'), ";
  s += "]:\n    importlib.import_module(mod)\n    print(dist + '==' + md.version(dist))\n";
  return s;
}

// For a step already known to have failed: either the process gave no result, and the error's own
// text is used, or it exited non-zero, and its standard error tells why.
std::string step_failure(const tools::ProcessResult& r) {
  if (!r) return r.error().error.text();
  return "setting up Python failed: " + trimmed(r->stderr_text);
}

std::expected<void, std::string> write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the check, so that a write that fails only when the buffer is flushed is
  // reported too.
  out.close();
  if (!out) return std::unexpected("cannot write " + path.string());
  return {};
}

}  // namespace

// With uv the marker must match the pins exactly, so changing a pin makes the environment stale.
// Without uv the versions are whatever the base Python has, so only the distribution names and
// their order are compared.
bool python_marker_is_current(std::string_view marker, bool uv) {
  if (uv) return marker == python_uv_marker();
  const auto lines = lines_of(marker);
  // One line for Python and one per module, as check_script prints them. The count is tested
  // first, so lines[0] is not touched for an empty marker.
  if (lines.size() != std::size(kPythonModules) + 1 || !lines[0].starts_with("python ")) return false;
  for (std::size_t i = 0; i < std::size(kPythonModules); ++i) {
    // The "==" belongs to the prefix, so that a longer distribution name beginning with the same
    // letters does not match.
    if (!lines[i + 1].starts_with(std::string(kPythonModules[i].second) + "==")) return false;
  }
  return true;
}

std::string python_uv_marker() {
  std::string m = "python " + std::string(kUvPython) + "\n";
  for (const auto pin : kUvPins) m += std::string(pin) + "\n";
  return m;
}

std::shared_ptr<PythonEnvironment> PythonEnvironment::create(fs::path root, std::optional<fs::path> uv,
                                                             fs::path base_python) {
  return std::make_shared<PythonEnvironment>(std::move(root), std::move(uv), std::move(base_python));
}

std::string PythonEnvironment::describe() const {
  std::string packages;
  if (uv_) {
    for (const auto pin : kUvPins) {
      if (!packages.empty()) packages += ", ";
      // Only the name is shown: "name==1.2" becomes "name", and a pin without "==" stays whole.
      packages += pin.substr(0, pin.find("=="));
    }
    return "Python " + std::string(kUvPython) + " with " + packages;
  }
  for (const auto& [module, dist] : kPythonModules) {
    if (!packages.empty()) packages += ", ";
    packages += dist;
  }
  return "Python 3 with " + packages;
}

std::expected<void, std::string> PythonEnvironment::check() const {
  std::error_code ec;
  // An environment that is ready passes even if the base Python has since gone; with uv the base
  // Python is not needed.
  if (uv_ || is_ready()) return {};
  if (!fs::exists(base_python_, ec)) return std::unexpected("needs " + base_python_.string() + " to set up Python");
  return {};
}

// Needs both the interpreter and a current marker: the marker alone could outlive a deleted venv,
// and the interpreter alone could be left by a set-up that broke off.
bool PythonEnvironment::is_ready() const {
  std::error_code ec;
  if (!fs::exists(python_exe_path(), ec)) return false;
  const auto marker = read_text(root_ / "ready");
  return marker && python_marker_is_current(*marker, uv_.has_value());
}

// Shared by the set-up steps of the base Python and the runs. Agg lets matplotlib draw without a
// display, and unbuffered output is not lost in Python's buffers when a run is killed.
std::vector<std::pair<std::string, std::string>> PythonEnvironment::passthrough() const {
  return {{"MPLBACKEND", "Agg"},
          {"PYTHONDONTWRITEBYTECODE", "1"},
          {"PYTHONUNBUFFERED", "1"},
          {"VIRTUAL_ENV", (root_ / "venv").string()}};
}

std::expected<void, std::string> PythonEnvironment::set_up_with_uv() const {
  const auto venv = tools::process_run({.program = *uv_,
                                        .args = {"venv", "--clear", "--managed-python", "--python",
                                                 std::string(kUvPython), (root_ / "venv").string()},
                                        .timeout = std::chrono::seconds(600),
                                        .output_cap = 4000});
  if (!venv || venv->exit_code != 0) return std::unexpected(step_failure(venv));
  std::vector<std::string> args = {"pip", "install", "--python", python_exe_path().string()};
  for (const auto pin : kUvPins) args.emplace_back(pin);
  const auto install =
      tools::process_run({.program = *uv_, .args = args, .timeout = std::chrono::seconds(600), .output_cap = 4000});
  if (!install || install->exit_code != 0) return std::unexpected(step_failure(install));
  return {};
}

std::expected<void, std::string> PythonEnvironment::set_up(std::stop_token stop) const {
  log::info(kTarget, "setting up Python in " + root_.string());
  std::error_code ec;
  fs::create_directories(root_, ec);
  if (ec) return std::unexpected(ec.message());
  // The old marker goes before the venv is touched and the new one is written last, so a set-up
  // that fails in between does not pass for ready.
  fs::remove(root_ / "ready", ec);
  auto env = passthrough();
  env.emplace_back("MPLCONFIGDIR", (root_ / "matplotlib").string());
  std::string marker;
  if (uv_) {
    if (auto done = set_up_with_uv(); !done) return done;
    marker = python_uv_marker();
  } else {
    // The venv sees the base Python's own packages and installs none, hence no pip; the next step
    // finds out whether they are all there.
    const auto venv = tools::process_run({.program = base_python_,
                                          .args = {"-m", "venv", "--clear", "--system-site-packages",
                                                   "--without-pip", (root_ / "venv").string()},
                                          .env = env,
                                          .timeout = std::chrono::seconds(600),
                                          .output_cap = 4000});
    if (!venv || venv->exit_code != 0) return std::unexpected(step_failure(venv));
    // A stop requested while the venv was being made takes effect here; with no marker written,
    // the next prepare sets up again.
    if (stop.stop_requested()) return std::unexpected(std::string("code run cancelled"));
    const auto found = tools::process_run({.program = python_exe_path(),
                                           .args = {"-s", "-c", check_script()},
                                           .env = env,
                                           .timeout = std::chrono::seconds(120),
                                           .output_cap = 4000});
    if (!found || found->exit_code != 0) return std::unexpected(step_failure(found));
    marker = found->stdout_text;
    // Output of another shape is refused here even after exit code 0: stored as the marker, it
    // would fail is_ready and cause a new set-up at each prepare.
    if (!python_marker_is_current(marker, false))
      return std::unexpected("setting up Python failed: the package check printed " + trimmed(marker));
  }
  // The font cache the runs are seeded with; a failure only costs each run
  // the time to build its own.
  const auto warm = tools::process_run({.program = python_exe_path(),
                                        .args = {"-s", "-c", "import matplotlib.pyplot"},
                                        .env = env,
                                        .timeout = std::chrono::seconds(120),
                                        .output_cap = 2000});
  if (!warm) {
    log::warn(kTarget, "Python setup step failed: " + warm.error().error.text());
  } else if (warm->exit_code != 0) {
    log::warn(kTarget, "Python setup step failed: " + trimmed(warm->stderr_text));
  }
  return write_text(root_ / "ready", marker);
}

std::expected<PreparedRuntime, std::string> PythonEnvironment::prepare(std::stop_token stop) const {
  // Held through the whole set-up, so that calls arriving together do not build in the same
  // folder; the later ones wait, then find it ready.
  std::lock_guard held(lock_);
  if (!is_ready()) {
    if (auto ok = check(); !ok) return std::unexpected(ok.error());
    if (auto done = set_up(stop); !done) return std::unexpected(done.error());
  }
  PreparedRuntime prepared;
  prepared.program = python_exe_path();
  // -s leaves out the user's own site-packages folder, as the package check did, so a run does not
  // pick up modules the check never saw.
  prepared.args = {"-B", "-s"};
  prepared.env = passthrough();
  prepared.read_paths = {root_};
  // A venv borrows the standard library of the Python it was made from, so that installation must
  // be readable too. pyvenv.cfg names its program folder: "home = /usr/bin" is cut at "=", trimmed
  // to /usr/bin and raised to /usr, which also covers lib. A home not ending in bin is taken as it
  // stands.
  if (const auto cfg = read_text(root_ / "venv" / "pyvenv.cfg")) {
    for (const auto& line : lines_of(*cfg)) {
      const auto eq = line.find('=');
      if (eq == std::string::npos || trimmed(line.substr(0, eq)) != "home") continue;
      fs::path home = trimmed(line.substr(eq + 1));
      if (home.filename() == "bin") home = home.parent_path();
      prepared.read_paths.push_back(home);
      break;
    }
  }
  // The folder that set_up's matplotlib import filled through MPLCONFIGDIR.
  prepared.folders = {{root_ / "matplotlib", ".matplotlib"}};
  prepared.script = "main.py";
  return prepared;
}

std::vector<BuiltInSkill> PythonEnvironment::skills() const {
  return {BuiltInSkill{"data-analysis", std::string(data_analysis_skill())}};
}

}  // namespace qiv::exec
