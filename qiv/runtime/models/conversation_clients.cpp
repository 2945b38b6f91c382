/*
 * Binds the runtime's pair of clients to a conversation, then tries to replace the strong one with
 * the conversation's lane. Binding failures return as errors, whereas a table without reuse, an
 * unserved spec or a missing back end simply leaves the bound pair in use.
 */
#include "qiv/runtime/models/conversation_clients.hpp"

#include <string>

namespace qiv::runtime {
namespace {

std::expected<model::SharedClient, model::ModelError> bound(const model::SharedClient& client,
                                                            std::string_view name) {
  model::SharedClient replacement = QIV_TRY(client->bind(name));
  return replacement ? replacement : client;
}

}  // namespace

std::expected<ModelPair, model::ModelError> lane_resolve_model(const ModelPair& pair, std::string_view name) {
  model::SharedClient fast = QIV_TRY(bound(pair.fast, name));
  // Compares pointers, not specs. Binding a shared client once keeps the result shared too, which
  // conversation_clients relies on when it compares the two again.
  if (pair.fast == pair.strong) return ModelPair{fast, fast};
  model::SharedClient strong = QIV_TRY(bound(pair.strong, name));
  return ModelPair{std::move(fast), std::move(strong)};
}

std::expected<ModelPair, model::ModelError> conversation_clients(const ModelPair& runtime_pair,
                                                                 model::LaneTable& lanes,
                                                                 std::string_view conversation_id,
                                                                 std::stop_token stop) {
  ModelPair clients = QIV_TRY(lane_resolve_model(runtime_pair, "chat/" + std::string(conversation_id)));
  const std::string spec = clients.strong->spec();
  const std::string key = "session/" + std::string(conversation_id);
  // The conversation's lane where it lives; a lane not yet open opens in
  // the table named to hold it.
  const model::SharedLaneTable table = lanes.shared_from_this();
  auto found = model::lane_tables_lookup(key, table, table);
  model::LaneTable& holder = found.lane ? lanes : *found.first;
  if (!holder.settings().reuse || !holder.serves(spec)) return clients;
  model::SharedBackend backend = holder.backend_for(spec);
  if (!backend) return clients;
  model::SharedClient lane = holder.find_or_open(key, std::move(backend), std::move(stop));
  // Must run before the strong client is replaced, since the comparison would then no longer show
  // that both roles shared one client. Without a stateless client, the fast role keeps the bound
  // one.
  if (clients.fast == clients.strong) {
    if (model::SharedClient stateless = holder.stateless_client(spec)) clients.fast = std::move(stateless);
  }
  clients.strong = std::move(lane);
  return clients;
}

}  // namespace qiv::runtime
