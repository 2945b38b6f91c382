// The one transaction a work submission is admitted in. The admission body
// makes every check and record change of the submission (the submission
// record among them) and writes nothing of its own around it; this runs it
// between "BEGIN IMMEDIATE" and "COMMIT" under the store's lock, so
// admissions never interleave with each other or with any other guarded
// transaction, and a conflict with another process shows at the start.
//
//   auto outcome = work_submission_tx(*store, project, std::move(request),
//       [&](store::StoreTxn& tx, Request&& r) -> std::expected<Outcome, OrchError> { ... });
//
// The outcome comes back only once committed, so a caller that publishes
// events after it never announces what was rolled back. When BEGIN fails the
// body does not run and the request is dropped unused; when the body refuses,
// everything it wrote is rolled back and its refusal returned unchanged; when
// COMMIT fails the outcome is dropped and the store's error returned. The
// body must not wait on anything that needs the store's lock.
#pragma once

#include <functional>
#include <stop_token>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

template <typename Request, typename Admit>
[[nodiscard]] auto work_submission_tx(store::Store& store, std::string_view scope, Request request, Admit&& admit,
                                      std::stop_token stop = {})
    -> std::invoke_result_t<Admit&, store::StoreTxn&, Request&&> {
  return store::store_guarded_txn(
      store, scope, [&](store::StoreTxn& tx) { return std::invoke(admit, tx, std::move(request)); }, std::move(stop));
}

}  // namespace qiv::orchestrate
