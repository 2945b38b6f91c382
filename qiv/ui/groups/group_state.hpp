// What the host keeps for the agent groups while it runs: the lock that lets
// one run (or one mirrored post) of a group go at a time, the members
// answering in each group, the queue of posts waiting to be mirrored into
// each group, and the time the router's model may take.
//
//   auto lock = group_run_lock(host, "g-1");        // made on first use
//   auto permit = lock->acquire(stop);               // FIFO, gives up on stop
//   set_member_working(host, "g-1", member, true);   // and "qiv:group" {"id"}
//
// Nothing here is stored: the tables start empty with every host. A group's
// run lock goes with the group (forget_group_lock); a run still holding the
// old lock keeps it alive until it ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/sync.hpp"
#include "qiv/orchestrate/groups/group_records.hpp"
#include "qiv/ui/groups/groups_call.hpp"

namespace qiv::ui {

class Host;

// One post of a member's group session waiting to go into the group.
struct MirroredPost {
  orchestrate::Member from;
  std::string text;
  bool failed = false;
};

struct GroupState {
  // How long the router's model may take before the fallback answers.
  std::chrono::milliseconds router_limit{15'000};

  Guarded<std::map<std::string, std::shared_ptr<CancellableMutex>, std::less<>>> run_locks{"group run locks"};
  Guarded<std::map<std::string, std::vector<orchestrate::Member>, std::less<>>> working{"group working"};
  struct Mirror {
    std::deque<MirroredPost> posts;
    bool worker = false;  // a worker task drains the queue
  };
  Guarded<std::map<std::string, Mirror, std::less<>>> mirrors{"group mirrors"};

  // The order in which sends started a group's runs: each run asks for the
  // run lock (which serves in asking order) only once the run sent before it
  // holds it, so a group's runs answer in the order they were sent.
  struct RunLine {
    std::uint64_t next = 0;  // the ticket of the next run started
    std::uint64_t turn = 0;  // the ticket that may ask for the lock now
  };
  std::mutex run_lines_mutex;
  std::condition_variable_any run_line_moved;
  std::map<std::string, RunLine, std::less<>> run_lines;

  // Test hook: runs in group_update after the members are checked and the
  // removed ones released, before the group is written.
  std::function<void()> before_update_write;
};

// The host's group tables, made on first use.
GroupState& group_state(const GroupsCall& call);

// The group's run lock, made with a fresh one when it has none.
std::shared_ptr<CancellableMutex> group_run_lock(const GroupsCall& call, std::string_view group);
// Takes the group's run lock out of the table (the group was deleted).
void forget_group_lock(const GroupsCall& call, std::string_view group);

// The members answering in the group now, in the order they started; []
// when none.
std::vector<orchestrate::Member> group_working(const GroupsCall& call, std::string_view group);
// Marks the member as answering (at the end of the list, once) or not, then
// tells the pages with "qiv:group" {"id"}.
void set_member_working(const GroupsCall& call, std::string_view group, const orchestrate::Member& member,
                        bool working);

// Tells the pages that the group changed: the ext event "qiv:group" {"id"}.
void publish_group_changed(const GroupsCall& call, std::string_view group);

}  // namespace qiv::ui
