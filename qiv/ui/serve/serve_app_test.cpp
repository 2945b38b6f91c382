/*
 * Checks that what an app declares about its page lands in the host options built from it, merged
 * with the options the caller passed in.
 */
#include "qiv/ui/serve/serve_app.hpp"

#include <gtest/gtest.h>

#include "qiv/ui/host/host.hpp"

namespace qiv::ui {
namespace {

TEST(ServeApp, ThePageSideOfTheHostComesFromTheApp) {
  DevirirApp app(HostConfig{});
  app.file("devirir.css", "body{}");
  app.worker_file("w.js", "onmessage=()=>{}");
  app.frame_file("f.html", "<!doctype html>");
  app.script("devirir.js");
  app.style("devirir.css");
  app.icon("logo.svg");
  app.set_theme_color("#0a0b0c");
  HostOptions base;
  // Set before the merge so the check below fails if the app's files replace the caller's instead
  // of joining them.
  base.extension_files = {{"kept.js", "1"}};
  const HostOptions options = host_options_with_page(app, std::move(base));
  EXPECT_EQ(options.extension_files,
            (std::map<std::string, std::string>{
                {"devirir.css", "body{}"}, {"f.html", "<!doctype html>"}, {"kept.js", "1"}, {"w.js", "onmessage=()=>{}"}}));
  // Scripts keep their bare name, and naming one adds no file: "devirir.js" is absent from the map
  // above.
  EXPECT_EQ(options.page_config.scripts, std::vector<std::string>{"devirir.js"});
  EXPECT_EQ(options.page_config.styles, std::vector<std::string>{"devirir.css"});
  EXPECT_EQ(options.page_config.logo, "ext/logo.svg");
  EXPECT_EQ(options.page_config.accent, "#0a0b0c");
  // Worker and frame names carry the "ext/" prefix, while their contents are keyed without it:
  // "w.js" becomes "ext/w.js" here.
  EXPECT_EQ(options.second_names, std::set<std::string>{"ext/w.js"});
  EXPECT_EQ(options.frame_names, std::set<std::string>{"ext/f.html"});
}

}  // namespace
}  // namespace qiv::ui
