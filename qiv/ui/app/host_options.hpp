// What the host of the desktop application opens with, for the window and
// the server alike.
//
//   auto app = QIV_TRY(devirir_build(home, launch));
//   auto opened = Host::open(desktop_host_options(app), stop);
//
// The interaction engine opens on a copy of the app's interaction
// configuration with the launch options as the person's choices (model,
// project, session, resume); each chat's approval questions reach the
// host's pending approvals through that chat's forwarder; every chat turn
// starts from the app's agent prompt set; the chat methods are routed to the
// chat calls; the app's desktop methods answer the window's `ext` call of
// their names with the calling host; the empty-chat heading, its line and the
// starter cards are the page's welcome. The shell adds the page side it
// serves (page files, scripts, styles, icon, theme colour: see
// qiv/ui/serve/serve_app.hpp).
#pragma once

#include "qiv/model/backends/provider_rows.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/ui/app/devirir_app.hpp"
#include "qiv/ui/chat/chat_calls.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/places/copy/copy_bring.hpp"

namespace qiv::ui {

HostOptions desktop_host_options(const DevirirApp& app);

// How the product's host stops its work: `cancel` cancels the action
// engine's root scope; `running` holds while a tool run of the engine has
// not ended, then while any task of an open orchestrator is running.
WorkStop product_work_stop(std::shared_ptr<runtime::Engine> actions, std::shared_ptr<const InteractionEngine> engine);

// A Bring of the program: each file it replaces or deletes is kept as a
// version first, and the project's open file views are told which paths it
// settled.
CopyBringServices product_bring_services();

// The chat calls' services of the desktop: `models` and `chat_models` answer
// the Models view's rows, built anew at every call.
ChatCallServices desktop_chat_services(model::ProviderRowsContext rows = {});

}  // namespace qiv::ui
