// The languages code.run offers, and the one this program has: Debian's
// Python 3 with its data-analysis packages, in a private environment under
// the store root ("exec/python") that sees the system's packages and has no
// installer:
//
//   auto python = PythonEnvironment::create(store_root / "exec" / "python");
//   auto prepared = QIV_TRY(python->prepare(stop));   // sets up once, then only reads
//
// Set-up: /usr/bin/python3 -m venv --clear --system-site-packages
// --without-pip (never the first python3 on PATH, which may be the
// person's), then a check that imports every package and prints its
// version, then a matplotlib warm-up that fills the font cache the runs are
// seeded with. The ready marker holds what the check found ("python 3.11",
// "pandas==1.5.3", ...); a marker that lacks a package set-up now needs (a
// newer program) makes the next prepare set up again.
//
// On a host with `uv` beside the program the environment is made with it
// instead (a managed Python with pinned packages).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qiv::exec {

// What a run needs to start the language inside the sandbox.
struct PreparedRuntime {
  std::filesystem::path program;
  std::vector<std::string> args;                            // before the script
  std::vector<std::pair<std::string, std::string>> env;     // after the run's own
  std::vector<std::filesystem::path> read_paths;            // read-only inside
  std::vector<std::pair<std::filesystem::path, std::string>> folders;  // home seeds: source, name below home
  std::string script;                                       // the file name of the code
};

struct BuiltInSkill {
  std::string name;
  std::string text;  // the whole SKILL.md
};

class CodeRuntime {
 public:
  virtual ~CodeRuntime() = default;
  virtual std::string name() const = 0;
  virtual std::string describe() const = 0;
  // Why runs cannot be prepared, if they cannot.
  [[nodiscard]] virtual std::expected<void, std::string> check() const = 0;
  // Blocking; sets up on first use. Fails with a sentence.
  [[nodiscard]] virtual std::expected<PreparedRuntime, std::string> prepare(std::stop_token stop) const = 0;
  virtual std::vector<BuiltInSkill> skills() const = 0;
};

// The modules the check imports, in order, each with the distribution name
// the marker shows.
inline constexpr std::pair<std::string_view, std::string_view> kPythonModules[] = {
    {"pandas", "pandas"},       {"numpy", "numpy"},   {"matplotlib", "matplotlib"}, {"openpyxl", "openpyxl"},
    {"xlsxwriter", "xlsxwriter"}, {"xlrd", "xlrd"}, {"odf", "odfpy"}};

inline constexpr std::string_view kSystemPython = "/usr/bin/python3";

// The pins and Python version of the uv set-up.
inline constexpr std::string_view kUvPython = "3.12";
inline constexpr std::string_view kUvPins[] = {"pandas==3.0.6", "numpy==2.5.3", "matplotlib==3.11.2",
                                               "openpyxl==3.1.5", "xlsxwriter==3.2.9"};

class PythonEnvironment final : public CodeRuntime {
 public:
  // `uv`: the uv program to set up with; none: the system's Python.
  // `base_python`: the interpreter the venv is made from (tests).
  static std::shared_ptr<PythonEnvironment> create(std::filesystem::path root,
                                                   std::optional<std::filesystem::path> uv = std::nullopt,
                                                   std::filesystem::path base_python = std::string(kSystemPython));

  std::string name() const override { return "python"; }
  std::string describe() const override;
  [[nodiscard]] std::expected<void, std::string> check() const override;
  [[nodiscard]] std::expected<PreparedRuntime, std::string> prepare(std::stop_token stop) const override;
  std::vector<BuiltInSkill> skills() const override;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path python_exe_path() const { return root_ / "venv" / "bin" / "python"; }
  bool is_ready() const;
  // The environment variables of a run, before MPLCONFIGDIR.
  std::vector<std::pair<std::string, std::string>> passthrough() const;

  PythonEnvironment(std::filesystem::path root, std::optional<std::filesystem::path> uv,
                    std::filesystem::path base_python)
      : root_(std::move(root)), uv_(std::move(uv)), base_python_(std::move(base_python)) {}

 private:
  [[nodiscard]] std::expected<void, std::string> set_up(std::stop_token stop) const;
  [[nodiscard]] std::expected<void, std::string> set_up_with_uv() const;

  std::filesystem::path root_;
  std::optional<std::filesystem::path> uv_;
  std::filesystem::path base_python_;
  mutable std::mutex lock_;  // held for the whole of prepare
};

// Whether a ready marker lists every module the check now imports, in
// order, after its "python X.Y" line (the uv marker: equal to its text).
bool python_marker_is_current(std::string_view marker, bool uv);
// The marker of the uv set-up.
std::string python_uv_marker();

// The data-analysis SKILL.md.
std::string_view data_analysis_skill();

}  // namespace qiv::exec
