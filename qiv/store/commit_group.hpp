// Commit groups: the store writes that one thread makes over a short stretch
// of work, committed together, so that they cost one sync of the log in
// place of one each.
//
//   {
//     store::CommitGroup kept(*store);
//     QIV_TRY(store_note_put(*store, project, note));        // joins the group
//     QIV_TRY(store_put_checkpoint(*store, project, value));  // joins the group
//     QIV_TRY(kept.commit());                                 // one sync for both
//   }
//
// A group is not an all-or-nothing transaction. Every write inside it stands
// on its own as it would without the group: a failing operation undoes only
// its own writes (a guarded transaction becomes a savepoint within the
// group's transaction) and the writes before it stay and are committed.
// What the group changes is when they become durable: at commit(), at the
// group's end, or earlier, when another thread's store operation commits
// the open group before its own runs (no thread ever waits for a group).
// So a group must never span a wait on anything outside the process, nor
// an effect that the writes before it must be durable for (a tool's run
// after its invocation is stored): store_commit_group ends the calling
// thread's group before such a point.
//
// While a group is open, every store operation of its thread (reads too)
// runs inside the group's transaction and sees its writes; other
// connections see them only once committed. A statement error that makes
// SQLite end the whole transaction (a full disk, an I/O error) takes the
// group's earlier writes with it: commit() then reports that failure, as it
// reports a failed COMMIT.
//
// A thread has at most one open group per store: a group made on a thread
// that has one already joins it, and only the first commits. The store must
// outlive its groups.
#pragma once

#include <expected>
#include <memory>

#include "qiv/store/error.hpp"
#include "qiv/store/store.hpp"

namespace qiv::store {

class CommitGroup {
 public:
  explicit CommitGroup(Store& store);
  CommitGroup(const CommitGroup&) = delete;
  CommitGroup& operator=(const CommitGroup&) = delete;
  // Ends the group as commit() does; a failure is logged.
  ~CommitGroup();

  // Ends the group: commits what its thread wrote in it and reports whether
  // all of it is durable. Later calls, and a group that joined another or
  // was ended by store_commit_group, answer success and do nothing.
  [[nodiscard]] std::expected<void, StoreError> commit();

 private:
  Store& store_;
  std::unique_ptr<detail::CommitGroupState> state_;  // null when joined to an outer group
};

// Ends the calling thread's open group on `store`, if it has one, as its
// commit() would, and reports that commit. Without a group it does nothing.
[[nodiscard]] std::expected<void, StoreError> store_commit_group(Store& store);

}  // namespace qiv::store
