/*
 * Keeps the saved computers, their tokens and their links in step, and holds the short-lived state
 * of set-ups and tunnels. Saving puts the token in the secret store first and the record in the
 * store second; linking then joins an address with that token and hands both to the link registry.
 * The address is the record's own url or, lacking one, the local end of an ssh tunnel opened on
 * the way. Tunnels are taken out of their table under its lock and closed after it is released,
 * and close() bars the table to later ones.
 */
#include "qiv/ui/places/computers/computers.hpp"

#include "qiv/core/log.hpp"
#include "qiv/interact/interaction/links.hpp"
#include "qiv/reach/folder.hpp"
#include "qiv/reach/ssh.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/host/event_hub.hpp"
#include "qiv/ui/host/page_events.hpp"

namespace qiv::ui {

namespace {

// Takes the entry out, so that its close runs once the lock is released.
template <typename Map>
std::shared_ptr<ComputerTunnel> take(Map& map, std::string_view name) {
  const auto found = map.find(name);
  if (found == map.end()) return nullptr;
  // Moved out before the erase, which destroys the map's node; the returned pointer then keeps the
  // tunnel alive for the caller to close.
  auto tunnel = std::move(found->second);
  map.erase(found);
  return tunnel;
}

}  // namespace

std::string computer_secret_key(std::string_view name) { return "computer:" + std::string(name); }

std::shared_ptr<Computers> Computers::open(ComputersOptions options, std::shared_ptr<store::Store> store,
                                           std::shared_ptr<interact::Links> links, std::weak_ptr<HostEventHub> hub) {
  // The list has to be owned by a shared_ptr: starting an ssh set-up takes one, so that the
  // background work can keep the list alive.
  return std::make_shared<Computers>(std::move(options), std::move(store), std::move(links), std::move(hub));
}

Computers::Computers(ComputersOptions options, std::shared_ptr<store::Store> store,
                     std::shared_ptr<interact::Links> links, std::weak_ptr<HostEventHub> hub)
    : options_(std::move(options)), store_(std::move(store)), links_(std::move(links)), hub_(std::move(hub)) {}

std::expected<void, UiError> Computers::add_by_address(const std::string& name, const std::string& address,
                                                       const std::string& token) {
  if (!options_.secrets) return std::unexpected(ui_refusal("secret store: this app keeps no secrets"));
  // The token goes first: if it cannot be kept, no record is written that could never be linked.
  if (auto kept = options_.secrets->put(computer_secret_key(name), token); !kept) {
    return std::unexpected(ui_error(std::move(kept).error()));
  }
  // The address fills both target and url. A present url is what makes link_entry skip ssh and
  // list() report "address" as true. The record's token stays empty because the real one lives in
  // the secret store.
  const reach::ComputerRecord record{
      .name = name, .target = address, .socket = "", .linger = true, .token = "", .url = address};
  if (auto saved = store::store_record_put(*store_, kComputerKind, name, "", record.to_json()); !saved) {
    return std::unexpected(ui_error(std::move(saved).error()));
  }
  (void)store::store_record_delete(*store_, kComputerRemovedKind, name);
  if (auto linked = link(record); !linked) return std::unexpected(std::move(linked).error());
  return {};
}

// Unlike add_by_address, this neither links the computer nor clears a removal mark of its name.
std::expected<void, UiError> Computers::save_set_up(const reach::ComputerRecord& record, const std::string& token) {
  if (!options_.secrets) return std::unexpected(ui_error(connect::secrets_error("this app keeps no secrets")));
  if (auto kept = options_.secrets->put(computer_secret_key(record.name), token); !kept) {
    return std::unexpected(ui_error(std::move(kept).error()));
  }
  // The token is already kept at this point, and a failed save still returns success, so a caller
  // cannot tell from the result that the record is missing.
  if (auto saved = store::store_record_put(*store_, kComputerKind, record.name, "", record.to_json()); !saved) {
    log::warn(kComputersLog, "computer " + record.name + ": " + saved.error().full_text());
  }
  return {};
}

std::optional<reach::ComputerRecord> Computers::find(std::string_view name) const {
  for (reach::ComputerRecord& record : reach::reach_load_computers(*store_)) {
    if (record.name == name) return std::move(record);
  }
  return std::nullopt;
}

Json Computers::list() const {
  // Copies the set and releases the lock at the end of the statement, so the lock is not held
  // while the store is read. All rows are judged against this one snapshot.
  const std::set<std::string, std::less<>> busy = *busy_.lock();
  Json entries = Json::array();
  for (const reach::ComputerRecord& record : reach::reach_load_computers(*store_)) {
    const auto state = interact::link_status_name(links_->status(record.name));
    // "busy" is looked up by target text, not by name: a record "box" with target "me@box" is busy
    // while "me@box" is in the set.
    entries.push_back(Json{{"name", record.name},
                           {"target", record.target},
                           {"state", state ? Json(std::string(*state)) : Json()},
                           {"linger", record.linger},
                           {"busy", busy.contains(record.target)},
                           {"address", record.url.has_value()}});
  }
  return entries;
}

std::expected<interact::LinkEntry, UiError> Computers::link_entry(const reach::ComputerRecord& record) {
  std::string address;
  if (record.url) {
    address = *record.url;
  } else {
    // The ssh program, the parsed target and the tunnels folder are settled first because
    // tunnel_open takes all three ready-made; each failure ends the link before any tunnel is
    // opened.
    const auto ssh = reach::ssh_program_find(options_.ssh_config);
    if (!ssh) return std::unexpected(ui_refusal("this computer has no ssh"));
    auto target = reach::SshTarget::parse(record.target);
    if (!target) return std::unexpected(ui_refusal(std::move(target).error()));
    auto tunnels = subfolder("tunnels");
    if (!tunnels) return std::unexpected(std::move(tunnels).error());
    if (!options_.ssh) return std::unexpected(ui_refusal("linking a computer over ssh is not built in this app"));
    auto opened = options_.ssh->tunnel_open(*this, record, *ssh, *target, *tunnels);
    if (!opened) return std::unexpected(std::move(opened).error());
    address = std::move(*opened);
  }
  if (!options_.secrets) return std::unexpected(ui_refusal("no token kept for " + record.name));
  auto token = options_.secrets->get(computer_secret_key(record.name));
  // Two layers are checked: the outer one is a failure of the token keeper, passed on as its own
  // error, and the inner one is an absent token, which becomes a refusal.
  if (!token) return std::unexpected(ui_error(std::move(token).error()));
  if (!*token) return std::unexpected(ui_refusal("no token kept for " + record.name));
  return interact::LinkEntry{record.name, std::move(address), std::move(**token)};
}

std::expected<void, UiError> Computers::link(const reach::ComputerRecord& record) {
  auto entry = link_entry(record);
  if (!entry) return std::unexpected(std::move(entry).error());
  links_->add(std::move(*entry));
  return {};
}

// Gathers the entries first and hands them over in one set(). With three records of which one
// fails, the registry receives two entries and the log one warning.
void Computers::link_all() {
  std::vector<interact::LinkEntry> entries;
  for (const reach::ComputerRecord& record : reach::reach_load_computers(*store_)) {
    auto entry = link_entry(record);
    if (!entry) {
      log::warn(kComputersLog, "computer " + record.name + ": " + entry.error().full_text());
      continue;
    }
    entries.push_back(std::move(*entry));
  }
  // With nothing to link, set() is not called and the registry stays as it was.
  if (!entries.empty()) links_->set(entries);
}

std::expected<std::filesystem::path, UiError> Computers::subfolder(std::string_view name) const {
  if (options_.reach_folder.empty()) return std::unexpected(ui_refusal("this app keeps no folder for ssh"));
  auto folder = reach::reach_subfolder(options_.reach_folder, name);
  if (!folder) return std::unexpected(ui_refusal(std::move(folder).error()));
  return std::move(*folder);
}

// Testing and marking happen in one locked step, so of two set-ups racing for the same target only
// one gets true. The winner's mark stays until busy_remove.
bool Computers::busy_insert(const std::string& target) { return busy_.lock()->insert(target).second; }

void Computers::busy_remove(const std::string& target) { busy_.lock()->erase(target); }

void Computers::terminal_keep(const std::string& target, std::vector<std::string> command) {
  terminals_.lock()->insert_or_assign(target, std::move(command));
}

std::optional<std::vector<std::string>> Computers::terminal_read(std::string_view target) const {
  auto table = terminals_.lock();
  const auto found = table->find(target);
  if (found == table->end()) return std::nullopt;
  // A copy made while the lock is still held; the entry remains for later reads.
  return found->second;
}

void Computers::tunnel_put(const std::string& name, std::shared_ptr<ComputerTunnel> tunnel) {
  std::shared_ptr<ComputerTunnel> replaced;
  {
    auto table = tunnels_.lock();
    if (table->closed) {
      // After close() the newcomer never enters the table: it takes the role of the replaced
      // tunnel and is closed below.
      replaced = std::move(tunnel);
    } else {
      // The old entry must go first, since emplace leaves an existing key as it is and would not
      // store the new tunnel.
      replaced = take(table->by_name, name);
      table->by_name.emplace(name, std::move(tunnel));
    }
  }
  if (replaced) replaced->close();
}

void Computers::tunnel_remove(std::string_view name) {
  std::shared_ptr<ComputerTunnel> gone;
  {
    auto table = tunnels_.lock();
    gone = take(table->by_name, name);
  }
  // An unknown name leaves this null, so removing a computer without a tunnel does nothing.
  if (gone) gone->close();
}

void Computers::close() {
  std::map<std::string, std::shared_ptr<ComputerTunnel>, std::less<>> gone;
  {
    auto table = tunnels_.lock();
    // The flag and the swap share one lock, so a concurrent tunnel_put either lands in the map
    // taken here and is closed by the loop, or sees the flag and closes its tunnel itself. A
    // second close() finds an empty map.
    table->closed = true;
    gone.swap(table->by_name);
  }
  for (const auto& [name, tunnel] : gone) tunnel->close();
}

void Computers::publish(const ComputerSetupEvent& event) const {
  // Locking the weak pointer keeps the hub alive until the publishing is done, even if the host
  // lets go of it meanwhile.
  if (auto hub = hub_.lock()) hub->publish(page_event(event));
}

}  // namespace qiv::ui
