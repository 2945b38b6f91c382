/*
 * Builds the texts and action names that an agent's turn is given. Contacts come from the
 * orchestrator's live agents, while the other functions work on their arguments alone. The
 * contacts and the approval sentence are computed first and then passed to `turn_instructions`,
 * which appends them to the base text in a fixed order. Blank settings count as not given, so they
 * fall through to the next source or leave their part out.
 */
#include "qiv/orchestrate/execution/turn_instructions.hpp"

#include <algorithm>

#include "qiv/core/text.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/visits.hpp"

namespace qiv::orchestrate {

namespace {

bool blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// Entries are compared whole: "*" matches every name, but "ed*" matches only an agent with exactly
// that name.
bool names(const std::vector<std::string>& list, std::string_view name) {
  return std::ranges::any_of(list, [&](const std::string& entry) { return entry == "*" || entry == name; });
}

}  // namespace

std::vector<TurnContact> turn_contacts(Orchestrator& orch, const AgentRecord& agent) {
  std::vector<TurnContact> out;
  visit_agents(orch, [&](const AgentRecord& other) {
    // The agent itself is dropped before the list is consulted, so "*" does not make it its own
    // contact.
    if (other.name == agent.name || other.state == AgentState::terminated) return;
    if (!names(agent.spec.delegates_to, other.name)) return;
    out.push_back(TurnContact{other.name, other.spec.role});
  });
  std::ranges::stable_sort(out, {}, &TurnContact::name);
  return out;
}

// The flag and the sentence are decided separately: an automation step whose agent may change
// things unasked gets kAsksForApproval, yet `changes_without_asking` stays true.
ApprovalText turn_approval_text(const ApprovalFacts& facts) {
  ApprovalText out;
  std::optional<std::string_view> candidate;
  if (facts.allow_mutate && !facts.changes_need_asking) {
    out.changes_without_asking = true;
    candidate = kChangesWithoutAsking;
  }
  out.text = facts.automation_step || facts.approval_route ? std::optional(kAsksForApproval) : candidate;
  return out;
}

std::string turn_base_instructions(const AgentSpec& spec, std::span<const AgentProfile> profiles,
                                   std::string_view fallback) {
  if (!blank(spec.instructions)) return spec.instructions;
  if (spec.profile_name) {
    for (const auto& profile : profiles) {
      // A matching profile with blank instructions does not end the search, which then runs out
      // into `fallback`.
      if (profile.name == *spec.profile_name && !blank(profile.settings.instructions)) {
        return profile.settings.instructions;
      }
    }
  }
  return std::string(fallback);
}

std::optional<std::vector<std::string>> profile_tool_patterns(const AgentSpec& spec,
                                                              std::span<const AgentProfile> profiles) {
  if (!spec.profile_name) return std::nullopt;
  for (const auto& profile : profiles) {
    // A profile with an empty tools list still returns that list, which is different from
    // returning none.
    if (profile.name == *spec.profile_name && profile.settings.tools) return profile.settings.tools;
  }
  return std::nullopt;
}

std::string turn_instructions(std::string_view base, const AgentSpec& spec, std::span<const TurnContact> contacts,
                              std::optional<std::string_view> approval) {
  std::string out(base);
  out += "\n\nYou are the agent \"" + spec.name + "\"";
  // The role is tested for blankness but inserted untrimmed, unlike `standing` below.
  if (!blank(spec.role)) out += " (" + spec.role + ")";
  out += ". Each request is one task; its brief names the requester.";
  if (approval) out += "\n" + std::string(*approval);
  if (!contacts.empty()) {
    out += "\nYour contacts:";
    for (const auto& contact : contacts) out += "\n- " + contact.name + ": " + (contact.role.empty() ? "-" : contact.role);
    out +=
        "\nColleagues receive your brief and artifacts, never this conversation. Use agents.start for an independent "
        "conversation and return immediately. Use agents.delegate only when this turn needs its result; delegate "
        "independent subtasks together.";
  }
  if (!blank(spec.standing)) {
    out += "\n\nThe person set your role:\n" + std::string(trim_unicode_whitespace(spec.standing));
  }
  return out;
}

void add_always_offered(std::vector<std::string>& offered, bool has_contacts, bool diagrams) {
  const auto add = [&](std::string_view name) {
    // Names already offered keep their place and new ones go to the end.
    if (std::ranges::find(offered, name) == offered.end()) offered.emplace_back(name);
  };
  if (has_contacts) {
    add("agents.delegate");
    add("agents.wait");
  }
  if (diagrams) add("diagram.create");
}

}  // namespace qiv::orchestrate
