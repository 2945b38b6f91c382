// The computer.* tools: the adapter of the namespace "computer". A source
// made for an owner offers the fourteen actions only while the Computer is
// on; the unowned one always. A call checks the on flag, the action name and
// the app, then goes through the call gate to its handler.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qiv/runtime/engine/adapter.hpp"

namespace qiv::computer {

class ComputerState;

class ComputerToolSource final : public runtime::ToolAdapter {
 public:
  ComputerToolSource(std::string owner, std::shared_ptr<ComputerState> state, bool list_when_off)
      : owner_(std::move(owner)), state_(std::move(state)), list_when_off_(list_when_off) {}
  // An owner's source takes its looks, pictures and hold on the Computer with it.
  ~ComputerToolSource() override;
  ComputerToolSource(const ComputerToolSource&) = delete;
  ComputerToolSource& operator=(const ComputerToolSource&) = delete;

  std::string namespace_name() const override { return "computer"; }
  std::vector<runtime::ActionDescriptor> descriptors() const override;
  [[nodiscard]] runtime::ToolResult call(std::string_view action, const Json& input,
                                         const runtime::CallContext& context) const override;

 private:
  std::string owner_;
  std::shared_ptr<ComputerState> state_;
  bool list_when_off_;
};

// The fourteen descriptors, built afresh.
std::vector<runtime::ActionDescriptor> computer_descriptors();

}  // namespace qiv::computer
