// A role's own model, named in the environment: QIV_PROVIDER_<ROLE> and
// QIV_MODEL_<ROLE> (the role used as given, no change of case). A role that
// names neither has no model of its own and the caller keeps its main
// client; one that names either gets a client built for its provider (else
// QIV_PROVIDER, else "ollama") and its model (else the provider's choice).
// A variable set to an empty value counts as set.
//
//   auto fast = QIV_TRY(model_for_role("FAST"));   // none: use the main client
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/model/client.hpp"
#include "qiv/model/error.hpp"
#include "qiv/model/factory.hpp"
#include "qiv/model/settings.hpp"

namespace qiv::runtime::harness {

using ClientMaker =
    std::function<model::ClientResult(std::string_view provider, const std::optional<std::string>& model)>;

// None when the role names no model; the maker's error passed on unchanged.
[[nodiscard]] std::expected<std::optional<model::SharedClient>, model::ModelError> model_for_role(
    std::string_view role, const model::Environment& env = model::process_environment(),
    const ClientMaker& make = model::model_client_create);

}  // namespace qiv::runtime::harness
