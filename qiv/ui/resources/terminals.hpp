// The host's Terminals: programs on pseudo-terminals of their own, their
// output kept as a window of byte offsets and pushed as "term" page events to
// the sessions that watch them.
//
//   TerminalTable table(registry);
//   auto opened = table.open(hub, {.cwd = "/tmp", .watcher = ref, .argv = {"/bin/bash"}});
//   auto back = table.read_output(opened->session, opened->generation, 0);  // everything kept
//   table.remove(opened->session);                                          // hangs it up
//
// A project's Terminal is keyed: open_for_resource answers the key's running
// (or ended) Terminal again instead of starting a second shell, and the
// *_in_project operations refuse a Terminal of another project or of none.
//
// Each Terminal keeps the last kTerminalKeptBytes of its output; offsets
// count every byte it ever printed. Its output pump (one thread a Terminal,
// tracked by the table and joined when the table goes) publishes one event a
// read per watcher, {kind "term", session, ref, generation, cursor, data},
// and once at the end {…, exit: true}. Closing hangs the pseudo-terminal up;
// what of the session outlives that by two seconds is ended by force
// (qiv/os/pty.hpp).
//
// Errors are the lower-case texts the caller answers with ("no terminal
// `term-1a2b3c4d`", "that terminal generation ended").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/limits.hpp"
#include "qiv/ui/resources/resource_ref.hpp"

namespace qiv::os {
class Pty;
}

namespace qiv::ui {

class HostEventHub;
class ResourceRegistry;

// What one read of a Terminal's output takes at most: one event a read.
inline constexpr std::size_t kTerminalReadBytes = 8'192;

struct TerminalLaunch {
  std::string cwd{};
  ResourceRef watcher{};  // the opener; its id is replaced by the new Terminal's
  std::vector<std::string> argv{};
  std::vector<std::pair<std::string, std::string>> env{};  // in order: a later pair wins
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  bool clear_env = false;  // only TERM and `env`
};

// The answer of an open.
struct TerminalOpened {
  std::string session;  // the Terminal's id
  std::string generation;
  std::string cwd;
  std::string history;  // the kept output, as text
  std::uint64_t cursor = 0;
  bool ended = false;
  bool reattached = false;
};

// The answer of a read from an offset.
struct TerminalReadBack {
  std::string generation;
  std::string data;
  std::uint64_t base = 0;  // the offset `data` starts at
  std::uint64_t cursor = 0;
  bool gap = false;  // bytes between the offset asked for and `base` are not in `data`
  bool ended = false;
};

Json to_json(const TerminalOpened& opened);
Json to_json(const TerminalReadBack& back);

// The output window of one Terminal; the pump appends, readers read.
class TerminalOutput {
 public:
  // Appends, dropping the oldest bytes beyond kTerminalKeptBytes; the end
  // offset after it.
  std::uint64_t append(std::string_view bytes);
  void end();
  // From `offset` (moved into the kept window, then past continuation
  // bytes), as terminal_output_since reads.
  TerminalReadBack since(const std::string& generation, std::uint64_t offset) const;
  // Everything kept, from its first byte (which may be inside a character),
  // with the end offset and the end flag of that same moment: a re-attach
  // hears the live output from `cursor` on, so the three are read together.
  struct Kept {
    std::string history;
    std::uint64_t cursor = 0;
    bool ended = false;
  };
  Kept kept() const;
  bool ended() const;

 private:
  struct Window {
    std::string bytes;
    std::uint64_t base = 0;
    std::uint64_t end = 0;
    bool ended = false;
  };
  mutable Guarded<Window> window_{"terminal output"};
};

class TerminalTable {
 public:
  // The registry outlives the table (both are the host's).
  explicit TerminalTable(ResourceRegistry& registry);
  TerminalTable(const TerminalTable&) = delete;
  TerminalTable& operator=(const TerminalTable&) = delete;
  // Hangs every Terminal up and joins the pumps.
  ~TerminalTable();

  [[nodiscard]] std::expected<TerminalOpened, UiError> open(const std::shared_ptr<HostEventHub>& hub,
                                                             const TerminalLaunch& launch);
  [[nodiscard]] std::expected<TerminalReadBack, UiError> read_output(std::string_view id,
                                                                     const std::string& generation,
                                                                     std::uint64_t offset);
  [[nodiscard]] std::expected<void, UiError> write(std::string_view id, std::string_view bytes,
                                                   std::stop_token stop);
  [[nodiscard]] std::expected<void, UiError> resize(std::string_view id, std::uint16_t cols, std::uint16_t rows);
  // Hangs the Terminal up; its watchers stay registered. Unknown: nothing.
  void remove(std::string_view id);
  void watch(const std::string& project, const std::string& id, const ResourceRef& watcher);

  // The key's Terminal (reattached), else a new default shell in `folder`
  // with `env` over the program's own (a project's Terminal gets what its
  // processes get, proc::project_environment); a TERM among them gives way
  // to the Terminal's own type.
  [[nodiscard]] std::expected<TerminalOpened, UiError> open_for_resource(
      const std::shared_ptr<HostEventHub>& hub, const std::string& key, const std::filesystem::path& folder,
      std::uint16_t cols, std::uint16_t rows, std::vector<std::pair<std::string, std::string>> env = {});
  std::optional<TerminalOpened> attach(std::string_view id);
  [[nodiscard]] std::expected<TerminalReadBack, UiError> read_output_in_project(std::string_view project,
                                                                                std::string_view id,
                                                                                const std::string& generation,
                                                                                std::uint64_t offset);
  [[nodiscard]] std::expected<void, UiError> write_in_project(std::string_view project, std::string_view id,
                                                              std::string_view bytes, std::stop_token stop);
  [[nodiscard]] std::expected<void, UiError> resize_in_project(std::string_view project, std::string_view id,
                                                               std::uint16_t cols, std::uint16_t rows);
  [[nodiscard]] std::expected<void, UiError> close_in_project(std::string_view project, std::string_view id);

 private:
  struct Terminal {
    std::string generation;
    std::string project;  // U+0000 and the id for one of no project
    std::string cwd;
    std::shared_ptr<os::Pty> pty;
    std::shared_ptr<TerminalOutput> output;
    std::stop_source pump;
    bool keyed = false;
  };
  struct Started {
    std::string id;
    Terminal terminal;
  };
  using Map = std::map<std::string, Terminal, std::less<>>;

  [[nodiscard]] std::expected<Started, UiError> start(const std::shared_ptr<HostEventHub>& hub,
                                                      const TerminalLaunch& launch, const std::string& project,
                                                      bool register_opener);
  void store(Started started);
  [[nodiscard]] std::expected<void, UiError> write_to(const std::shared_ptr<os::Pty>& pty,
                                                      std::string_view bytes, std::stop_token stop);
  static TerminalOpened attached(const std::string& id, const Terminal& terminal);

  ResourceRegistry& registry_;
  // Taken in this order when both are held: keys, then terminals.
  Guarded<std::map<std::string, std::string, std::less<>>> keys_{"terminal keys"};
  Guarded<Map> terminals_{"terminals"};
  ThreadSet pumps_;  // last: joined before the maps go
};

// The program of a project Terminal: $SHELL when it names an executable
// file, else the password entry's shell when it does, else /bin/sh.
std::string default_shell();

}  // namespace qiv::ui
