// What the host of the desktop application opens with, for the window and
// the server alike.
//
//   auto app = QIV_TRY(devirir_build(home, launch));
//   auto opened = Host::open(desktop_host_options(app), stop);
//
// The interaction engine opens on a copy of the app's interaction
// configuration with the launch options as the person's choices (model,
// project, session, resume); each chat's approval questions reach the
// host's pending approvals through that chat's forwarder; the chat methods
// are routed to the chat calls. The page configuration is the app's look:
// the theme colour as accent, the icon as logo, the empty-chat heading, line
// and starter cards as the welcome, the scripts and style sheets. A script,
// style sheet or icon whose file the app does not hold is left out, so the
// page never asks for a file the program does not have.
#pragma once

#include "qiv/ui/app/devirir_app.hpp"
#include "qiv/ui/host/host.hpp"

namespace qiv::ui {

HostOptions desktop_host_options(const DevirirApp& app);

// The page configuration of the app's look (see above).
UiInfo desktop_page_config(const DevirirApp& app);

}  // namespace qiv::ui
