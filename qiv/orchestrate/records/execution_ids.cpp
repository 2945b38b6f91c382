/*
 * Derives ids and digests purely from the arguments, with no clock or counter, so a repeated
 * request arrives at the same value. A child's submission id is in turn hashed from the id
 * child_task_id gives.
 */
#include "qiv/orchestrate/records/execution_ids.hpp"

#include "qiv/core/digest.hpp"

namespace qiv::orchestrate {

std::string execution_id_digest(std::string_view project, std::string_view automation, const RunOrigin& origin) {
  // The array keeps the parts apart: "a" and "bc" hash differently from "ab" and "c".
  return prefixed_digest("ar-", Json::array({std::string(project), std::string(automation), rec::write_value(origin)}));
}

std::string execution_input_digest(std::string_view automation, std::uint64_t number, const RunOrigin& origin,
                                   const std::map<std::string, InputValue>& inputs) {
  // For other origins null takes the number's place, so numbers 3 and 4 give the same digest
  // there.
  const bool numbered = std::holds_alternative<ManualOrigin>(origin) || std::holds_alternative<ScheduleManualOrigin>(origin);
  return prefixed_digest("v1:", Json::array({std::string(automation), numbered ? Json(number) : Json(),
                                             rec::write_value(origin), rec::write_value(inputs)}));
}

std::expected<std::string, OrchError> request_inputs_digest(std::string_view project, std::string_view schedule,
                                                            std::string_view request) {
  // A refused identity returns here, before anything is hashed.
  QIV_TRY(run_origin_check_identity(ScheduleManualOrigin{std::string(schedule), std::string(request)}));
  return prefixed_digest("sr-", Json::array({std::string(project), std::string(schedule), std::string(request)}));
}

std::string invocation_effect_digest(const Invocation& invocation) {
  return digest_of_json(Json::array({invocation.action, invocation.input, rec::write_value(invocation.risk)}));
}

std::string child_task_id(std::string_view run, std::string_view invocation) {
  // This is the text effect_record_id hashes too, so both ids of a call differ only in their
  // prefix.
  return "t-" + blake3_hex(std::string(run) + "/" + std::string(invocation));
}

std::string child_submission_id(std::string_view child_task) { return "wr-" + blake3_hex(child_task); }

std::string delegation_request_digest(std::string_view run, std::string_view step,
                                      const std::optional<std::string>& parent, const Json& input) {
  // Null keeps a missing parent distinct from an empty one.
  return digest_of_json(Json::array({std::string(run), std::string(step), parent ? Json(*parent) : Json(), input}));
}

}  // namespace qiv::orchestrate
