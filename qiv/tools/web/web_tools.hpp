// The web tools: one adapter, namespace "web", with web.search (titles,
// links and a sentence from each page for a query, asking its engines in
// order until one answers) and web.fetch (one page as text; fetch.hpp).
//
//   WebTools tools(settings, web_client());        // engines "brave", "wikipedia"
//   auto turn = tools.with_engine_first(std::make_shared<ModelSearchEngine>(model));
//   web_result_render("web.search", result);       // the text the model reads
//
// Clones share the engines and the client; the adapter is immutable.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/model/client.hpp"
#include "qiv/runtime/engine/adapter.hpp"
#include "qiv/runtime/harness/evidence.hpp"
#include "qiv/tools/web/engines.hpp"

namespace qiv::tools::web {

class WebTools final : public runtime::ToolAdapter {
 public:
  // The built-in engines ("brave", then "wikipedia") over one client.
  explicit WebTools(const WebSettings& settings = {}, SharedWebClient client = web_client());
  WebTools(std::vector<SharedEngine> engines, SharedWebClient client)
      : engines_(std::move(engines)), client_(std::move(client)) {}

  // A copy with the engine asked before all others.
  WebTools with_engine_first(SharedEngine engine) const;
  const std::vector<SharedEngine>& engines() const { return engines_; }

  static constexpr std::string_view kNamespace = "web";
  std::string namespace_name() const override { return std::string(kNamespace); }
  std::vector<runtime::ActionDescriptor> descriptors() const override { return *descriptor_list(); }
  runtime::DescriptorList descriptor_list() const override;
  std::optional<runtime::ActionDescriptor> descriptor(std::string_view action) const override {
    return runtime::descriptor_in_namespace(*this, kNamespace, action);
  }
  [[nodiscard]] runtime::ToolResult call(std::string_view action, const Json& input,
                                         const runtime::CallContext& context) const override;

  // web.search alone.
  [[nodiscard]] runtime::ToolResult search(const Json& input, std::stop_token stop) const;

 private:
  std::vector<SharedEngine> engines_;
  SharedWebClient client_;
};

// `limit` of web.search: a JSON integer 0 gives 1, 1 to 10 themselves,
// larger 10; anything else 6.
std::size_t search_limit(const Json& input);

// The current model's own web search as an engine named by the model's
// label.
class ModelSearchEngine final : public SearchEngine {
 public:
  explicit ModelSearchEngine(model::SharedClient client) : client_(std::move(client)) {}
  std::string name() const override { return client_->label(); }
  [[nodiscard]] std::expected<std::vector<Hit>, runtime::ToolError> search(std::string_view query, std::size_t limit,
                                                                           std::stop_token stop) const override;

 private:
  model::SharedClient client_;
};

struct RenderedResult {
  std::string text;
  std::vector<std::string> sources;
  friend bool operator==(const RenderedResult&, const RenderedResult&) = default;
};

// The text of a web.search or web.fetch result for the model and its
// source addresses; none for any other action.
std::optional<RenderedResult> web_result_render(std::string_view action, const Json& result);

// The presenter of turns: web_result_render, its sources as identifiers.
std::shared_ptr<const runtime::harness::TurnHandler> web_result_presenter();

}  // namespace qiv::tools::web
