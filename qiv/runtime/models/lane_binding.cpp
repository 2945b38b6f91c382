/*
 * Binds a pair of model clients to a name, keeping the original client wherever binding yields no
 * replacement.
 */
#include "qiv/runtime/models/lane_binding.hpp"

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
  // The same pointer in both roles is bound once, so the returned pair still compares equal.
  if (pair.fast == pair.strong) return ModelPair{fast, fast};
  model::SharedClient strong = QIV_TRY(bound(pair.strong, name));
  return ModelPair{std::move(fast), std::move(strong)};
}

}  // namespace qiv::runtime
