// The hello a paired device asks for first (/client/v1/hello): the device
// protocol's version, the features this runtime offers and the limits a
// device keeps to, and where the numbering of the device's changes stands.
//
//   ClientHello hello = client_hello(ClientHelloFacts{.route_id = "r1", ...}, epoch, next_counter);
//   std::string body = hello.serialize();   // compact JSON, members in field order
//
// The ten fixed capabilities always come first, then each conditional one
// whose condition holds, in a fixed order; `routeId` is left out, not
// written as null, without a route id.
#pragma once

#include "qiv/ui/limits.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qiv::ui {

struct ClientLimits {
  std::uint64_t page_size = 50;
  std::uint64_t event_bytes = 65'536;
  std::uint64_t upload_part_bytes = 5'242'880;
  std::uint64_t upload_bytes = 52'428'800;
  // What the terminal write route takes: a device told more is refused.
  std::uint64_t terminal_write_bytes = kClientTerminalWriteBytes;
  std::uint64_t terminal_replay_bytes = 262'144;

  // Appends the `limits` object.
  void serialize(std::string& out) const;
};

struct ClientHello {
  std::uint16_t protocol_major = 1;
  std::uint16_t protocol_minor = 11;
  std::uint16_t minimum_client_minor = 0;
  std::vector<std::string> capabilities;
  ClientLimits limits;
  std::string mutation_epoch;
  std::string next_mutation_counter;
  std::optional<std::string> route_id;

  std::string serialize() const;
};

// What the conditional capabilities depend on, as the server sees it now.
struct ClientHelloFacts {
  std::optional<std::string> route_id;  // "models.select" and `routeId`
  bool account_pairing = false;         // "account.pair"
  bool agent_services = false;          // "agents.conversations", ".threads", ".create", ".profile"
  bool native_relay_in_force = false;   // "push.native"
  bool account_connections = false;     // "connections.authorize"
};

ClientHello client_hello(const ClientHelloFacts& facts, std::string mutation_epoch, std::string next_counter);

}  // namespace qiv::ui
