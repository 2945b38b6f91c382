// The Models view's row of one model account, from a copy of its
// provider's row: a command-line account checked with the tool's own status
// command in the account's home (and, for a signed-in Codex account, its
// models as that account sees them), a named-endpoint account's models
// asked with the account's own key, any other account "key saved"; then the
// account's id, name and state stamped on it.
//
//   auto row = account_row(account, provider_row, stop);   // none without a provider row
#pragma once

#include <optional>
#include <stop_token>

#include "qiv/model/accounts.hpp"
#include "qiv/model/backends/endpoints.hpp"
#include "qiv/model/backends/model_rows.hpp"
#include "qiv/model/catalog/codex_models.hpp"
#include "qiv/model/catalog/status.hpp"
#include "qiv/model/settings.hpp"

namespace qiv::model {

struct AccountRowOptions {
  const Environment* env = nullptr;                    // the process environment
  const EndpointModelLists* endpoint_lists = nullptr;  // endpoint_model_lists()
  std::chrono::milliseconds status_limit = kCliStatusTimeout;
  std::chrono::milliseconds listing_limit = kCodexModelsTimeout;
};

std::optional<Backend> account_row(const ModelAccount& account, const std::optional<Backend>& provider_row,
                                   std::stop_token stop, const AccountRowOptions& options = {});

}  // namespace qiv::model
