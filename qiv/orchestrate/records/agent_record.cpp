#include "qiv/orchestrate/records/agent_record.hpp"

#include <utility>

#include "qiv/core/record_define.hpp"

namespace qiv::orchestrate {

Json AgentRecord::write_json() const { return rec::write_value(*this); }

std::expected<AgentRecord, rec::ReadError> AgentRecord::read_json(const Json& value) {
  return rec::read<AgentRecord>(value);
}

std::string agent_record_id(std::string_view project, std::string_view name) {
  std::string id(project);
  id += '/';
  id += name;
  return id;
}

AgentSpec colleague_spec(const AgentRecord& creator, std::string name, std::string role, std::string instructions,
                         std::string standing) {
  AgentSpec spec = creator.spec;
  spec.name = std::move(name);
  spec.role = std::move(role);
  spec.instructions = std::move(instructions);
  spec.standing = std::move(standing);
  spec.title.clear();
  spec.description.clear();
  spec.look.clear();
  spec.delegates_to.clear();
  spec.groups.clear();
  spec.allow_mutate = false;
  spec.parent = creator.spec.name;
  return spec;
}

std::expected<std::map<std::string, AgentRecord>, rec::ReadError> read_agents_by_name(std::span<const Json> values) {
  std::map<std::string, AgentRecord> by_name;
  for (const auto& value : values) {
    auto agent = AgentRecord::read_json(value);
    if (!agent) return std::unexpected(std::move(agent).error());
    auto name = agent->name;
    by_name.insert_or_assign(std::move(name), std::move(*agent));
  }
  return by_name;
}

}  // namespace qiv::orchestrate

QIV_RECORD_DEFINE(qiv::orchestrate::AgentRecord);
