// This program as it is installed, served and removed on another computer
// set up over ssh: it serves there on a Unix socket with saved access
// tokens, issues and revokes them with its `token` command, and keeps its
// store in the default home folder under the remote home.
//
//   ExecutableBuild builds(served_program_beside_this_one(), version);
//   builds.build_for(probe);                 // that executable, for Linux x86_64 only
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/reach/program.hpp"
#include "qiv/reach/setup.hpp"
#include "qiv/ui/places/computers/computers.hpp"

namespace qiv::app {

inline constexpr std::string_view kRemoteProgramName = "qiv-desktop";

class ThisProgram final : public reach::RemoteProgram {
 public:
  std::string name() const override;
  // "--serve" "unix:<socket>" "--tokens"
  std::vector<std::string> serve_arguments(std::string_view socket) const override;
  // "token" "create" NAME, "token" "revoke" NAME
  std::vector<std::string> issue_token_arguments(std::string_view token_name) const override;
  std::vector<std::string> revoke_arguments(std::string_view token_name) const override;
  std::vector<std::string> version_arguments() const override;
  // QIV_TOKEN_FOR=computer: the token it issues is this computer's link.
  std::vector<std::pair<std::string, std::string>> environment() const override;
  // ".local/share/dev.dulsa.devirir": where the home folder lies without
  // --store or QIV_DEVIRIR_HOME.
  std::optional<std::string> store_folder() const override;
  // "qiv-desktop 1.2.3" gives "1.2.3".
  std::optional<std::string> read_version(std::string_view output) const override;
  // The first line `token create` prints: the token itself.
  std::optional<std::string> read_token(std::string_view output) const override;
};

// The executable given, for computers that run Linux on x86_64 (the only
// platform this program is built for here); its digest is read once, by
// the first set-up that needs it. Any other platform is refused: "there is
// no QIV build for {os} {arch} here"; so is an executable that cannot be read.
class ExecutableBuild final : public ui::BuildSource {
 public:
  ExecutableBuild(std::filesystem::path executable, std::string version);
  [[nodiscard]] std::expected<reach::ProgramBuild, ui::UiError> build_for(const reach::ProbeReport& probe) override;

 private:
  std::filesystem::path executable_;
  std::string version_;
  std::mutex mutex_;
  std::optional<std::string> digest_;
};

// The served program beside the running one ("qiv-desktop": the window
// program carries the desktop libraries a computer without a screen may
// lack).
std::filesystem::path served_program_beside_this_one();

}  // namespace qiv::app
