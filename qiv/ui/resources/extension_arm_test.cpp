// `extension` on an extension reference: the project resource handlers the
// application registered, called with the reference's project.
#include <gtest/gtest.h>

#include "qiv/ui/resources/extensions.hpp"
#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui::testing {
namespace {

class ExtensionOperation : public ResourceFixture {};

TEST_F(ExtensionOperation, TheNamedProjectHandlerAnswers) {
  open_host(false);
  auto table = std::make_shared<ExtensionTable>();
  std::string seen_project;
  // This text differs from both values expected later, an array and null, so a handler that did
  // not run cannot pass.
  Json seen_params = "not called";
  (*table)["app.files"] = {ExtensionScope::project, [&](const ExtensionContext& cx, Json params, std::stop_token) {
                             // The lambda holds the test's locals by reference, so it must not be
                             // called once the test body has returned.
                             seen_project = cx.project;
                             seen_params = params;
                             return std::expected<Json, UiError>(Json{{"ok", true}});
                           }};
  (*table)["app.broken"] = {ExtensionScope::project, [](const ExtensionContext&, Json, std::stop_token) {
                              return std::expected<Json, UiError>(std::unexpected(ui_refusal("the handler failed")));
                            }};
  (*table)["app.window"] = {ExtensionScope::window, [](const ExtensionContext&, Json, std::stop_token) {
                              return std::expected<Json, UiError>(Json());
                            }};
  // The table has to be in place before the first call, because the lookup refuses every name
  // while it is null.
  resource_services(*host).extensions = table;
  // The reference's id and the input's name are given separately, so a call can make them
  // disagree.
  const auto on = [&](std::string id, Json input) {
    return outcome(run(ref(ResourceKind::extension, std::move(id)), ResourceOperationKind::extension, std::move(input)));
  };

  EXPECT_EQ(on("app.files", Json{{"name", "app.files"}, {"params", {1, 2}}}), R"(ok {"ok":true})");
  EXPECT_EQ(seen_project, project.id);
  EXPECT_EQ(seen_params, Json({1, 2}));
  // The call before left [1, 2] in seen_params, so finding null afterwards proves that the handler
  // ran again.
  EXPECT_EQ(on("app.files", Json{{"name", "app.files"}}), R"(ok {"ok":true})");
  EXPECT_EQ(seen_params, Json()) << "params are null when missing";

  // Both names are registered; without the match check this call would answer "the handler
  // failed".
  EXPECT_EQ(on("app.files", Json{{"name", "app.broken"}}), "the extension reference does not match `app.broken`")
      << "the reference is checked before the handler is looked up";
  EXPECT_EQ(on("app.none", Json{{"name", "app.none"}}), "no handler named `app.none`");
  // The name matches and the entry is callable, so only its scope can refuse the call.
  EXPECT_EQ(on("app.window", Json{{"name", "app.window"}}), "`app.window` is window-local");
  EXPECT_EQ(on("app.broken", Json{{"name", "app.broken"}}), "the handler failed");
}

}  // namespace
}  // namespace qiv::ui::testing
