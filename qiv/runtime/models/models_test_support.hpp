// Test doubles for the model clients of conversations and agents: a client
// that stands for one spec and counts its binds, and a lane table serving a
// fake session back end for the providers given.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "qiv/core/clock.hpp"
#include "qiv/model/lanes/lane_table.hpp"
#include "qiv/model/lanes/lane_test_support.hpp"

namespace qiv::runtime::models_test {

// A client of `spec` ("provider:model"), labelled "provider model". Its bind
// answers a replacement bound to the name, nothing (keep this one), or an
// error, as set.
class StubClient final : public model::ModelClient {
 public:
  enum class Bind { replace, keep, fail };

  explicit StubClient(std::string spec, Bind bind = Bind::replace, std::string bound_to = "",
                      std::uint64_t revision = 0)
      : spec_(std::move(spec)), bind_(bind), bound_to_(std::move(bound_to)), revision_(revision) {}

  [[nodiscard]] model::BindResult bind(std::string_view name) const override {
    ++binds;
    switch (bind_) {
      case Bind::keep:
        return model::SharedClient{};
      case Bind::fail:
        return std::unexpected(model::provider_error("stub", "cannot bind " + std::string(name)));
      case Bind::replace:
        break;
    }
    return std::make_shared<StubClient>(spec_, Bind::keep, std::string(name), revision_);
  }
  [[nodiscard]] model::ReplyResult ask(std::string_view, model::Messages, model::Tools, std::stop_token) const override {
    return model::ModelReply{"stub answer", {}, {}};
  }
  std::string label() const override {
    if (!label_text.empty()) return label_text;
    std::string label = spec_;
    if (auto colon = label.find(':'); colon != std::string::npos) label[colon] = ' ';
    return label;
  }
  std::string spec() const override { return spec_; }
  std::uint64_t account_revision() const override { return revision_; }

  const std::string& bound_to() const { return bound_to_; }
  mutable std::atomic<int> binds{0};
  std::string label_text;  // set before sharing: a label that is not the spec's (bare-model specs)

 private:
  std::string spec_;
  Bind bind_;
  std::string bound_to_;
  std::uint64_t revision_;
};

// A lane table whose vendor source serves the fake back ends by provider,
// and whose client maker builds StubClients (so stateless clients exist).
struct FakeLanes {
  std::shared_ptr<model::lanes_test::FakeVendors> vendors = std::make_shared<model::lanes_test::FakeVendors>();
  std::shared_ptr<qiv::ManualClock> clock = std::make_shared<qiv::ManualClock>();

  std::shared_ptr<model::lanes_test::FakeBackend> serve(const std::string& provider, const std::string& spec) {
    auto backend = std::make_shared<model::lanes_test::FakeBackend>(
        model::lanes_test::Identity{.spec = spec, .account = provider});
    vendors->backends[provider] = backend;
    return backend;
  }

  model::SharedLaneTable table(model::LaneSettings settings = {}) const {
    model::LaneTableOptions options;
    options.store = std::make_shared<model::MemoryLaneStore>();
    options.vendors = vendors;
    options.settings = settings;
    options.clock = clock;
    options.make_client = [](std::string_view provider, const std::optional<std::string>& model) -> model::ClientResult {
      return std::make_unique<StubClient>(std::string(provider) + ":" + model.value_or(""), StubClient::Bind::keep,
                                          "stateless");
    };
    return model::LaneTable::create(std::move(options));
  }
};

inline const StubClient* stub(const model::SharedClient& client) {
  return dynamic_cast<const StubClient*>(client.get());
}

}  // namespace qiv::runtime::models_test
