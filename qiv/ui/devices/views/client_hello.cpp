/*
 * Builds the hello from the facts the server has gathered and writes it as one compact JSON
 * object. client_hello() fills in the capabilities, the numbering and the route id, while the
 * version and the limits keep their defaults; serialize() then joins the members by hand, so their
 * order is the order of the appends.
 */
#include "qiv/ui/devices/views/client_hello.hpp"

#include "qiv/core/json.hpp"

namespace qiv::ui {

void ClientLimits::serialize(std::string& out) const {
  out += print_json(Json{{"pageSize", page_size},
                         {"eventBytes", event_bytes},
                         {"uploadPartBytes", upload_part_bytes},
                         {"uploadBytes", upload_bytes},
                         {"terminalWriteBytes", terminal_write_bytes},
                         {"terminalReplayBytes", terminal_replay_bytes}});
}

std::string ClientHello::serialize() const {
  std::string out = "{\"protocolMajor\":" + std::to_string(protocol_major) +
                    ",\"protocolMinor\":" + std::to_string(protocol_minor) +
                    ",\"minimumClientMinor\":" + std::to_string(minimum_client_minor) +
                    ",\"capabilities\":" + print_json(Json(capabilities)) + ",\"limits\":";
  limits.serialize(out);
  // The epoch and the counter go out as JSON strings, with any quoting done by print_json. A
  // counter of 18446744073709551615 thus keeps all its digits.
  out += ",\"mutationEpoch\":" + print_json(Json(mutation_epoch));
  out += ",\"nextMutationCounter\":" + print_json(Json(next_mutation_counter));
  if (route_id) out += ",\"routeId\":" + print_json(Json(*route_id));
  out += "}";
  return out;
}

ClientHello client_hello(const ClientHelloFacts& facts, std::string mutation_epoch, std::string next_counter) {
  ClientHello hello;
  hello.capabilities = {"home",      "chats",       "approvals",   "results",          "results.download",
                        "chat.send", "chat.create", "chat.create.idempotent", "project.terminal", "project.create"};
  if (facts.route_id) hello.capabilities.emplace_back("models.select");
  if (facts.account_pairing) hello.capabilities.emplace_back("account.pair");
  // One fact switches four names on together, and they take their place between account.pair and
  // push.native. Appending is what fixes the order, so moving a block changes the list a device
  // gets.
  if (facts.agent_services) {
    for (const char* name : {"agents.conversations", "agents.threads", "agents.create", "agents.profile"}) {
      hello.capabilities.emplace_back(name);
    }
  }
  if (facts.native_relay_in_force) hello.capabilities.emplace_back("push.native");
  if (facts.account_connections) hello.capabilities.emplace_back("connections.authorize");
  hello.mutation_epoch = std::move(mutation_epoch);
  hello.next_mutation_counter = std::move(next_counter);
  hello.route_id = facts.route_id;
  return hello;
}

}  // namespace qiv::ui
