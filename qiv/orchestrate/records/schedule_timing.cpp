/*
 * Gives When its reader and writers by handing each call to the generic record code, which the
 * closing macro compiles here.
 */
#include "qiv/orchestrate/records/schedule_timing.hpp"
#include "qiv/core/record_define.hpp"

namespace qiv::orchestrate {

std::expected<When, rec::ReadError> When::from_value(const Json& value) { return rec::read<When>(value); }

Json When::write_json() const { return rec::write_value(*this); }

std::string When::write_text() const { return rec::write_text(*this); }

}  // namespace qiv::orchestrate

QIV_RECORD_DEFINE(qiv::orchestrate::When);
