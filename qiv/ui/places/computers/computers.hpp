// The computers list: the other computers this runtime reaches, each kept
// as one ComputerRecord in the store (kind "computer", id its name) with the
// token that opens its runtime in the secret store under "computer:<name>",
// and linked in the links registry under its name, so that calls, visits and
// held chats reach it.
//
//   auto computers = Computers::open(options, host.store_handle(), links, host.event_hub_handle());
//   QIV_TRY(computers->add_by_address("box.lan", "https://box.lan:7000", session_token));
//   computers->link_all();                        // at opening: failures logged, never fatal
//   Json rows = computers->list();                // [{name, target, state, linger, busy, address}]
//
// Besides the records the list keeps three tables in memory, each behind a
// lock of its own, never two held together and none across the store, the
// secret store or the network: the targets whose set-up runs (busy), the
// terminal commands set-ups leave for the person (by target text), and the
// tunnels of linked computers set up over ssh (by name).
//
// The ssh half (the set-up task and the tunnels, setup_*.hpp and
// tunnel_*.hpp) plugs in through SshComputers; a list without it refuses to
// set a computer up over ssh or to link one, in those words.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/connect/secrets/backend.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/reach/target.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::interact {
class Links;
struct LinkEntry;
}  // namespace qiv::interact
namespace qiv::reach {
class RemoteProgram;
struct ProbeReport;
struct ProgramBuild;
struct SshProgram;
}  // namespace qiv::reach
namespace qiv::store {
class Store;
}

namespace qiv::ui {

class Computers;
class HostEventHub;
struct ComputerSetupEvent;

// The program build that fits another computer's platform (the probe's
// answer), or the refusal why there is none.
class BuildSource {
 public:
  virtual ~BuildSource() = default;
  [[nodiscard]] virtual std::expected<reach::ProgramBuild, UiError> build_for(const reach::ProbeReport& probe) = 0;
};

// The local end of one linked computer's ssh tunnel.
class ComputerTunnel {
 public:
  virtual ~ComputerTunnel() = default;
  // Stops the tunnel's task (ending its ssh) and deletes its local socket
  // file; a failure to delete is ignored. Called once, when the entry leaves
  // the table.
  virtual void close() = 0;
};

// What the ssh set-up task and the tunnels give the list.
class SshComputers {
 public:
  virtual ~SshComputers() = default;
  // computer_add's ssh form: checks the typed target, marks its target text
  // busy (refusing "<target text> is being set up") and starts the set-up in
  // the background, which reports through computer_setup events only.
  [[nodiscard]] virtual std::expected<void, UiError> setup_start(const std::shared_ptr<Computers>& computers,
                                                                 std::string_view target, std::string token_name) = 0;
  // Opens the tunnel of a saved computer set up over ssh and keeps it in the
  // list's tunnels (tunnel_put) under the record's name; gives the link's
  // address, "unix:" and the tunnel's local socket. `tunnels` is the reach
  // folder's "tunnels" sub-folder, made already. Its failures are refusals.
  [[nodiscard]] virtual std::expected<std::string, UiError> tunnel_open(Computers& computers,
                                                                        const reach::ComputerRecord& record,
                                                                        const reach::SshProgram& ssh,
                                                                        const reach::SshTarget& target,
                                                                        const std::filesystem::path& tunnels) = 0;
};

// Given by the shell that opens the host.
struct ComputersOptions {
  std::optional<std::filesystem::path> ssh_config;  // -F for every ssh; none: the person's own
  std::filesystem::path reach_folder;  // the private folder of ssh sockets and tunnel ends
  std::shared_ptr<const reach::RemoteProgram> program;  // this program as installed elsewhere
  std::shared_ptr<BuildSource> builds;
  connect::SharedSecrets secrets;   // the token keeper
  std::shared_ptr<SshComputers> ssh;  // none: no set-up and no tunnels over ssh here
};

// "computer:" and the name: where the token of that computer's runtime is kept.
std::string computer_secret_key(std::string_view name);

inline constexpr std::string_view kComputerKind = "computer";                 // a saved computer's record
inline constexpr std::string_view kComputerRemovedKind = "computer_removed";  // the mark its removal leaves
inline constexpr std::string_view kComputersLog = "qiv_ui::computers";

class Computers : public std::enable_shared_from_this<Computers> {
 public:
  // Makes no folder and reads nothing. The hub may go first: set-up events
  // then go nowhere.
  static std::shared_ptr<Computers> open(ComputersOptions options, std::shared_ptr<store::Store> store,
                                         std::shared_ptr<interact::Links> links, std::weak_ptr<HostEventHub> hub);

  const ComputersOptions& options() const { return options_; }
  store::Store& store() const { return *store_; }
  interact::Links& links() const { return *links_; }

  // Keeps the token, saves the record {name, address, "", true, "", address},
  // forgets a removal mark of the name and links the computer. The record
  // stays saved when linking fails (its error is the result).
  [[nodiscard]] std::expected<void, UiError> add_by_address(const std::string& name, const std::string& address,
                                                            const std::string& token);
  // Keeps the token of a computer set up over ssh under its name and saves
  // the record; a failure to keep the token is the result (the token
  // keeper's, of its kind; Connect "secret store: this app keeps no secrets"
  // without one), one to save is only logged.
  [[nodiscard]] std::expected<void, UiError> save_set_up(const reach::ComputerRecord& record,
                                                         const std::string& token);
  // The saved record of that name, byte for byte; none.
  std::optional<reach::ComputerRecord> find(std::string_view name) const;
  // The entries of every saved computer, in the store's order.
  Json list() const;

  // Links one saved computer: an address one with its kept token ("no token
  // kept for <name>"), one set up over ssh through its tunnel. The token
  // keeper's failures keep their kinds; the rest are refusals.
  [[nodiscard]] std::expected<void, UiError> link(const reach::ComputerRecord& record);
  // Links every saved computer at once, with one change notice: the
  // registry then holds exactly the computers that could be linked. Each
  // failure is a warning "computer <name>: <error>".
  void link_all();

  // The folder `name` of the reach folder, made private when missing; a
  // refusal when there is no reach folder or it cannot be made.
  [[nodiscard]] std::expected<std::filesystem::path, UiError> subfolder(std::string_view name) const;

  // Busy targets: false when the target text is already there.
  bool busy_insert(const std::string& target);
  void busy_remove(const std::string& target);
  // Terminal commands left for the person, by target text; a later one replaces.
  void terminal_keep(const std::string& target, std::vector<std::string> command);
  std::optional<std::vector<std::string>> terminal_read(std::string_view target) const;
  // Tunnels by computer name: a new one closes the one it replaces; taking
  // one out closes it. Both close outside the lock.
  void tunnel_put(const std::string& name, std::shared_ptr<ComputerTunnel> tunnel);
  void tunnel_remove(std::string_view name);
  // Closes every tunnel as the host closes; a tunnel put afterwards (a
  // set-up still ending) is closed at once.
  void close();

  // A set-up's step, end or failure to the pages; nothing once the host is gone.
  void publish(const ComputerSetupEvent& event) const;

  Computers(ComputersOptions options, std::shared_ptr<store::Store> store, std::shared_ptr<interact::Links> links,
            std::weak_ptr<HostEventHub> hub);

 private:
  // The entry that links one saved computer: its address (or its tunnel's,
  // opened here) and its kept token; failures as link's.
  [[nodiscard]] std::expected<interact::LinkEntry, UiError> link_entry(const reach::ComputerRecord& record);

  const ComputersOptions options_;
  const std::shared_ptr<store::Store> store_;
  const std::shared_ptr<interact::Links> links_;
  const std::weak_ptr<HostEventHub> hub_;
  mutable Guarded<std::set<std::string, std::less<>>> busy_{"busy computer targets"};
  mutable Guarded<std::map<std::string, std::vector<std::string>, std::less<>>> terminals_{
      "computer terminal commands"};
  struct TunnelTable {
    std::map<std::string, std::shared_ptr<ComputerTunnel>, std::less<>> by_name;
    bool closed = false;
  };
  Guarded<TunnelTable> tunnels_{"computer tunnels"};
};

}  // namespace qiv::ui
