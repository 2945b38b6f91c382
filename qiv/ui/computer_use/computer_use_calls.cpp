#include "qiv/ui/computer_use/computer_use_calls.hpp"

#include "qiv/computer/host_calls.hpp"
#include "qiv/ui/host/computer_use.hpp"
#include "qiv/ui/host/call_context.hpp"

namespace qiv::ui {

namespace {

std::unexpected<std::string> no_computer() { return std::unexpected(std::string(computer::kNoComputer)); }

}  // namespace

CallResult computer_context_call(const CallContext& call, const Json&, std::stop_token) {
  ComputerUse* const use = call.computer_use;
  return use ? use->context() : Json();
}

CallResult computer_review_call(const CallContext& call, const Json&, std::stop_token) {
  ComputerUse* const use = call.computer_use;
  if (!use) return no_computer();
  return use->review();
}

CallResult computer_acknowledge_call(const CallContext& call, const Json& params, std::stop_token) {
  ComputerUse* const use = call.computer_use;
  if (!use) return no_computer();
  return use->acknowledge(params);
}

CallResult computer_stop_call(const CallContext& call, const Json&, std::stop_token) {
  ComputerUse* const use = call.computer_use;
  if (!use) return no_computer();
  return use->stop();
}

CallResult computer_check_call(const CallContext& call, const Json&, std::stop_token stop) {
  ComputerUse* const use = call.computer_use;
  if (!use) return no_computer();
  return use->check(std::move(stop));
}

}  // namespace qiv::ui
