/*
 * Answers an extension operation in three steps, each able to refuse: match the input's name to
 * the reference, find a project handler, then call it with the caller's stop token.
 */
#include "qiv/ui/resources/extension_arm.hpp"

#include "qiv/core/error.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/resources/extensions.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {

ExtensionContext extension_context(const CallContext& call, std::string project) {
  return {std::move(project), call.engine_handle, call.hub, call.places.links};
}

CallResult run_extension_arm(const ArmContext& arm, const ResourceContext& cx) {
  const Params input(cx.input);
  const std::string name = input.text("name");
  if (name != cx.ref.id) return std::unexpected("the extension reference does not match `" + name + "`");
  // A null table is allowed here and is refused like an unknown name.
  const auto* handler = QIV_TRY(extension_handler(arm.services.extensions.get(), name, ExtensionScope::project));
  return handler->call(extension_context(arm, cx.project.id), input.value("params"), arm.stop);
}

}  // namespace qiv::ui
