// The orchestrator's view of the model layer: what task execution and
// admission ask of it. The runtime gives one in the orchestrator's
// configuration; tests give a scripted one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::orchestrate {

class ModelSource {
 public:
  virtual ~ModelSource() = default;

  // How many tasks may hold a permit of the capacity key at once; 0 is
  // taken as 1 by the caller.
  virtual std::uint64_t capacity_limit(std::string_view key) = 0;

  // The model of the binding the token was handed out for, when known.
  virtual std::optional<std::string> model_of_token(std::uint64_t token) = 0;
};

}  // namespace qiv::orchestrate
