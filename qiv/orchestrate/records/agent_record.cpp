/*
 * Stores agents through their record form and derives ids and specs for new ones. A new agent's
 * spec starts as a copy of its maker's and then loses what belongs to the maker alone;
 * colleague_spec narrows that result further.
 */
#include "qiv/orchestrate/records/agent_record.hpp"

#include <utility>

#include "qiv/core/record_define.hpp"

namespace qiv::orchestrate {

Json AgentRecord::write_json() const { return rec::write_value(*this); }

std::expected<AgentRecord, rec::ReadError> AgentRecord::read_json(const Json& value) {
  return rec::read<AgentRecord>(value);
}

// Project "p1" and name "a" give "p1/a"; neither part is escaped or checked.
std::string agent_record_id(std::string_view project, std::string_view name) {
  std::string id(project);
  id += '/';
  id += name;
  return id;
}

AgentSpec agent_spec_for_child(const AgentRecord& maker, std::string name, std::string role, std::string instructions,
                               std::string standing) {
  // Since the whole spec is copied first, a field added to AgentSpec is inherited unless it is
  // reset below.
  AgentSpec spec = maker.spec;
  spec.name = std::move(name);
  spec.role = std::move(role);
  spec.instructions = std::move(instructions);
  spec.standing = std::move(standing);
  spec.title.clear();
  spec.description.clear();
  spec.look.clear();
  spec.groups.clear();
  spec.parent = maker.spec.name;
  return spec;
}

AgentSpec colleague_spec(const AgentRecord& creator, std::string name, std::string role, std::string instructions,
                         std::string standing) {
  AgentSpec spec = agent_spec_for_child(creator, std::move(name), std::move(role), std::move(instructions),
                                        std::move(standing));
  // Both come over with the creator's copy, so they are reset after it is made.
  spec.delegates_to.clear();
  spec.allow_mutate = false;
  return spec;
}

std::expected<std::map<std::string, AgentRecord>, rec::ReadError> read_agents_by_name(std::span<const Json> values) {
  std::map<std::string, AgentRecord> by_name;
  for (const auto& value : values) {
    auto agent = AgentRecord::read_json(value);
    if (!agent) return std::unexpected(std::move(agent).error());
    // The key is copied out because the record, which keeps its own name, is moved in the next
    // call.
    auto name = agent->name;
    by_name.insert_or_assign(std::move(name), std::move(*agent));
  }
  return by_name;
}

}  // namespace qiv::orchestrate

QIV_RECORD_DEFINE(qiv::orchestrate::AgentRecord);
