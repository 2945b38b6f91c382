/*
 * Looks up a role's provider and model variables, settles the provider through its fallbacks and
 * has the maker build the client, so the result is a client, none, or the maker's error.
 */
#include "qiv/runtime/harness/model_roles.hpp"

namespace qiv::runtime::harness {

std::expected<std::optional<model::SharedClient>, model::ModelError> model_for_role(std::string_view role,
                                                                                   const model::Environment& env,
                                                                                   const ClientMaker& make) {
  const std::optional<std::string> provider = env.text("QIV_PROVIDER_" + std::string(role));
  const std::optional<std::string> named = env.text("QIV_MODEL_" + std::string(role));
  if (!provider && !named) return std::nullopt;
  // Presence decides, not content: an empty role provider is passed on as "" and blocks the
  // fallback to QIV_PROVIDER.
  const std::string chosen = provider ? *provider : env.text("QIV_PROVIDER").value_or("ollama");
  auto client = make(chosen, named);
  if (!client) return std::unexpected(std::move(client.error()));
  return model::SharedClient(std::move(*client));
}

}  // namespace qiv::runtime::harness
