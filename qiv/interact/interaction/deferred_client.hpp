// DeferredModelClient: stands for a model whose provider names a model
// account ("name~account") when its client could not be built at opening,
// so a missing or signed-out account does not stop the program from opening.
// Every request fails with "<name> error: <why the build failed>"; binding it
// to a conversation tries the build again and, when that works, hands back
// the real client.
#pragma once

#include <string>

#include "qiv/model/client.hpp"

namespace qiv::interact {

class DeferredModelClient final : public model::ModelClient {
 public:
  DeferredModelClient(std::string provider, std::string model, std::string build_error)
      : provider_(std::move(provider)), model_(std::move(model)), build_error_(std::move(build_error)) {}

  bool streams_text() const override { return false; }
  [[nodiscard]] model::BindResult bind(std::string_view conversation_id) const override;
  [[nodiscard]] model::ReplyResult ask(std::string_view system, model::Messages messages, model::Tools tools,
                                       std::stop_token stop) const override;
  [[nodiscard]] model::ReplyResult ask_streamed(std::string_view system, model::Messages messages, model::Tools tools,
                                                const model::TextSink& sink, std::stop_token stop) const override;
  [[nodiscard]] model::SearchResult web_search(std::string_view query, std::size_t max_results,
                                               std::stop_token stop) const override;
  [[nodiscard]] model::ImageResult generate_image(std::string_view prompt, std::stop_token stop) const override;
  std::string label() const override { return provider_ + " " + model_; }
  std::string spec() const override { return provider_ + ":" + model_; }

  // The error every request gets.
  model::ModelError error() const;

 private:
  std::string provider_;
  std::string model_;
  std::string build_error_;
};

}  // namespace qiv::interact
