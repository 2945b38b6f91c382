/*
 * Cuts one call out of a whole turn trace: a failed forward or a null trace ends it early, else
 * the trace is read into records, searched for the number and written back as JSON with that
 * call's lines.
 */
#include "qiv/ui/places/held/held_call.hpp"

#include <string>

#include "qiv/orchestrate/records/trace.hpp"
#include "qiv/ui/host/params.hpp"

namespace qiv::ui {

CallResult held_call_detail(std::expected<Json, UiError> answer, const Json& params) {
  if (!answer) return std::unexpected(std::move(answer).error());
  const std::uint64_t n = Params(params).count("n").value_or(0);
  const std::string missing = "no call #" + std::to_string(n);
  if (answer->is_null()) return std::unexpected(ui_refusal(missing));
  auto trace = rec::read<orchestrate::Trace>(*answer);
  if (!trace) return std::unexpected(ui_error(std::move(trace).error()));

  const orchestrate::CallView* call = nullptr;
  // When two calls share a number the first is taken, yet the lines of both go into `entries`,
  // since a line carries just the number.
  for (const auto& each : trace->calls) {
    if (each.n == n) {
      call = &each;
      break;
    }
  }
  if (!call) return std::unexpected(ui_refusal(missing));
  Json entries = Json::array();
  for (const auto& entry : trace->entries) {
    if (entry.call == n) entries.push_back(rec::write_value(entry));
  }
  Json out = Json::object();
  out["call"] = rec::write_value(*call);
  out["invocation"] = nullptr;
  out["entries"] = std::move(entries);
  return out;
}

}  // namespace qiv::ui
