#include "qiv/runtime/models/router.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "qiv/runtime/harness/model_roles.hpp"

namespace qiv::runtime {

std::shared_ptr<ModelRouter> ModelRouter::create(ModelPair pair) {
  return std::make_shared<ModelRouter>(Passkey{}, std::move(pair));
}

ModelPair ModelRouter::current() const {
  std::shared_lock lock(mutex_);
  return pair_;
}

void ModelRouter::set(ModelPair pair) {
  ModelPair old;
  {
    std::unique_lock lock(mutex_);
    old = std::exchange(pair_, std::move(pair));
    ++generation_;
  }
  // The old clients are released after the lock: their last owner may be here.
}

std::uint64_t ModelRouter::generation() const {
  std::shared_lock lock(mutex_);
  return generation_;
}

std::expected<ModelPair, model::ModelError> model_pair_from_env(const model::ProviderFactory& factory,
                                                                const model::Environment& env) {
  const model::SharedClient fallback = QIV_TRY(factory.from_env());
  const harness::ClientMaker make = [&factory](std::string_view provider, const std::optional<std::string>& model) {
    return factory.create(provider, model);
  };
  // A tier that names no model of its own is served by the main client.
  auto tier = [&](std::string_view name) -> std::expected<model::SharedClient, model::ModelError> {
    std::optional<model::SharedClient> own = QIV_TRY(harness::model_for_role(name, env, make));
    return own ? std::move(*own) : fallback;
  };
  model::SharedClient fast = QIV_TRY(tier("FAST"));
  model::SharedClient strong = QIV_TRY(tier("STRONG"));
  return ModelPair{std::move(fast), std::move(strong)};
}

}  // namespace qiv::runtime
