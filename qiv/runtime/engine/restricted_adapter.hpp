// A tool family that shows only some of another family's actions. The turn
// of an agent limited to some actions sees its families through it: the
// hidden actions are neither listed nor callable, and the family gives no
// summary of its own, since the inner one may describe what is hidden.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/runtime/engine/adapter.hpp"

namespace qiv::runtime {

class RestrictedToolAdapter final : public ToolAdapter {
 public:
  RestrictedToolAdapter(std::shared_ptr<ToolAdapter> inner, std::vector<std::string> kept);

  std::string namespace_name() const override;
  std::vector<ActionDescriptor> descriptors() const override;
  AdapterHealth health(std::stop_token stop) const override;
  [[nodiscard]] ToolResult call(std::string_view action, const Json& input, const CallContext& context) const override;

  const std::shared_ptr<ToolAdapter>& inner() const { return inner_; }
  const std::vector<std::string>& kept() const { return kept_; }

 private:
  bool keeps(std::string_view action) const;

  std::shared_ptr<ToolAdapter> inner_;
  std::vector<std::string> kept_;
};

// Each family with only the actions `keep` accepts, in order: a family none
// of whose actions is kept is left out, one all of whose actions are kept is
// passed on as it is, any other is restricted to the kept ones.
std::vector<std::shared_ptr<ToolAdapter>> restrict_adapters(
    const std::vector<std::shared_ptr<ToolAdapter>>& adapters, const std::function<bool(std::string_view)>& keep);

}  // namespace qiv::runtime
