// The page's skills settings and package market: `skills` lists the skills
// the project's agents can read ({name, description, scope, chat, package});
// `skill_packages` previews a document ({"source"} -> {digest, package}),
// reads back an installed package ({"id"}) or lists the package views;
// `skill_package_install` installs the reviewed package {id, digest} or the
// previewed document {source, digest} and answers its view;
// `skill_package_remove` {id} answers {}. Install and remove run on a
// thread of their own and finish even when the page stops waiting. Without
// skill services: "this app has no skill packages".
#pragma once

#include <stop_token>

#include "qiv/ui/host/host.hpp"
#include "qiv/ui/resources/frame.hpp"

namespace qiv::ui {

[[nodiscard]] CallResult run_skill_arm(const ArmContext& arm, const ResourceContext& cx);

}  // namespace qiv::ui
