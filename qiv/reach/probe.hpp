// What another computer is, learnt with one shell script over ssh: its
// login user, system and processor, C library, free disk, systemd and
// lingering, whether its ssh server refuses forwarding Unix sockets, and the
// agent program already installed there (digest, version).
//
//   auto report = reach_probe_script(ssh, program, stop);  // step 1 of the set-up in every failure
//   if (report) pick_build(report->os, report->arch, report->libc);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/reach/failure.hpp"
#include "qiv/reach/program.hpp"
#include "qiv/reach/ssh.hpp"

namespace qiv::reach {

// 0 no, 1 yes, 2 not known.
enum class TriState : std::uint8_t { no = 0, yes = 1, unknown = 2 };

struct ProbeReport {
  std::string home;
  std::string user;
  std::string uname;  // as `uname -sm` printed it
  std::string os;     // "linux", "macos", or the first word as printed
  std::string arch;   // "x86_64", "aarch64", or the second word as printed
  std::optional<std::string> libc;  // "musl" or "glibc <version>"
  std::optional<std::uint64_t> disk_kib;
  bool installed = false;
  std::optional<std::string> sha256;  // 64 lower-case hex digits
  std::optional<std::string> version;
  bool systemd = false;
  TriState linger = TriState::unknown;
  TriState forwarding = TriState::unknown;  // no: the ssh server refuses Unix-socket forwarding
  bool supported = false;                   // Linux on either processor, or macOS on aarch64
};

// The probe's standard output read into a report (pure).
ProbeReport reach_parse_probe(std::string_view output, std::string_view home, const RemoteProgram& program);

// The login user's home folder there, asked once per invocation; a failure
// is not kept ("{target} did not say where its home folder is").
[[nodiscard]] std::expected<std::string, SshFailure> remote_home_query(const SshInvocation& ssh, std::uint8_t step,
                                                                       std::stop_token stop);

// "sh" "-c" script "sh" arguments...: the script sees $1, $2, ... and $0 "sh".
[[nodiscard]] std::expected<SshOutput, SshFailure> run_remote_script(const SshInvocation& ssh, std::string_view script,
                                                                     const std::vector<std::string>& arguments,
                                                                     const SshInput& input,
                                                                     std::chrono::duration<double> limit,
                                                                     std::uint8_t step, std::stop_token stop);

// The whole probe; refuses an unknown answer (class 8), a platform the
// program does not run on (4) and a server that refuses forwarding (5).
[[nodiscard]] std::expected<ProbeReport, SshFailure> reach_probe_script(const SshInvocation& ssh,
                                                                        const RemoteProgram& program,
                                                                        std::stop_token stop);

}  // namespace qiv::reach
