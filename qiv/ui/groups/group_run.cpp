#include "qiv/ui/groups/group_run.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

#include "qiv/core/record.hpp"
#include "qiv/core/text.hpp"
#include "qiv/orchestrate/groups/group_mentions.hpp"
#include "qiv/orchestrate/groups/member_turn.hpp"
#include "qiv/orchestrate/limits.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/groups/group_members.hpp"
#include "qiv/ui/groups/group_state.hpp"
#include "qiv/ui/host/host_parts.hpp"
#include "qiv/ui/host/turn_services.hpp"

namespace qiv::ui {

using orchestrate::LiveMember;
using orchestrate::Member;

namespace {

// A run that has not ended: kept from its start until its queue is done, so
// a program that stops (or is killed) while members answer takes the run up
// again at its next start.
//
//   kind "group_run", id "r-" + milliseconds + "-" + counter, scope the group:
//   {"id":"r-…","group":"g-…","queue":[{"project":"p1","agent":"ana"}],"answers":2}
struct PendingRun {
  std::string id;
  std::string group;
  std::vector<Member> queue;
  std::uint64_t answers = 0;
};

}  // namespace
}  // namespace qiv::ui

template <>
struct qiv::rec::Form<qiv::ui::PendingRun> {
  using T = qiv::ui::PendingRun;
  static constexpr std::string_view name = "PendingRun";
  static constexpr auto fields = Table{required("id", &T::id), required("group", &T::group),
                                       required("queue", &T::queue), defaulted<usize>("answers", &T::answers, always)};
};

namespace qiv::ui {
namespace {

constexpr std::string_view kPendingRunKind = "group_run";

bool is_live(std::span<const LiveMember> live, const Member& member) {
  return std::ranges::any_of(live, [&](const LiveMember& m) { return m.project == member.project && m.agent == member.agent; });
}

std::uint64_t wall_ms(const GroupsCall& call) { return call.turn_services.clock->unix_ms(); }

void post_mirrored(const GroupsCall& call, const std::string& group, MirroredPost post) {
  auto posted =
      orchestrate::group_post_message(call.store, group, post.from, std::move(post.text), post.failed, wall_ms(call));
  if (posted) publish_group_changed(call, group);
}

// The group's posts still waiting, taken out of the table with its queue.
std::deque<MirroredPost> take_mirrored(GroupState& state, const std::string& group) {
  auto mirrors = state.mirrors.lock();
  auto it = mirrors->find(group);
  if (it == mirrors->end()) return {};
  std::deque<MirroredPost> left = std::move(it->second.posts);
  mirrors->erase(it);
  return left;
}

// Drains the group's queue of mirrored posts, one post per turn of the run
// lock, and ends when the queue is empty.
void mirror_worker(const GroupsCall& call, const std::string& group, std::stop_token stop) {
  GroupState& state = group_state(call);
  for (;;) {
    auto lock = group_run_lock(call, group);
    auto permit = lock->acquire(stop);
    if (!permit) {
      // Stopped: what the members posted is written as it is, without
      // waiting for the run lock, rather than lost.
      for (MirroredPost& post : take_mirrored(state, group)) post_mirrored(call, group, std::move(post));
      return;
    }
    std::optional<MirroredPost> next;
    {
      auto mirrors = state.mirrors.lock();
      auto it = mirrors->find(group);
      if (it == mirrors->end()) return;
      if (it->second.posts.empty()) {
        mirrors->erase(it);
        return;
      }
      next = std::move(it->second.posts.front());
      it->second.posts.pop_front();
    }
    post_mirrored(call, group, std::move(*next));
  }
}

// The run's record written again as it stands; a run whose record cannot be
// written goes on, only its restart is lost.
void keep_pending(const GroupsCall& call, const PendingRun& run) {
  std::ignore = store::store_record_put(call.store, kPendingRunKind, run.id, run.group, rec::write_value(run));
}

}  // namespace

std::string one_line_summary(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  line = trim_unicode_whitespace(line);
  std::string out(first_chars(line, orchestrate::kFailureSummaryChars));
  return out.empty() ? std::string("no reply") : out;
}

std::vector<Member> group_answer_mentions(std::string_view text, std::span<const LiveMember> live,
                                          const Member& author) {
  auto named = orchestrate::group_message_route(text, live, orchestrate::MentionMode::at_sign);
  std::erase(named, author);
  return named;
}

namespace {

// The run's body: until its queue is empty, six answers are given, or stop.
// `held` is called once the run holds the group's run lock. The record goes
// when the run ends, and stays when it is stopped.
void group_run(const GroupsCall& call, PendingRun run, std::stop_token stop, const std::function<void()>& held) {
  auto lock = group_run_lock(call, run.group);
  auto permit = lock->acquire(stop);
  if (held) held();
  if (!permit) return;
  const std::string& group = run.group;
  HostGroupHost groups = group_host(call);
  std::deque<Member> queue(run.queue.begin(), run.queue.end());
  const auto keep = [&] {
    run.queue.assign(queue.begin(), queue.end());
    keep_pending(call, run);
  };
  while (!queue.empty() && run.answers < orchestrate::kMaxRunAnswers) {
    if (stop.stop_requested()) return;
    const Member member = queue.front();
    auto stored = orchestrate::store_get_group(call.store, group);
    const auto live = stored ? resolve_live_members(groups, stored->members) : std::vector<LiveMember>{};
    if (!stored || !is_live(live, member)) {
      queue.pop_front();
      keep();
      continue;
    }
    set_member_working(call, group, member, true);
    auto turn = orchestrate::group_member_turn(groups, *stored, member, live, stop);
    set_member_working(call, group, member, false);
    // A turn cut short by the stop is the member's again when the run is
    // taken up.
    if (!turn && stop.stop_requested()) return;
    queue.pop_front();
    if (!turn) {
      std::ignore =
          orchestrate::group_post_message(call.store, group, member, one_line_summary(turn.error()), true, wall_ms(call));
      publish_group_changed(call, group);
      keep();
      continue;
    }
    if (*turn) {
      ++run.answers;
      if (auto again = orchestrate::store_get_group(call.store, group)) {
        const auto now_live = resolve_live_members(groups, again->members);
        for (Member& named : group_answer_mentions(**turn, now_live, member)) {
          if (std::ranges::find(queue, named) == queue.end()) queue.push_back(std::move(named));
        }
      }
    }
    keep();
  }
  std::ignore = store::store_record_delete(call.store, kPendingRunKind, run.id);
}

// Starts the run in the group's line of runs, its record already kept.
bool start_pending_run(const GroupsCall& call, PendingRun run) {
  GroupState& state = group_state(call);
  std::uint64_t ticket = 0;
  {
    std::lock_guard line(state.run_lines_mutex);
    ticket = state.run_lines[run.group].next++;
  }
  // A run that never starts (the host closed) leaves its turn to the host's
  // stop, which ends every run still waiting for one.
  return call.tasks.spawn_holding_owner("qiv-group-run", [call, run = std::move(run),
                                                          ticket](std::stop_token stop) mutable {
    GroupState& lines = group_state(call);
    const std::string group = run.group;
    {
      std::unique_lock line(lines.run_lines_mutex);
      if (!lines.run_line_moved.wait(line, stop, [&] { return lines.run_lines[group].turn == ticket; })) return;
    }
    group_run(call, std::move(run), stop, [&] {
      {
        std::lock_guard line(lines.run_lines_mutex);
        ++lines.run_lines[group].turn;
      }
      lines.run_line_moved.notify_all();
    });
  });
}

}  // namespace

bool start_group_run(const GroupsCall& call, std::string group, std::vector<Member> to) {
  PendingRun run{.id = orchestrate::new_record_id("r-", wall_ms(call)), .group = std::move(group),
                 .queue = std::move(to), .answers = 0};
  keep_pending(call, run);
  return start_pending_run(call, std::move(run));
}

void resume_group_runs(const GroupsCall& call) {
  auto stored = store::store_record_list(call.store, kPendingRunKind);
  if (!stored) return;
  std::vector<PendingRun> runs;
  for (const Json& value : *stored) {
    if (auto run = rec::read<PendingRun>(value)) runs.push_back(std::move(*run));
  }
  // By id: the order in which they were sent.
  std::ranges::sort(runs, {}, &PendingRun::id);
  for (PendingRun& run : runs) {
    if (!start_pending_run(call, std::move(run))) return;
  }
}

void mirror_session_post(const std::shared_ptr<Host>& host, const std::string& session, const Post& post) {
  if (post.kind != PostKind::message) return;
  const std::string text(trim_unicode_whitespace(post.text));
  if (text.empty()) return;
  const GroupsCall call(*host);
  auto groups = orchestrate::store_list_groups(call.store);
  if (!groups) return;
  GroupState& state = group_state(call);
  for (const auto& group : *groups) {
    const auto thread = std::ranges::find_if(group.threads, [&](const auto& entry) { return entry.second == session; });
    if (thread == group.threads.end()) continue;
    const auto member =
        std::ranges::find_if(group.members, [&](const Member& m) { return m.key() == thread->first; });
    if (member == group.members.end()) continue;
    bool start = false;
    {
      auto mirrors = state.mirrors.lock();
      auto& queue = (*mirrors)[group.id];
      queue.posts.push_back(MirroredPost{.from = *member, .text = text, .failed = !post.ok});
      start = !queue.worker;
      queue.worker = true;
    }
    if (!start) continue;
    const bool started = call.tasks.spawn("qiv-group-post", [weak = std::weak_ptr<Host>(host),
                                                             id = group.id](std::stop_token stop) {
      auto held = weak.lock();
      if (held) mirror_worker(*held, id, std::move(stop));
    });
    // The host is closing: the posts are written without the run lock.
    if (!started) {
      for (MirroredPost& left : take_mirrored(state, group.id)) post_mirrored(call, group.id, std::move(left));
    }
  }
}

}  // namespace qiv::ui
