/*
 * Stands in for a model client that could not be built. The request methods answer at once with
 * the stored build error and contact no model; only bind makes a new attempt, with the same
 * provider and model text.
 */
#include "qiv/interact/interaction/deferred_client.hpp"

#include "qiv/model/error.hpp"
#include "qiv/model/factory.hpp"

namespace qiv::interact {

model::ModelError DeferredModelClient::error() const {
  const std::string_view provider = provider_;
  // For "name~account" this keeps "name". Without a "~", find gives npos and substr keeps the
  // whole provider.
  return model::provider_error(std::string(provider.substr(0, provider.find('~'))), build_error_);
}

model::BindResult DeferredModelClient::bind(std::string_view conversation_id) const {
  // An empty model text is passed as no model at all, not as a model with an empty name.
  auto built = model::model_client_create(provider_, model_.empty() ? std::nullopt : std::optional(model_));
  if (!built) return std::unexpected(std::move(built).error());
  model::SharedClient real = std::move(*built);
  auto bound = real->bind(conversation_id);
  if (!bound) return std::unexpected(std::move(bound).error());
  // A bind that succeeds with a null client means the newly built client is used itself.
  return *bound ? *bound : real;
}

model::ReplyResult DeferredModelClient::ask(std::string_view, model::Messages, model::Tools, std::stop_token) const {
  return std::unexpected(error());
}

model::ReplyResult DeferredModelClient::ask_streamed(std::string_view, model::Messages, model::Tools,
                                                     const model::TextSink&, std::stop_token) const {
  return std::unexpected(error());
}

model::SearchResult DeferredModelClient::web_search(std::string_view, std::size_t, std::stop_token) const {
  return std::unexpected(error());
}

model::ImageResult DeferredModelClient::generate_image(std::string_view, std::stop_token) const {
  return std::unexpected(error());
}

}  // namespace qiv::interact
