/*
 * Exercises the application record without a window or server: the two free path functions over
 * tables of cases, then the record's page files, look and method table. Each test builds its own
 * DevirirApp, so no state passes between them. Paths that end the program are covered by death
 * tests, and methods are called through the run_method support helper with a hand-made context.
 */
#include "qiv/ui/app/devirir_app.hpp"

#include <gtest/gtest.h>

#include "qiv/ui/app/devirir_app_test_support.hpp"

namespace qiv::ui {
namespace {

// The last rows fall back to the default type for different reasons: an extension not in the
// table, none at all, upper case letters, and a dot that belongs to the folder.
TEST(PageContentType, ByExtensionInLowerCaseOnly) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"devirir.js", "text/javascript; charset=utf-8"},
      {"design/editor.mjs", "text/javascript; charset=utf-8"},
      {"devirir.css", "text/css; charset=utf-8"},
      {"file-frame.html", "text/html; charset=utf-8"},
      {"a/b.json", "application/json"},
      {"vendor/ifc/web-ifc.wasm", "application/wasm"},
      {"logo.svg", "image/svg+xml"},
      {"plugins/blender.png", "image/png"},
      {"x.jpg", "image/jpeg"},
      {"x.jpeg", "image/jpeg"},
      {"favicon.ico", "image/x-icon"},
      {"fonts/inter.woff2", "font/woff2"},
      {"mascot/idle.webp", "application/octet-stream"},
      {"providers/CREDITS.md", "application/octet-stream"},
      {"vendor/three/LICENSE", "application/octet-stream"},
      {"LOGO.SVG", "application/octet-stream"},
      {"app.Js", "application/octet-stream"},
      {"folder.js/file", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(page_content_type(path), type) << path;
}

TEST(PagePathConfined, RelativeInsideItsFolderOnly) {
  // Only the exact components "." and ".." are refused, so "...js" is an ordinary file name and
  // passes.
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"ifc-worker.js", true}, {"a/b/c.js", true},   {"", false},        {"/abs.js", false},
      {"a//b.js", false},      {"./a.js", false},    {"a/./b.js", false}, {"../a.js", false},
      {"a/../b.js", false},    {"a/..", false},      {"a/", false},       {"a\\b.js", false},
      {"..", false},           {"...js", true},
  };
  for (const auto& [path, confined] : cases) EXPECT_EQ(page_path_confined(path), confined) << path;
  // The length is given because a view made from the bare literal would stop at the NUL and see
  // just "a", which is confined. The six characters are a, NUL, b, dot, j and s.
  EXPECT_FALSE(page_path_confined(std::string_view("a\0b.js", 6)));
}

TEST(DevirirApp, StartsEmptyWithItsHostConfiguration) {
  HostConfig config;
  // A value other than the default shows that the configuration was moved into the record and not
  // merely default-built.
  config.interaction.tagline = "t";
  DevirirApp app(std::move(config));
  EXPECT_EQ(app.host_config().interaction.tagline, "t");
  EXPECT_TRUE(app.page_files().empty());
  EXPECT_TRUE(app.workers().empty());
  EXPECT_TRUE(app.frames().empty());
  EXPECT_TRUE(app.scripts().empty());
  EXPECT_TRUE(app.styles().empty());
  EXPECT_TRUE(app.starters().empty());
  EXPECT_TRUE(app.method_names().empty());
  EXPECT_FALSE(app.icon());
  EXPECT_FALSE(app.transcriber());
  EXPECT_EQ(app.launch(), LaunchOptions{});
  EXPECT_FALSE(app.access_file());
  EXPECT_FALSE(app.entry_url());
  EXPECT_FALSE(app.hosted_pairing());
}

TEST(DevirirApp, WorkersAndFramesAreServedAndListed) {
  DevirirApp app(HostConfig{});
  app.file("design-entry.js", "");
  app.worker_file("ifc-worker.js", "worker");
  app.frame_file("file-frame.html", "<!doctype html>");
  // An empty file is still found: the result holds an empty view, unlike the nullopt for
  // missing.js below.
  EXPECT_EQ(app.page_file("design-entry.js"), std::optional<std::string_view>(""));
  EXPECT_EQ(app.page_file("ifc-worker.js"), std::optional<std::string_view>("worker"));
  EXPECT_EQ(app.page_file("file-frame.html"), std::optional<std::string_view>("<!doctype html>"));
  EXPECT_EQ(app.page_file("missing.js"), std::nullopt);
  // Only the worker is listed, not design-entry.js, although all three files share one table. The
  // list carries the "ext/" prefix, while page_file is asked for the path without it.
  EXPECT_EQ(app.workers(), std::vector<std::string>{"ext/ifc-worker.js"});
  EXPECT_EQ(app.frames(), std::vector<std::string>{"ext/file-frame.html"});
  app.file("design-entry.js", "again");
  EXPECT_EQ(app.page_file("design-entry.js"), std::optional<std::string_view>("again"));
}

// EXPECT_DEATH runs each statement in a child process and matches its error output, so the fatal
// call does not end the test program. The rows fail for separate reasons: "../w.js" and "/f.html"
// are not confined, "w.mjs" and "f.htm" have the wrong ending, and "a/.js" has no name before its
// suffix.
TEST(DevirirAppDeathTest, WorkerAndFramePathsMustFitTheirKind) {
  EXPECT_DEATH(DevirirApp(HostConfig{}).worker_file("../w.js", "x"), "a WASM worker needs a confined relative .js path");
  EXPECT_DEATH(DevirirApp(HostConfig{}).worker_file("w.mjs", "x"), "a WASM worker needs a confined relative .js path");
  EXPECT_DEATH(DevirirApp(HostConfig{}).worker_file("a/.js", "x"), "a WASM worker needs a confined relative .js path");
  EXPECT_DEATH(DevirirApp(HostConfig{}).frame_file("/f.html", "x"), "a frame asset needs a confined relative .html path");
  EXPECT_DEATH(DevirirApp(HostConfig{}).frame_file("f.htm", "x"), "a frame asset needs a confined relative .html path");
}

TEST(DevirirApp, LookKeepsOrderAndPrefixesTheIcon) {
  DevirirApp app(HostConfig{});
  app.icon("logo.svg");
  for (const char* s : {"devirir.css", "product.css", "brand.css"}) app.style(s);
  app.script("devirir.js");
  app.empty_state("What should we work on?", "");
  app.starter("A", "a");
  app.starter("B", "b");
  EXPECT_EQ(app.icon(), "ext/logo.svg");
  // Styles and scripts come back as given, without the prefix that the icon gets when it is
  // stored.
  EXPECT_EQ(app.styles(), (std::vector<std::string>{"devirir.css", "product.css", "brand.css"}));
  EXPECT_EQ(app.scripts(), std::vector<std::string>{"devirir.js"});
  EXPECT_EQ(app.empty_heading(), "What should we work on?");
  // The line was set to an empty string, which differs from never being set: an empty optional
  // would not compare equal to "".
  EXPECT_EQ(app.empty_line(), "");
  EXPECT_EQ(app.starters(), (std::vector<StarterCard>{{"A", "a"}, {"B", "b"}}));
}

TEST(DevirirApp, MethodTableCallsReplacesAndRefusesUnknownNames) {
  DevirirApp app(HostConfig{});
  app.method("devirir.echo", [](const DevirirCallContext& context, const Json& params) -> DevirirResult {
    return Json{{"project", context.project}, {"params", params}};
  });
  // The handlers in this test read at most the project, so the engine and the hub can stay null.
  DevirirCallContext context{.project = "p1", .engine = nullptr, .hub = nullptr, .stop = {}};
  auto answer = testing::run_method(app, "devirir.echo", context, Json{{"x", 1}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (Json{{"project", "p1"}, {"params", Json{{"x", 1}}}}));

  app.method("devirir.echo", [](const DevirirCallContext&, const Json&) -> DevirirResult {
    return std::unexpected("a project has a name");
  });
  // The second registration took the place of the first handler, and its error text arrives
  // unchanged.
  EXPECT_EQ(testing::run_method(app, "devirir.echo", context, Json::object()),
            DevirirResult(std::unexpected("a project has a name")));
  EXPECT_EQ(app.method_handler("devirir.missing"), nullptr);
  EXPECT_EQ(app.method_scope("devirir.missing"), std::nullopt);
  // Registered twice by now, the name is still listed once.
  EXPECT_EQ(app.method_names(), std::vector<std::string>{"devirir.echo"});

  // The table keeps the order of first registration, not of the names; a
  // name registered again keeps its place.
  const DevirirHandler empty = [](const DevirirCallContext&, const Json&) -> DevirirResult { return Json(); };
  app.method("devirir.zeta", empty);
  app.method("devirir.alpha", empty);
  app.method("devirir.echo", empty);
  // Sorted by name, alpha would come first; echo leads because it was registered first, and its
  // third registration did not move it to the end.
  EXPECT_EQ(app.method_names(), (std::vector<std::string>{"devirir.echo", "devirir.zeta", "devirir.alpha"}));
  // A default-built Json counts as a successful answer, and getting it shows that the latest
  // handler is the one called.
  EXPECT_EQ(testing::run_method(app, "devirir.echo", context, Json::object()), DevirirResult(Json()));
  EXPECT_TRUE(app.method_scope("devirir.alpha"));
}

}  // namespace
}  // namespace qiv::ui
