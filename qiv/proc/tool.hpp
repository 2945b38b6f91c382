// The process tools agents call (process.start, process.list, process.stop)
// and the text the model reads of their results.
//
//   engine.try_register_adapter(std::make_shared<ProcessTools>(registry));
//   auto text = ProcessResultRenderer{}.present("process.list", result);   // "no processes", ...
//
// An agent sees and stops only the processes of its call's project folder
// (or of folders inside it); another project's process is "there is no
// process `{}`" to it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/proc/limits.hpp"
#include "qiv/proc/registry.hpp"
#include "qiv/runtime/engine/adapter.hpp"
#include "qiv/runtime/harness/evidence.hpp"

namespace qiv::proc {

// The three descriptors in the order start, list, stop: they never change,
// so every call hands out the same list.
runtime::DescriptorList process_tool_descriptor_list();

class ProcessTools final : public runtime::ToolAdapter {
 public:
  explicit ProcessTools(std::shared_ptr<ProcessRegistry> registry) : registry_(std::move(registry)) {}

  static constexpr std::string_view kNamespace = "process";
  std::string namespace_name() const override { return std::string(kNamespace); }
  std::vector<runtime::ActionDescriptor> descriptors() const override { return *process_tool_descriptor_list(); }
  runtime::DescriptorList descriptor_list() const override { return process_tool_descriptor_list(); }
  std::optional<runtime::ActionDescriptor> descriptor(std::string_view action) const override {
    return runtime::descriptor_in_namespace(*this, kNamespace, action);
  }
  [[nodiscard]] runtime::ToolResult call(std::string_view action, const Json& input,
                                         const runtime::CallContext& context) const override;
  std::optional<std::string> summary() const override {
    return "run the project's own commands with the person's shell: tests, builds, dev servers";
  }

 private:
  std::shared_ptr<ProcessRegistry> registry_;
};

// The one-line description of a process in a result.
std::string process_line(const Json& process);

// The text of a process.start, process.list or process.stop result, with
// no identifiers; none for any other action.
class ProcessResultRenderer final {
 public:
  std::optional<runtime::harness::Summary> present(std::string_view action, const Json& result) const;
};
// The turn handler that answers as ProcessResultRenderer does.
std::shared_ptr<const runtime::harness::TurnHandler> process_result_presenter();

// `wait` of process.start: a JSON integer of 0 or more, capped at 300; else 30.
int wait_seconds(const Json& value);
// `port` of process.start: a JSON integer from 0 to 65535; else none.
std::optional<std::uint16_t> port_of(const Json& value);

}  // namespace qiv::proc
