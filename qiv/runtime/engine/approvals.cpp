/*
 * Decides whether a call may run by looking first at grants held in memory, then at grants stored
 * for the routed project, and only then asking the person. decide takes its answer from
 * decide_unrecorded and hands it to save_grant only when the person gave it. The route and the
 * session grants sit behind separate locks; where both are held, the route's lock is taken first.
 * Lasting grants are looked up, written and deleted in transactions scoped to the project, which
 * keeps apart projects whose row ids spell the same text. A route has to be set before the
 * decision whose allow_always should outlast the session.
 */
#include "qiv/runtime/engine/approvals.hpp"

#include <cstddef>

#include "qiv/core/log.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/core/record_define.hpp"

namespace qiv::runtime {
namespace {

constexpr std::string_view kLogTarget = "qiv_runtime::approval";

// A row under this id that the scoped operations refuse belongs to another
// project: for this project it is no grant at all.
bool belongs_elsewhere(const store::StoreError& error) {
  return error.kind == store::StoreErrorKind::PermissionDenied;
}

}  // namespace

// The decision's number is the index into the names, so the enum and EnumForm's list must keep the
// same order: deny is 3 and gives names[3].
std::string_view approval_decision_name(ApprovalDecision decision) {
  return rec::EnumForm<ApprovalDecision>::names[static_cast<std::size_t>(decision)];
}

// Nothing marks where the scope ends: "p1" with "a/b" and "p1/a" with "b" both give "p1/a/b". The
// id alone therefore does not prove which project a row belongs to.
std::string approval_grant_id(std::string_view scope, std::string_view class_) {
  std::string id(scope);
  id += '/';
  id += class_;
  return id;
}

Approvals::Approvals(std::shared_ptr<ApprovalAsker> asker) : asker_(std::move(asker)) {}

// Store and scope are replaced together under one lock, so a lookup cannot pair the old store with
// the new scope.
void Approvals::set_route(std::shared_ptr<store::Store> store, std::string scope) {
  *route_.lock() = Route{std::move(store), std::move(scope)};
}

void Approvals::clear_session() { session_.lock()->clear(); }

std::vector<std::string> Approvals::list_grants() {
  auto session = session_.lock();
  return {session->begin(), session->end()};
}

bool Approvals::load_grants(std::string_view class_) {
  // Held for the whole lookup, so set_route waits until the store has answered.
  auto route = route_.lock();
  if (!*route) return false;
  const std::string id = approval_grant_id((*route)->scope, class_);
  // Read inside a transaction scoped to the project, so a row of another
  // project whose id happens to spell the same text is refused by the store.
  auto found = store::store_guarded_txn(
      *(*route)->store, (*route)->scope,
      [&](store::StoreTxn& tx) -> std::expected<std::optional<Json>, store::StoreError> {
        auto row = store::store_tx_record_get_scoped(tx, kApprovalGrantKind, id);
        // The refusal becomes a successful empty read; other errors pass through and end in the
        // same false below.
        if (!row && belongs_elsewhere(row.error())) return std::optional<Json>();
        return row;
      });
  if (!found || !*found) return false;
  // Finding the id is not enough: the row must read as a complete grant and name this class
  // itself.
  auto grant = rec::read<LastingGrant>(**found);
  return grant && grant->class_ == class_;
}

bool Approvals::session_grant(std::string_view class_) { return session_.lock()->contains(std::string(class_)); }

bool Approvals::find_grant(std::string_view class_) { return session_grant(class_) || load_grants(class_); }

std::optional<ApprovalDecision> Approvals::decide(const ApprovalRequest& request, const CancelScope* a,
                                                  const CancelScope* b, std::stop_token stop) {
  auto answer = decide_unrecorded(request, a, b, std::move(stop));
  if (!answer) return std::nullopt;
  // An answer drawn from a grant is not saved again; otherwise each use of a lasting grant would
  // rewrite its row with a new granted_at.
  if (answer->from_person) save_grant(request, answer->decision);
  return answer->decision;
}

std::optional<Approvals::Answer> Approvals::decide_unrecorded(const ApprovalRequest& request, const CancelScope* a,
                                                              const CancelScope* b, std::stop_token stop) {
  auto cancelled = [&] {
    return (a && a->is_cancelled()) || (b && b->is_cancelled()) || stop.stop_requested();
  };
  // Checked before the grants, so a cancelled call gets no decision even when a grant covers its
  // class.
  if (cancelled()) return std::nullopt;
  // Joins all stop sources into the one token the asker watches. A null scope contributes an empty
  // token, which never stops.
  LinkedStop asking({a ? a->stop_token() : std::stop_token{}, b ? b->stop_token() : std::stop_token{}, stop});

  if (request.ask_each_time) {
    auto answer = asker_->ask_person(request, asking.token());
    if (!answer || cancelled()) return std::nullopt;
    return Answer{*answer == ApprovalDecision::deny ? ApprovalDecision::deny : ApprovalDecision::allow_once, true};
  }
  // A class covered by both kinds of grant is answered allow_session, without reading the store.
  if (session_grant(request.class_)) return Answer{ApprovalDecision::allow_session, false};
  if (load_grants(request.class_)) return Answer{ApprovalDecision::allow_always, false};

  auto answer = asker_->ask_person(request, asking.token());
  // An answer that arrives with (or after) the cancellation is dropped.
  if (!answer || cancelled()) return std::nullopt;
  return Answer{*answer, true};
}

void Approvals::save_grant(const ApprovalRequest& request, ApprovalDecision decision) {
  // Checked here as well, so a caller that passes its own decision cannot turn such a request into
  // a grant.
  if (request.ask_each_time) return;
  if (decision == ApprovalDecision::allow_session) {
    session_.lock()->insert(request.class_);
    return;
  }
  if (decision != ApprovalDecision::allow_always) return;

  auto route = route_.lock();
  if (!*route) {
    // The next call of this class is then answered allow_session. The route's lock is still held
    // here, so code that needs both locks must not take the session's first.
    session_.lock()->insert(request.class_);
    return;
  }
  // Written under the route's lock, so the grants of one Approvals are
  // written one at a time.
  approval_grant_keep(*(*route)->store, (*route)->scope, request);
}

void approval_grant_keep(store::Store& store, std::string_view scope, const ApprovalRequest& request) {
  // Only class, action and preview are copied from the request; its input is not a field of the
  // row.
  LastingGrant grant{request.class_, request.action, request.preview,
                     format_rfc3339(Timestamp::now()).value_or(std::string())};
  const Json value = rec::write_value(grant);
  const std::string id = approval_grant_id(scope, request.class_);
  auto written = store::store_guarded_txn(store, scope, [&](store::StoreTxn& tx) -> std::expected<void, store::StoreError> {
    // An upsert keeps one row per class, so granting a class again is not an error.
    return store::store_tx_record_upsert(tx, kApprovalGrantKind, id, value);
  });
  if (!written) {
    log::warn(kLogTarget, "could not keep the grant for " + request.class_ + ": " + written.error().full_text(),
              {{"class", request.class_}, {"error", written.error().full_text()}});
  }
}

std::expected<std::vector<LastingGrant>, store::StoreError> approval_grants_list(store::Store& store,
                                                                                 std::string_view scope) {
  auto rows = store::store_record_list(store, kApprovalGrantKind, scope);
  if (!rows) return std::unexpected(std::move(rows).error());
  std::vector<LastingGrant> grants;
  for (const auto& row : *rows) {
    if (auto grant = rec::read<LastingGrant>(row)) grants.push_back(std::move(*grant));
  }
  return grants;
}

std::expected<bool, store::StoreError> approval_grant_remove(store::Store& store, std::string_view scope,
                                                             std::string_view class_) {
  const std::string id = approval_grant_id(scope, class_);
  return store::store_guarded_txn(store, scope, [&](store::StoreTxn& tx) -> std::expected<bool, store::StoreError> {
    auto removed = store::store_tx_record_delete_scoped(tx, kApprovalGrantKind, id);
    // A refused row gives the same false as a missing one, while other failures stay errors, so
    // the caller can tell "no grant" from "could not look".
    if (!removed && belongs_elsewhere(removed.error())) return false;
    return removed;
  });
}

}  // namespace qiv::runtime

// The header declares both records out of line, so their reading and writing code needs these
// definitions in exactly one source file.
QIV_RECORD_DEFINE(qiv::runtime::ApprovalRequest);
QIV_RECORD_DEFINE(qiv::runtime::LastingGrant);
