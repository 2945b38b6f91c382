// The programs this system knows how to install, and finding programs on
// this computer with the person's PATH.
//
//   InstallCatalogue catalogue = InstallCatalogue::builtin();
//   const InstallableProgram* entry = catalogue.find("please install pnpm");
//   std::optional<InstallCheck> check = check_program(catalogue, shell, "pnpm", stop);
//
// The shipped entries never pipe a download into a shell: each installs with
// npm at an exact version, whose package integrity npm checks against the
// registry's record, into ~/.local.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/proc/shell.hpp"

namespace qiv::proc {

struct InstallMethod {
  std::string command;              // a shell command line run through the person's shell
  std::optional<std::string> need;  // a program that must be found for this method to be usable
};

struct InstallableProgram {
  std::string id;       // what agents ask for (the `need`)
  std::string label;    // the name shown to the person
  std::string purpose;  // follows "so QIV can"
  std::vector<std::string> programs;  // found when any of them is
  std::vector<InstallMethod> methods;  // in order of preference
};

struct InstallCheck {
  InstallableProgram entry;
  bool installed = false;
  std::optional<std::string> command{};  // of the first usable method
};

class InstallCatalogue {
 public:
  InstallCatalogue() = default;
  explicit InstallCatalogue(std::vector<InstallableProgram> entries) : entries_(std::move(entries)) {}
  static InstallCatalogue builtin();

  const std::vector<InstallableProgram>& entries() const { return entries_; }
  // The first entry whose id or lower-cased label is the whole query, or
  // else equals one of its words (runs of letters, digits, "-" and "."),
  // or one of whose programs does.
  const InstallableProgram* find(std::string_view need) const;
  // The first entry one of whose programs is the name's last component.
  const InstallableProgram* find_by_program(std::string_view name) const;
  bool knows(std::string_view need) const { return find(need) != nullptr; }

 private:
  std::vector<InstallableProgram> entries_;
};

// Where a program is: a name with "/" taken against `base` (anything there
// counts), else the first file of that name, executable or not, in the
// folders of the environment's PATH (none without PATH).
std::optional<std::filesystem::path> find_program(std::string_view name, const Environment& environment,
                                                  const std::filesystem::path& base);

// HOME of the program's own environment; "/" when it is not set.
std::filesystem::path home_folder();

// The entry for the need with whether it is installed and the first usable
// method, against the shell's environment (captured when needed); none when
// the catalogue has no entry or `stop` ended the wait for the environment.
std::optional<InstallCheck> check_program(const InstallCatalogue& catalogue, const ShellEnvironment& shell,
                                          std::string_view need, std::stop_token stop);

}  // namespace qiv::proc
