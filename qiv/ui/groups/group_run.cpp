#include "qiv/ui/groups/group_run.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

#include "qiv/core/text.hpp"
#include "qiv/orchestrate/groups/group_mentions.hpp"
#include "qiv/orchestrate/groups/member_turn.hpp"
#include "qiv/orchestrate/limits.hpp"
#include "qiv/ui/groups/group_members.hpp"
#include "qiv/ui/groups/group_state.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/turn_services.hpp"

namespace qiv::ui {

using orchestrate::LiveMember;
using orchestrate::Member;

namespace {

bool is_live(std::span<const LiveMember> live, const Member& member) {
  return std::ranges::any_of(live, [&](const LiveMember& m) { return m.project == member.project && m.agent == member.agent; });
}

std::uint64_t wall_ms(const CallContext& call) { return call.turn_services.clock->unix_ms(); }

// Drains the group's queue of mirrored posts, one post per turn of the run
// lock, and ends when the queue is empty.
void mirror_worker(Host& host, const std::string& group, std::stop_token stop) {
  GroupState& state = group_state(host);
  for (;;) {
    auto lock = group_run_lock(host, group);
    auto permit = lock->acquire(stop);
    std::optional<MirroredPost> next;
    {
      auto mirrors = state.mirrors.lock();
      auto it = mirrors->find(group);
      if (it == mirrors->end()) return;
      if (!permit || it->second.posts.empty()) {
        // Stopped: what is left is lost with the run queue, as a stopped
        // run loses its waiting members.
        mirrors->erase(it);
        return;
      }
      next = std::move(it->second.posts.front());
      it->second.posts.pop_front();
    }
    auto posted = orchestrate::group_post_message(host.store(), group, next->from, std::move(next->text), next->failed,
                                                  wall_ms(host));
    if (posted) publish_group_changed(host, group);
  }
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

void group_run(const CallContext& call, const std::string& group, std::vector<Member> to, std::stop_token stop,
               const std::function<void()>& held) {
  auto lock = group_run_lock(call, group);
  auto permit = lock->acquire(stop);
  if (held) held();
  if (!permit) return;
  HostGroupHost groups = group_host(call);
  std::deque<Member> queue(to.begin(), to.end());
  std::size_t answers = 0;
  while (!queue.empty() && answers < orchestrate::kMaxRunAnswers && !stop.stop_requested()) {
    const Member member = std::move(queue.front());
    queue.pop_front();
    auto stored = orchestrate::store_get_group(call.store, group);
    if (!stored) continue;
    const auto live = resolve_live_members(groups, stored->members);
    if (!is_live(live, member)) continue;
    set_member_working(call, group, member, true);
    auto turn = orchestrate::group_member_turn(groups, *stored, member, live, stop);
    set_member_working(call, group, member, false);
    if (!turn) {
      std::ignore =
          orchestrate::group_post_message(call.store, group, member, one_line_summary(turn.error()), true, wall_ms(call));
      publish_group_changed(call, group);
      continue;
    }
    if (!*turn) continue;
    ++answers;
    auto again = orchestrate::store_get_group(call.store, group);
    if (!again) continue;
    const auto now_live = resolve_live_members(groups, again->members);
    for (Member& named : group_answer_mentions(**turn, now_live, member)) {
      if (std::ranges::find(queue, named) == queue.end()) queue.push_back(std::move(named));
    }
  }
}

bool start_group_run(const CallContext& call, std::string group, std::vector<Member> to) {
  GroupState& state = group_state(call);
  std::uint64_t ticket = 0;
  {
    std::lock_guard line(state.run_lines_mutex);
    ticket = state.run_lines[group].next++;
  }
  // A run that never starts (the host closed) leaves its turn to the host's
  // stop, which ends every run still waiting for one.
  return call.tasks.spawn_holding_owner("qiv-group-run", [call, group = std::move(group), to = std::move(to),
                                                          ticket](std::stop_token stop) mutable {
    GroupState& lines = group_state(call);
    {
      std::unique_lock line(lines.run_lines_mutex);
      if (!lines.run_line_moved.wait(line, stop, [&] { return lines.run_lines[group].turn == ticket; })) return;
    }
    group_run(call, group, std::move(to), stop, [&] {
      {
        std::lock_guard line(lines.run_lines_mutex);
        ++lines.run_lines[group].turn;
      }
      lines.run_line_moved.notify_all();
    });
  });
}

void mirror_session_post(const std::shared_ptr<Host>& host, const std::string& session, const Post& post) {
  if (post.kind != PostKind::message) return;
  const std::string text(trim_unicode_whitespace(post.text));
  if (text.empty()) return;
  auto groups = orchestrate::store_list_groups(host->store());
  if (!groups) return;
  GroupState& state = group_state(*host);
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
    const bool started = host->spawn_task("qiv-group-post", [weak = std::weak_ptr<Host>(host),
                                                             id = group.id](std::stop_token stop) {
      auto held = weak.lock();
      if (held) mirror_worker(*held, id, std::move(stop));
    });
    if (!started) state.mirrors.lock()->erase(group.id);
  }
}

}  // namespace qiv::ui
