/*
 * Derives an effect's record id from its run and invocation alone, so repeating the call gives the
 * same id.
 */
#include "qiv/orchestrate/records/effect.hpp"

#include "qiv/core/digest.hpp"
#include "qiv/core/record_define.hpp"

namespace qiv::orchestrate {

std::string effect_record_id(std::string_view run, std::string_view invocation) {
  return "ae-" + blake3_hex(std::string(run) + "/" + std::string(invocation));
}

}  // namespace qiv::orchestrate

QIV_RECORD_DEFINE(qiv::orchestrate::Effect);
