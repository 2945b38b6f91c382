// The rows of the Models view: one Backend per way of reaching a model (a
// command-line subscription, the local Ollama server, an API-key provider, a
// named endpoint, a model account), and the ModelOption values a row offers.
//
// Rows are only written, never read back: the host answers the page's
// `models` call with backends_json(rows), an array in the builder's order.
//
//   Backend row{.provider = "anthropic", .label = "Anthropic API", .kind = BackendKind::api,
//               .ready = true, .detail = "key set", .models = {"claude-sonnet-5-5"}};
//   // {"provider":"anthropic","label":"Anthropic API","kind":"api","ready":true,
//   //  "detail":"key set","fix":null,"models":["claude-sonnet-5-5"]}
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"

namespace qiv::model {

enum class BackendKind { subscription, local, api, endpoint };

struct ModelOption {
  std::string id;
  std::string label;
  std::vector<std::string> efforts{};
  std::optional<std::string> default_effort{};
  friend bool operator==(const ModelOption&, const ModelOption&) = default;
};

struct Backend {
  std::string provider;
  std::string label;
  std::optional<std::string> identity{};  // left out when absent
  BackendKind kind = BackendKind::api;
  bool ready = false;
  std::string detail{};
  std::optional<std::string> fix{};  // written as null when absent
  std::vector<std::string> models{};
  std::vector<ModelOption> model_options{};  // left out when empty
  std::optional<std::string> step{};         // "install" or "sign_in"; left out when absent
  friend bool operator==(const Backend&, const Backend&) = default;
};

// A JSON array of the rows, in order.
Json backends_json(const std::vector<Backend>& rows);

}  // namespace qiv::model

template <>
struct qiv::rec::EnumForm<qiv::model::BackendKind> {
  static constexpr std::string_view names[] = {"subscription", "local", "api", "endpoint"};
};

template <>
struct qiv::rec::Form<qiv::model::ModelOption> {
  static constexpr std::string_view name = "ModelOption";
  static constexpr bool write_only = true;
  static constexpr auto fields =
      Table{required("id", &qiv::model::ModelOption::id), required("label", &qiv::model::ModelOption::label),
            required("efforts", &qiv::model::ModelOption::efforts),
            optional("default_effort", &qiv::model::ModelOption::default_effort, omit_none)};
};

template <>
struct qiv::rec::Form<qiv::model::Backend> {
  static constexpr std::string_view name = "Backend";
  static constexpr bool write_only = true;
  static constexpr auto fields = Table{required("provider", &qiv::model::Backend::provider),
                                       required("label", &qiv::model::Backend::label),
                                       optional("identity", &qiv::model::Backend::identity, omit_none),
                                       required("kind", &qiv::model::Backend::kind),
                                       required("ready", &qiv::model::Backend::ready),
                                       required("detail", &qiv::model::Backend::detail),
                                       optional("fix", &qiv::model::Backend::fix, always),
                                       required("models", &qiv::model::Backend::models),
                                       defaulted("model_options", &qiv::model::Backend::model_options, omit_empty),
                                       optional("step", &qiv::model::Backend::step, omit_none)};
};
