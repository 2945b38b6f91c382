// A paired device's project Terminals: open one, read what it printed
// after an offset, type into it, resize it and end it. The device names a
// Terminal by the handle (its route id) and generation the opening gave;
// the host's route table turns them back into the Terminal for the device
// that owns it (owner key: the lower-case hex SHA-256 of its credential).
//
//   auto opened = client_terminal_open(host, owner, {.project_id = "p1", .cols = 80, .rows = 24}, stop);
//   // {handle, generation, cwd, history, cursor, ended, reattached, project {id, name, computer, hasFolder}, computer}
//   auto chunk = client_terminal_read(host, owner, {handle, generation, "+7"}, stop);
//   // {generation, data, base, cursor, gap, ended}: offsets as decimal text
//
// Sizes are 2 to 1000 ("Terminal width is out of range", then "Terminal
// height is out of range"); input is at most 16,384 bytes ("Terminal input
// is too large"); offsets and the write sequence are unsigned 64-bit
// decimal text, "+" allowed. Every error stays on the runtime: the route
// answers its fixed refusal.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/limits.hpp"

namespace qiv::ui {

class Host;

struct TerminalOpenRequest {
  std::string project_id;
  std::optional<std::string> computer;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool copy_large_project = false;
};

struct TerminalReadRequest {
  std::string handle;
  std::string generation;
  std::string after;
};

struct TerminalWriteRequest {
  std::string handle;
  std::string generation;
  std::string sequence;
  std::string data;
};

struct TerminalResizeRequest {
  std::string handle;
  std::string generation;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

struct TerminalEndRequest {
  std::string handle;
  std::string generation;
};

using TerminalAnswer = std::expected<Json, UiError>;

[[nodiscard]] TerminalAnswer client_terminal_open(Host& host, std::string_view owner, const TerminalOpenRequest& request,
                                                  std::stop_token stop);
[[nodiscard]] TerminalAnswer client_terminal_read(Host& host, std::string_view owner, const TerminalReadRequest& request,
                                                  std::stop_token stop);
// {"accepted": true} for these three.
[[nodiscard]] TerminalAnswer client_terminal_write(Host& host, std::string_view owner,
                                                   const TerminalWriteRequest& request, std::stop_token stop);
[[nodiscard]] TerminalAnswer client_terminal_resize(Host& host, std::string_view owner,
                                                    const TerminalResizeRequest& request, std::stop_token stop);
[[nodiscard]] TerminalAnswer client_terminal_end(Host& host, std::string_view owner, const TerminalEndRequest& request,
                                                 std::stop_token stop);

}  // namespace qiv::ui

// The bodies a device sends: an object, or an array in field order; other
// keys are ignored.
template <>
struct qiv::rec::Form<qiv::ui::TerminalOpenRequest> {
  using T = qiv::ui::TerminalOpenRequest;
  static constexpr std::string_view name = "TerminalOpenRequest";
  static constexpr auto fields = Table{required("projectId", &T::project_id), optional("computer", &T::computer, omit_none),
                                       required("cols", &T::cols), required("rows", &T::rows),
                                       required("copyLargeProject", &T::copy_large_project)};
};

template <>
struct qiv::rec::Form<qiv::ui::TerminalReadRequest> {
  using T = qiv::ui::TerminalReadRequest;
  static constexpr std::string_view name = "TerminalReadRequest";
  static constexpr auto fields =
      Table{required("handle", &T::handle), required("generation", &T::generation), required("after", &T::after)};
};

template <>
struct qiv::rec::Form<qiv::ui::TerminalWriteRequest> {
  using T = qiv::ui::TerminalWriteRequest;
  static constexpr std::string_view name = "TerminalWriteRequest";
  static constexpr auto fields = Table{required("handle", &T::handle), required("generation", &T::generation),
                                       required("sequence", &T::sequence), required("data", &T::data)};
};

template <>
struct qiv::rec::Form<qiv::ui::TerminalResizeRequest> {
  using T = qiv::ui::TerminalResizeRequest;
  static constexpr std::string_view name = "TerminalResizeRequest";
  static constexpr auto fields = Table{required("handle", &T::handle), required("generation", &T::generation),
                                       required("cols", &T::cols), required("rows", &T::rows)};
};

template <>
struct qiv::rec::Form<qiv::ui::TerminalEndRequest> {
  using T = qiv::ui::TerminalEndRequest;
  static constexpr std::string_view name = "TerminalEndRequest";
  static constexpr auto fields = Table{required("handle", &T::handle), required("generation", &T::generation)};
};
