// The runtime's two model clients, fast and strong, and the one shared place
// that holds the current pair while the program runs.
//
//   auto router = ModelRouter::create(QIV_TRY(model_pair_from_env()));
//   ModelPair pair = router->current();            // copies, usable after a later set
//   if (router->generation() != seen) refresh();   // one number tells a stale copy
//   router->set(ModelPair{fast, strong});          // a session's model changed
//
// Readers never see a pair without its generation: both change under one
// lock. Copies taken before a set stay usable; their holders refresh when
// the generation tells them to.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <shared_mutex>

#include "qiv/model/client.hpp"
#include "qiv/model/error.hpp"
#include "qiv/model/factory.hpp"
#include "qiv/model/settings.hpp"

namespace qiv::runtime {

struct ModelPair {
  model::SharedClient fast;
  model::SharedClient strong;  // may be the same client as fast
};

class ModelRouter {
 public:
  struct Passkey {
   private:
    friend class ModelRouter;
    Passkey() = default;
  };

  // A router holding the pair, generation 0.
  static std::shared_ptr<ModelRouter> create(ModelPair pair);
  ModelRouter(Passkey, ModelPair pair) : pair_(std::move(pair)) {}
  ModelRouter(const ModelRouter&) = delete;
  ModelRouter& operator=(const ModelRouter&) = delete;

  ModelPair current() const;
  // Replaces the pair and raises the generation by one.
  void set(ModelPair pair);
  std::uint64_t generation() const;

 private:
  mutable std::shared_mutex mutex_;
  ModelPair pair_;
  std::uint64_t generation_ = 0;
};

using SharedRouter = std::shared_ptr<ModelRouter>;

// The pair the environment asks for: the default client from QIV_PROVIDER
// (else "ollama") and QIV_MODEL (else the provider's default); then for the
// tiers FAST and STRONG, in that order, QIV_PROVIDER_<tier> and
// QIV_MODEL_<tier>: with neither set the tier is the default client itself;
// otherwise a client of QIV_PROVIDER_<tier> (else QIV_PROVIDER, else
// "ollama") with QIV_MODEL_<tier> (else the provider's default). The first
// failure of the factory is returned unchanged. `factory` reads `env` too.
[[nodiscard]] std::expected<ModelPair, model::ModelError> model_pair_from_env(
    const model::ProviderFactory& factory = model::provider_factory(),
    const model::Environment& env = model::process_environment());

}  // namespace qiv::runtime
