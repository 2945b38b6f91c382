#include "qiv/ui/computer_use/computer_use_calls.hpp"

#include "qiv/computer/host_calls.hpp"
#include "qiv/ui/host/computer_use.hpp"

namespace qiv::ui {

namespace {

std::unexpected<std::string> no_computer() { return std::unexpected(std::string(computer::kNoComputer)); }

}  // namespace

CallResult computer_context_call(ComputerUse* use, const Json&, std::stop_token) {
  return use ? use->context() : Json();
}

CallResult computer_review_call(ComputerUse* use, const Json&, std::stop_token) {
  if (!use) return no_computer();
  return use->review();
}

CallResult computer_acknowledge_call(ComputerUse* use, const Json& params, std::stop_token) {
  if (!use) return no_computer();
  return use->acknowledge(params);
}

CallResult computer_stop_call(ComputerUse* use, const Json&, std::stop_token) {
  if (!use) return no_computer();
  return use->stop();
}

CallResult computer_check_call(ComputerUse* use, const Json&, std::stop_token stop) {
  if (!use) return no_computer();
  return use->check(std::move(stop));
}

}  // namespace qiv::ui
