#include "qiv/ui/resources/terminals.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/os/process.hpp"
#include "qiv/os/pty.hpp"
#include "qiv/os/user.hpp"
#include "qiv/ui/host/event_hub.hpp"
#include "qiv/ui/host/page_events.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {

namespace {

std::string new_terminal_id() { return "term-" + new_uuid_v4_hex().substr(0, 8); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

UiError no_terminal(std::string_view id) { return ui_not_found("no terminal `" + std::string(id) + "`"); }
UiError not_in_project(std::string_view id) {
  return ui_not_found("no terminal `" + std::string(id) + "` in this project");
}

std::string unowned_project(std::string_view id) { return std::string(1, '\0') + std::string(id); }

// Reads the Terminal's output to its end, or until the table stops it;
// then hangs it up and tells the watchers it exited.
void pump_output(std::stop_token stop, ResourceRegistry& registry, const std::shared_ptr<HostEventHub>& hub,
                 const std::shared_ptr<os::Pty>& pty, const std::shared_ptr<TerminalOutput>& output,
                 const std::string& project, const std::string& id, const std::string& generation) {
  const ResourceKey key{ResourceKind::terminal, project, id};
  std::array<char, kTerminalReadBytes> buffer{};
  while (true) {
    auto got = pty->read_some(buffer, stop);
    if (!got || *got == 0) break;
    const std::string_view piece(buffer.data(), *got);
    const std::uint64_t cursor = output->append(piece);
    const std::string data = utf8::decode_lossy(piece);
    for (const ResourceRef& watcher : registry.watchers_of(key)) {
      hub->publish(page_event(TermEvent{.session = watcher.location.session, .ref = rec::write_value(watcher),
                                        .generation = generation, .cursor = cursor, .data = data}));
    }
  }
  pty->hang_up();
  output->end();
  for (const ResourceRef& watcher : registry.watchers_of(key)) {
    hub->publish(page_event(TermEvent{.session = watcher.location.session, .ref = rec::write_value(watcher),
                                      .generation = generation, .exit = true}));
  }
}

bool executable_file(const std::string& path) {
  return !path.empty() && path.front() == '/' && os::find_program(path, os::ProgramLookup{.executable = true});
}

}  // namespace

Json to_json(const TerminalOpened& o) {
  return Json{{"session", o.session}, {"generation", o.generation}, {"cwd", o.cwd},
              {"history", o.history}, {"cursor", o.cursor},         {"ended", o.ended},
              {"reattached", o.reattached}};
}

Json to_json(const TerminalReadBack& r) {
  return Json{{"generation", r.generation}, {"data", r.data}, {"base", r.base},
              {"cursor", r.cursor},         {"gap", r.gap},   {"ended", r.ended}};
}

std::uint64_t TerminalOutput::append(std::string_view bytes) {
  auto window = window_.lock();
  window->bytes.append(bytes);
  window->end = saturating_add(window->end, bytes.size());
  if (window->bytes.size() > kTerminalKeptBytes) {
    const std::size_t dropped = window->bytes.size() - kTerminalKeptBytes;
    window->bytes.erase(0, dropped);
    window->base = saturating_add(window->base, dropped);
  }
  return window->end;
}

void TerminalOutput::end() { window_.lock()->ended = true; }

TerminalReadBack TerminalOutput::since(const std::string& generation, std::uint64_t offset) const {
  auto window = window_.lock();
  std::size_t i = static_cast<std::size_t>(std::min(std::max(offset, window->base), window->end) - window->base);
  while (i < window->bytes.size() && utf8::is_continuation_byte(window->bytes[i])) ++i;
  const std::uint64_t base = window->base + i;
  return TerminalReadBack{generation, utf8::decode_lossy(std::string_view(window->bytes).substr(i)), base, window->end,
                          offset < base, window->ended};
}

TerminalOutput::Kept TerminalOutput::kept() const {
  auto window = window_.lock();
  return Kept{utf8::decode_lossy(window->bytes), window->end, window->ended};
}
bool TerminalOutput::ended() const { return window_.lock()->ended; }

TerminalTable::TerminalTable(ResourceRegistry& registry) : registry_(registry) {}

TerminalTable::~TerminalTable() { pumps_.shutdown(); }

std::expected<TerminalTable::Started, UiError> TerminalTable::start(const std::shared_ptr<HostEventHub>& hub,
                                                                    const TerminalLaunch& launch,
                                                                    const std::string& project,
                                                                    bool register_opener) {
  if (launch.argv.empty()) return std::unexpected(ui_refusal("nothing to run"));
  os::Command command{.program = launch.argv.front(),
                      .args = std::vector<std::string>(launch.argv.begin() + 1, launch.argv.end()),
                      .cwd = launch.cwd.empty() ? std::nullopt : std::optional<std::filesystem::path>(launch.cwd),
                      .env_base = launch.clear_env ? os::EnvironmentBase::empty : os::EnvironmentBase::program};
  for (const auto& [name, value] : launch.env) command.env[name] = value;
  auto pty = os::Pty::start(command, {.cols = launch.cols, .rows = launch.rows});
  if (!pty) return std::unexpected(ui_refusal(pty.error().message));

  Started started{new_terminal_id(), {}};
  Terminal& terminal = started.terminal;
  terminal.generation = new_uuid_v4_hex();
  terminal.cwd = launch.cwd;
  terminal.pty = std::shared_ptr<os::Pty>(std::move(*pty));
  terminal.output = std::make_shared<TerminalOutput>();
  if (register_opener) {
    ResourceRef watcher = launch.watcher;
    watcher.id = started.id;
    registry_.insert({ResourceKind::terminal, watcher.location.project, started.id}, watcher);
  }
  auto stop = pumps_.spawn("qiv-term-pump", [&registry = registry_, hub, pty = terminal.pty, output = terminal.output,
                                             project, id = started.id,
                                             generation = terminal.generation](std::stop_token stop) {
    pump_output(stop, registry, hub, pty, output, project, id, generation);
  });
  // A table being shut down starts nothing: the Terminal is hung up again.
  if (!stop) return std::unexpected(ui_refusal("the host is closing"));
  terminal.pump = std::move(*stop);
  return started;
}

void TerminalTable::store(Started started) {
  auto terminals = terminals_.lock();
  auto& slot = (*terminals)[started.id];
  // One stored under the same id goes: it is hung up by its pump.
  if (slot.pty) slot.pump.request_stop();
  slot = std::move(started.terminal);
}

std::expected<TerminalOpened, UiError> TerminalTable::open(const std::shared_ptr<HostEventHub>& hub,
                                                            const TerminalLaunch& launch) {
  auto started = start(hub, launch, launch.watcher.location.project, true);
  if (!started) return std::unexpected(std::move(started).error());
  started->terminal.project = unowned_project(started->id);
  TerminalOpened opened{started->id, started->terminal.generation, launch.cwd, "", 0, false, false};
  store(std::move(*started));
  return opened;
}

std::expected<TerminalReadBack, UiError> TerminalTable::read_output(std::string_view id,
                                                                    const std::string& generation,
                                                                    std::uint64_t offset) {
  auto terminals = terminals_.lock();
  const auto it = terminals->find(id);
  if (it == terminals->end()) return std::unexpected(no_terminal(id));
  if (generation != it->second.generation) return std::unexpected(ui_refusal("that terminal generation ended"));
  return it->second.output->since(it->second.generation, offset);
}

std::expected<void, UiError> TerminalTable::write_to(const std::shared_ptr<os::Pty>& pty, std::string_view bytes,
                                                     std::stop_token stop) {
  auto wrote = pty->write_all(bytes, stop, std::chrono::steady_clock::now() + kTerminalWriteLimit);
  if (!wrote) return std::unexpected(ui_refusal(wrote.error().message));
  return {};
}

std::expected<void, UiError> TerminalTable::write(std::string_view id, std::string_view bytes,
                                                  std::stop_token stop) {
  std::shared_ptr<os::Pty> pty;
  {
    auto terminals = terminals_.lock();
    const auto it = terminals->find(id);
    if (it == terminals->end()) return std::unexpected(no_terminal(id));
    pty = it->second.pty;
  }
  // Written outside the lock: a program that reads nothing holds up only
  // this write, never the table.
  return write_to(pty, bytes, std::move(stop));
}

std::expected<void, UiError> TerminalTable::resize(std::string_view id, std::uint16_t cols, std::uint16_t rows) {
  auto terminals = terminals_.lock();
  const auto it = terminals->find(id);
  if (it == terminals->end()) return std::unexpected(no_terminal(id));
  if (auto resized = it->second.pty->resize({cols, rows}); !resized) {
    return std::unexpected(ui_refusal(resized.error().message));
  }
  return {};
}

void TerminalTable::remove(std::string_view id) {
  auto keys = keys_.lock();
  auto terminals = terminals_.lock();
  const auto it = terminals->find(id);
  if (it == terminals->end()) return;
  if (it->second.keyed) {
    if (const auto key = keys->find(it->second.project); key != keys->end() && key->second == id) keys->erase(key);
  }
  // The pump hangs the pseudo-terminal up, off this thread: the session may
  // take two seconds to end.
  it->second.pump.request_stop();
  terminals->erase(it);
}

void TerminalTable::watch(const std::string& project, const std::string& id, const ResourceRef& watcher) {
  registry_.insert({ResourceKind::terminal, project, id}, watcher);
}

TerminalOpened TerminalTable::attached(const std::string& id, const Terminal& terminal) {
  TerminalOutput::Kept kept = terminal.output->kept();
  return TerminalOpened{id, terminal.generation, terminal.cwd, std::move(kept.history), kept.cursor, kept.ended, true};
}

std::expected<TerminalOpened, UiError> TerminalTable::open_for_resource(
    const std::shared_ptr<HostEventHub>& hub, const std::string& key, const std::filesystem::path& folder,
    std::uint16_t cols, std::uint16_t rows, std::vector<std::pair<std::string, std::string>> env) {
  {
    auto keys = keys_.lock();
    if (const auto known = keys->find(key); known != keys->end()) {
      auto terminals = terminals_.lock();
      if (const auto it = terminals->find(known->second); it != terminals->end()) {
        return attached(it->first, it->second);
      }
    }
  }
  std::erase_if(env, [](const auto& pair) { return pair.first == "TERM"; });
  TerminalLaunch launch{.cwd = folder.string(), .watcher = {}, .argv = {default_shell()}, .env = std::move(env),
                        .cols = cols, .rows = rows, .clear_env = false};
  auto started = start(hub, launch, key, false);
  if (!started) return std::unexpected(std::move(started).error());
  started->terminal.project = key;
  started->terminal.keyed = true;
  const std::string id = started->id;
  TerminalOpened opened{id, started->terminal.generation, launch.cwd, "", 0, false, false};
  store(std::move(*started));
  keys_.lock()->insert_or_assign(key, id);
  return opened;
}

std::optional<TerminalOpened> TerminalTable::attach(std::string_view id) {
  auto terminals = terminals_.lock();
  const auto it = terminals->find(id);
  if (it == terminals->end()) return std::nullopt;
  return attached(it->first, it->second);
}

std::expected<TerminalReadBack, UiError> TerminalTable::read_output_in_project(std::string_view project,
                                                                               std::string_view id,
                                                                               const std::string& generation,
                                                                               std::uint64_t offset) {
  auto terminals = terminals_.lock();
  const auto it = terminals->find(id);
  if (it == terminals->end() || it->second.project != project) return std::unexpected(not_in_project(id));
  if (generation != it->second.generation) return std::unexpected(ui_refusal("that terminal generation ended"));
  return it->second.output->since(it->second.generation, offset);
}

std::expected<void, UiError> TerminalTable::write_in_project(std::string_view project, std::string_view id,
                                                             std::string_view bytes, std::stop_token stop) {
  std::shared_ptr<os::Pty> pty;
  {
    auto terminals = terminals_.lock();
    const auto it = terminals->find(id);
    if (it == terminals->end() || it->second.project != project) return std::unexpected(not_in_project(id));
    if (it->second.output->ended()) return std::unexpected(ui_refusal("that terminal ended"));
    pty = it->second.pty;
  }
  return write_to(pty, bytes, std::move(stop));
}

std::expected<void, UiError> TerminalTable::resize_in_project(std::string_view project, std::string_view id,
                                                              std::uint16_t cols, std::uint16_t rows) {
  auto terminals = terminals_.lock();
  const auto it = terminals->find(id);
  if (it == terminals->end() || it->second.project != project) return std::unexpected(not_in_project(id));
  if (auto resized = it->second.pty->resize({cols, rows}); !resized) {
    return std::unexpected(ui_refusal(resized.error().message));
  }
  return {};
}

std::expected<void, UiError> TerminalTable::close_in_project(std::string_view project, std::string_view id) {
  {
    auto terminals = terminals_.lock();
    const auto it = terminals->find(id);
    if (it == terminals->end()) return {};
    if (it->second.project != project) {
      return std::unexpected(ui_refusal("terminal `" + std::string(id) + "` belongs to another project"));
    }
  }
  remove(id);
  return {};
}

std::string default_shell() {
  if (const char* shell = std::getenv("SHELL"); shell != nullptr && executable_file(shell)) return shell;
  if (const auto user = os::user_entry(); user && executable_file(user->shell)) return user->shell;
  return "/bin/sh";
}

}  // namespace qiv::ui
