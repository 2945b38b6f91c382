// The model source the runtime gives its orchestrators: agents and work
// conversations get lanes of the model layer's lane table, capacity keys
// the limits of its account groups.
//
//   auto models = std::make_shared<LaneModelSource>(lane_table, "mock:default");
//   config.models = models;
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "qiv/model/lanes/lane_table.hpp"
#include "qiv/orchestrate/execution/model_source.hpp"

namespace qiv::orchestrate {

class LaneModelSource final : public ModelSource {
 public:
  // `default_model` ("provider:model") serves an agent or work that names
  // no model.
  LaneModelSource(model::SharedLaneTable table, std::string default_model);

  std::uint64_t capacity_limit(std::string_view key) override;
  std::optional<std::string> model_of_token(std::uint64_t token) override;
  std::uint64_t token() override;
  [[nodiscard]] std::expected<ModelBinding, OrchError> open_binding(std::string_view agent_key,
                                                                    const std::optional<std::string>& model,
                                                                    std::stop_token stop) override;
  void release(std::string_view agent_key) override;
  [[nodiscard]] std::expected<std::string, OrchError> lane_open(std::string_view key,
                                                                const std::optional<std::string>& model,
                                                                std::stop_token stop) override;
  void lane_close(std::string_view key) override;

 private:
  std::expected<std::shared_ptr<model::ModelSession>, OrchError> open(std::string_view key,
                                                                      const std::optional<std::string>& model,
                                                                      std::stop_token stop);

  const model::SharedLaneTable table_;
  const std::string default_model_;
  std::mutex mutex_;
  std::uint64_t last_token_ = 0;
  // The model each token's binding was opened with. Creations run one at a
  // time (under the creation lock), so a binding belongs to the token
  // handed out just before it.
  std::map<std::uint64_t, std::string> token_models_;
};

}  // namespace qiv::orchestrate
