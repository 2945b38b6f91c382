// Approvals: deciding whether a call that needs the person's approval may
// run, from what the person already allowed or by asking.
//
// A call is described by an ApprovalRequest; its `class` (the grant key's
// rendering, or the action name) is what grants match, byte for byte.
// Answers:
//   allow_once     this call only
//   allow_session  this call and every later call of its class until the
//                  interactive session changes (kept in memory)
//   allow_always   this call and every later call of its class in the
//                  project: a lasting grant, stored as a record of kind
//                  "approval_grant", id "<project>/<class>", scope the
//                  project, JSON {class, action, preview, granted_at}
//                  (kept for the session only while no route is set)
//   deny           not this call; nothing is remembered
//
//   auto approvals = std::make_shared<Approvals>(asker);
//   approvals->set_route(store, project_id);
//   std::optional<ApprovalDecision> d = approvals->decide(request, turn.get(), task.get(), stop);
//   if (!d) ...  // a scope was cancelled (or stop requested): nothing asked is kept
//
// A request that asks each time is always put to the person, and any allow
// answer comes back as allow_once. Otherwise a session grant answers
// allow_session, a lasting grant of the routed project allow_always, and
// only then is the person asked (holding no lock) and the answer kept.
//
// A lasting grant counts only when the stored row's scope is the routed
// project and its JSON names the same class; a store failure while looking
// one up counts as no grant (the person is asked). A grant that cannot be
// stored is logged as a warning (target qiv_runtime::approval) and the
// answer still holds for the call.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/records/risk.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/runtime/cancel_scope.hpp"
#include "qiv/store/error.hpp"
#include "qiv/store/store.hpp"

namespace qiv::runtime {

enum class ApprovalDecision { allow_once, allow_session, allow_always, deny };

// "allow_once", "allow_session", "allow_always" or "deny".
std::string_view approval_decision_name(ApprovalDecision decision);

// A request for the person's approval of one call. JSON keys in this order;
// invocation, project, agent and task written only when present,
// ask_each_time and cut_short only when true.
struct ApprovalRequest {
  std::optional<std::string> invocation;
  std::optional<std::string> project;
  std::string action;
  std::string summary;
  RiskTier risk = RiskTier::read;
  Json input;
  std::string class_;  // JSON key "class"
  std::string preview;
  std::optional<std::string> agent;
  std::optional<std::string> task;
  bool ask_each_time = false;
  bool cut_short = false;
};

// One stored lasting grant. `granted_at` is UTC RFC 3339 to the second,
// with a fraction only when there are nanoseconds (trailing zeros dropped),
// ending in "Z"; "" when the time cannot be written.
struct LastingGrant {
  std::string class_;  // JSON key "class"
  std::string action;
  std::string preview;
  std::string granted_at;
};

inline constexpr std::string_view kApprovalGrantKind = "approval_grant";

// "<scope>/<class>", neither part escaped.
std::string approval_grant_id(std::string_view scope, std::string_view class_);

// Puts the request before the person and blocks for the answer; an asker
// that nobody can answer answers deny. Returns none once `stop` is
// requested: the question is withdrawn and any later answer is dropped.
class ApprovalAsker {
 public:
  virtual ~ApprovalAsker() = default;
  virtual std::optional<ApprovalDecision> ask_person(const ApprovalRequest& request, std::stop_token stop) = 0;
};

class Approvals {
 public:
  explicit Approvals(std::shared_ptr<ApprovalAsker> asker);
  Approvals(const Approvals&) = delete;
  Approvals& operator=(const Approvals&) = delete;

  const std::shared_ptr<ApprovalAsker>& asker() const { return asker_; }

  // Lasting grants are read and written under this store and scope (the
  // project id) from now on; session grants are kept.
  void set_route(std::shared_ptr<store::Store> store, std::string scope);
  void clear_session();
  // The session grants in byte order.
  std::vector<std::string> list_grants();

  // Whether a session grant covers the class.
  bool session_grant(std::string_view class_);
  // Whether a lasting grant of the routed project covers the class.
  bool load_grants(std::string_view class_);
  // Whether a session or a lasting grant covers the class.
  bool find_grant(std::string_view class_);

  // The decision for one call, or none when either scope is cancelled or
  // `stop` is requested before it is known (cancellation wins a tie). A
  // decision that did not come back is not kept.
  std::optional<ApprovalDecision> decide(const ApprovalRequest& request, const CancelScope* a = nullptr,
                                         const CancelScope* b = nullptr, std::stop_token stop = {});

  // The same decision, recording nothing: for a caller that keeps the grant
  // itself (save_grant) once it knows the answer stands. `from_person` says
  // the person answered, rather than a grant already kept.
  struct Answer {
    ApprovalDecision decision = ApprovalDecision::deny;
    bool from_person = false;
  };
  std::optional<Answer> decide_unrecorded(const ApprovalRequest& request, const CancelScope* a = nullptr,
                                          const CancelScope* b = nullptr, std::stop_token stop = {});

  // Keeps what the answer grants (see the top of this header).
  void save_grant(const ApprovalRequest& request, ApprovalDecision decision);

 private:
  struct Route {
    std::shared_ptr<store::Store> store;
    std::string scope;
  };

  std::shared_ptr<ApprovalAsker> asker_;
  qiv::Guarded<std::optional<Route>> route_{"approval route"};
  qiv::Guarded<std::set<std::string>> session_{"session grants"};
};

// The project's lasting grants, oldest write first; rows that do not read
// as a grant are skipped. A store failure is returned.
[[nodiscard]] std::expected<std::vector<LastingGrant>, store::StoreError> approval_grants_list(store::Store& store,
                                                                                 std::string_view scope);

// Keeps the request's class as a lasting grant of the project `scope`, as
// an allow_always answer does under that route (a failure is logged).
void approval_grant_keep(store::Store& store, std::string_view scope, const ApprovalRequest& request);

// Deletes the project's grant of the class: true when one was deleted, false
// when the project has none. A store failure is returned.
[[nodiscard]] std::expected<bool, store::StoreError> approval_grant_remove(store::Store& store, std::string_view scope,
                                                             std::string_view class_);

}  // namespace qiv::runtime

template <>
struct qiv::rec::EnumForm<qiv::runtime::ApprovalDecision> {
  static constexpr std::string_view names[] = {"allow_once", "allow_session", "allow_always", "deny"};
};

template <>
struct qiv::rec::Form<qiv::runtime::ApprovalRequest> {
  using R = qiv::runtime::ApprovalRequest;
  static constexpr std::string_view name = "ApprovalRequest";
  static constexpr auto fields = Table{
      defaulted("invocation", &R::invocation, omit_none),
      defaulted("project", &R::project, omit_none),
      required("action", &R::action),
      required("summary", &R::summary),
      required("risk", &R::risk),
      required("input", &R::input),
      required("class", &R::class_),
      required("preview", &R::preview),
      defaulted("agent", &R::agent, omit_none),
      defaulted("task", &R::task, omit_none),
      defaulted("ask_each_time", &R::ask_each_time, omit_false),
      defaulted("cut_short", &R::cut_short, omit_false)};
};

template <>
struct qiv::rec::Form<qiv::runtime::LastingGrant> {
  using G = qiv::runtime::LastingGrant;
  static constexpr std::string_view name = "LastingGrant";
  static constexpr auto fields = Table{required("class", &G::class_), required("action", &G::action),
                                       required("preview", &G::preview),
                                       required("granted_at", &G::granted_at)};
};

// Compiled once, in approvals.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::runtime::ApprovalRequest);
QIV_RECORD_OUT_OF_LINE(qiv::runtime::LastingGrant);
