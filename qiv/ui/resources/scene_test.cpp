/*
 * Exercises read_scene_request, write_scene and scene_job_document by feeding them JSON texts and
 * comparing the answer with "ok", an exact refusal sentence or an expected document. Most tests
 * start from one small valid request, change one part of it as a JSON tree, print it and read the
 * text back. Expected sentences are compared either with their position or with it cut off,
 * depending on whether the place of the fault is under test. The edits find their way by key, by
 * index 0 and by searching the printed text, so they depend on the base request's layout and on
 * compact printing that keeps key order.
 */
#include "qiv/ui/resources/scene.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "qiv/core/json.hpp"

namespace qiv::ui::scene {
namespace {

// A small valid request: one box, one material, a camera, one point light.
Json base_request() {
  // The edits reach for entry 0 of objects, materials and lights, so each list must keep at least
  // one entry. Whole numbers stand where the scene holds doubles, which also shows that 0 is taken
  // for 0.0.
  return Json::parse(R"({"name":"demo","scene":{"version":1,"units":"meters",
    "objects":[{"material":0,"transform":{"position":[0,0,0],"rotation":[0,0,0],"scale":[1,1,1]},
                "shape":{"type":"box","dimensions":[1,1,1]}}],
    "materials":[{"color":[1,0.5,0,1],"roughness":0.5,"metallic":0}],
    "camera":{"position":[0,-10,5],"target":[0,0,0],"focal_length_mm":50},
    "lights":[{"type":"point","position":[4,4,4],"target":[0,0,0],"energy":1000,"size":1}],
    "render":{"width":640,"height":480,"samples":16}}})");
}

// Uses material 0, so it fits any scene made from the base request, whose only material has that
// index.
Json sphere_object() {
  return Json::parse(R"({"material":0,"transform":{"position":[0,0,0],"rotation":[0,0,0],"scale":[1,1,1]},
                         "shape":{"type":"sphere","radius":1}})");
}

// The tag is put first and the fields follow in the order of Mesh. The tests that search the
// printed text rely on the triangles closing the shape.
Json mesh_shape(Json vertices, Json triangles) {
  return Json::object({{"type", "mesh"}, {"vertices", std::move(vertices)}, {"triangles", std::move(triangles)}});
}

// Folds both results into one string, so a table can hold accepted and refused texts side by side.
std::string outcome(std::string_view text) {
  auto read = read_scene_request(text);
  return read ? "ok" : read.error();
}

// The sentence without the position a refusal of reading ends in.
std::string sentence(std::string_view text) {
  // Cuts at the first " at line ". The checks of the scene as a whole carry no position, so their
  // sentences come back unchanged, as does "ok".
  auto said = outcome(text);
  const auto at = said.find(" at line ");
  return at == std::string::npos ? said : said.substr(0, at);
}

// Each call edits a fresh base request, so no case sees another's change. The reader gets printed
// text rather than the tree, as it would from a caller.
std::string edited(const std::function<void(Json&)>& edit) {
  Json request = base_request();
  edit(request);
  return print_json(request);
}

// Most limits are tried on both sides: the last accepted value beside one just past it, such as a
// lens of 12 and 11.9. Every other part of the request stays valid, so the expected sentence can
// only come from the edit.
TEST(SceneRequest, ChecksEveryValueAndWholeSceneRuleWithItsSentence) {
  struct Case {
    std::string label;
    std::function<void(Json&)> edit;
    std::string expected;
  };
  // Spelled out instead of taken from kNameRule, so a change to the constant's wording shows up
  // here as a failure.
  const std::string name_rule = "Use a name with up to 60 letters, numbers, hyphens or underscores";
  const std::string distinct = "Camera and directed lights need distinct position and target";
  // The closure keeps its own copies of pointer and value, because it runs long after this call
  // has returned. Writing through a JSON pointer replaces a key that exists and appends one that
  // does not, which is how "/scene/fog" plants an unknown key.
  const auto set = [](std::string pointer, Json value) {
    return [pointer, value](Json& r) { r[Json::json_pointer(pointer)] = value; };
  };
  // Several neighbouring cases tell two stages apart. Material 64 is out of the range 0 to 63 and
  // is refused while reading, whereas index 199999 is in range and fails only against its three
  // vertices. The box at 9999.5 has a half width of 0.5 and ends exactly on 10000, which is
  // allowed; at 9999.6 it reaches 10000.1 although its position alone is a valid coordinate. Both
  // 195 and 196 spheres are under the limit of 256 objects, so the second can only fail on the
  // summed geometry.
  const std::vector<Case> cases = {
      {"base", [](Json&) {}, "ok"},
      {"name of 60", set("/name", std::string(60, 'a')), "ok"},
      {"name of 61", set("/name", std::string(61, 'a')), name_rule},
      {"empty name", set("/name", ""), name_rule},
      {"blank name", set("/name", "a b"), name_rule},
      {"dot in name", set("/name", "a.b"), name_rule},
      {"non-ASCII name", set("/name", "caf\xc3\xa9"), name_rule},
      {"null name", set("/name", nullptr), "invalid type: null, expected a string"},
      {"no name key", [](Json& r) { r.erase("name"); }, "missing field `name`"},
      {"version 2", set("/scene/version", 2), "Use an integer from 1 to 1"},
      {"units metres", set("/scene/units", "metres"), "unknown variant `metres`, expected `meters`"},
      {"empty lights", set("/scene/lights", Json::array()), "Provide at least one entry"},
      {"coordinate 10000", set("/scene/camera/position/0", 10000), "ok"},
      {"coordinate 10000.5", set("/scene/camera/position/0", 10000.5), "Invalid Coordinate"},
      {"radius 0.001",
       [](Json& r) { r["scene"]["objects"][0]["shape"] = Json::object({{"type", "sphere"}, {"radius", 0.001}}); },
       "ok"},
      {"radius 0.0009",
       [](Json& r) { r["scene"]["objects"][0]["shape"] = Json::object({{"type", "sphere"}, {"radius", 0.0009}}); },
       "Invalid Size"},
      {"lens 12", set("/scene/camera/focal_length_mm", 12), "ok"},
      {"lens 200", set("/scene/camera/focal_length_mm", 200), "ok"},
      {"lens 11.9", set("/scene/camera/focal_length_mm", 11.9), "Invalid Lens"},
      {"energy 100000", set("/scene/lights/0/energy", 100000), "ok"},
      {"energy 100000.5", set("/scene/lights/0/energy", 100000.5), "Invalid Energy"},
      {"colour 1.01", set("/scene/materials/0/color/1", 1.01), "Invalid Unit"},
      {"rotation 6.3", set("/scene/objects/0/transform/rotation/2", 6.3), "Invalid Angle"},
      {"render at its top", set("/scene/render", Json::object({{"width", 1920}, {"height", 1080}, {"samples", 64}})),
       "ok"},
      {"width 63", set("/scene/render/width", 63), "Use an integer from 64 to 1920"},
      {"samples -1", set("/scene/render/samples", -1), "invalid value: integer `-1`, expected u32"},
      {"width past 32 bits", set("/scene/render/width", 4294967296u), "invalid value: integer `4294967296`, expected u32"},
      {"material 3 of three",
       [](Json& r) {
         Json m = r["scene"]["materials"][0];
         // Three materials make 0 to 2 the valid indices, so 3 is the first that is absent. It
         // still lies within 0 to 63, and so passes reading and is left to the check of the whole
         // scene.
         r["scene"]["materials"] = Json::array({m, m, m});
         r["scene"]["objects"][0]["material"] = 3;
       },
       "Material reference does not exist"},
      {"material 64", set("/scene/objects/0/material", 64), "Use an integer from 0 to 63"},
      {"material 1.0", set("/scene/objects/0/material", 1.0), "invalid type: floating point `1.0`, expected u32"},
      {"box at 9999.5", set("/scene/objects/0/transform/position/0", 9999.5), "ok"},
      {"box at 9999.6", set("/scene/objects/0/transform/position/0", 9999.6),
       "Transformed geometry exceeds the 10000 metre world limit"},
      {"rotated box past the limit",
       [](Json& r) {
         // Unrotated, this box would end at 9999.4 + 0.5 = 9999.9 and pass. Turned by a quarter of
         // pi about z, its half width along x grows to 0.5 * (cos + sin), about 0.707, and a
         // corner reaches about 10000.107. The case fails if rotation is left out of the world
         // limit.
         r["scene"]["objects"][0]["transform"]["position"] = Json::array({9999.4, 0, 0});
         r["scene"]["objects"][0]["transform"]["rotation"] = Json::array({0, 0, 0.7853981633974483});
       },
       "Transformed geometry exceeds the 10000 metre world limit"},
      {"point light on its target", set("/scene/lights/0/target", Json::array({4, 4, 4})), "ok"},
      {"sun light on its target",
       [](Json& r) {
         // The kind has to change too: the case above puts the base's point light on its target
         // and is accepted. [4,4,4] is that light's own position.
         r["scene"]["lights"][0]["type"] = "sun";
         r["scene"]["lights"][0]["target"] = Json::array({4, 4, 4});
       },
       distinct},
      {"camera on its target", set("/scene/camera/target", Json::array({0, -10, 5})), distinct},
      {"light kind lamp", set("/scene/lights/0/type", "lamp"),
       "unknown variant `lamp`, expected one of `point`, `area`, `sun`"},
      {"triangle repeating a vertex",
       set("/scene/objects/0/shape", mesh_shape(Json::parse("[[0,0,0],[1,0,0],[0,1,0]]"), Json::parse("[[0,0,1]]"))),
       "Triangle references invalid vertices"},
      {"triangle past the vertices",
       set("/scene/objects/0/shape", mesh_shape(Json::parse("[[0,0,0],[1,0,0],[0,1,0]]"), Json::parse("[[0,1,3]]"))),
       "Triangle references invalid vertices"},
      {"triangle index 199999 of three vertices",
       set("/scene/objects/0/shape",
           mesh_shape(Json::parse("[[0,0,0],[1,0,0],[0,1,0]]"), Json::parse("[[0,1,199999]]"))),
       "Triangle references invalid vertices"},
      {"triangle index 200000",
       set("/scene/objects/0/shape",
           mesh_shape(Json::parse("[[0,0,0],[1,0,0],[0,1,0]]"), Json::parse("[[0,1,200000]]"))),
       "Use an integer from 0 to 199999"},
      {"collinear triangle",
       set("/scene/objects/0/shape", mesh_shape(Json::parse("[[0,0,0],[1,0,0],[2,0,0]]"), Json::parse("[[0,1,2]]"))),
       "Triangle has zero area"},
      {"mesh triangle",
       set("/scene/objects/0/shape", mesh_shape(Json::parse("[[0,0,0],[1,0,0],[0,1,0]]"), Json::parse("[[0,1,2]]"))),
       "ok"},
      {"195 spheres", [](Json& r) { r["scene"]["objects"] = Json::array(); for (int i = 0; i < 195; ++i) r["scene"]["objects"].push_back(sphere_object()); }, "ok"},
      {"196 spheres", [](Json& r) { r["scene"]["objects"] = Json::array(); for (int i = 0; i < 196; ++i) r["scene"]["objects"].push_back(sphere_object()); },
       "Scene geometry exceeds its aggregate budget"},
      {"colour in a box", set("/scene/objects/0/shape/color", Json::array({1, 1, 1, 1})),
       "unknown field `color`, expected `dimensions`"},
      {"box with a radius", set("/scene/objects/0/shape/radius", 1), "unknown field `radius`, expected `dimensions`"},
      {"shape without type", set("/scene/objects/0/shape", Json::object({{"radius", 1}})), "missing field `type`"},
      {"radius before the tag of a box", set("/scene/objects/0/shape", Json::parse(R"({"radius":0,"type":"box"})")),
       "unknown field `radius`, expected `dimensions`"},
      {"sphere as an array", set("/scene/objects/0/shape", Json::parse(R"(["sphere",1])")), "ok"},
      {"sphere array with radius 0", set("/scene/objects/0/shape", Json::parse(R"(["sphere",0])")), "Invalid Size"},
      {"cylinder array of one value", set("/scene/objects/0/shape", Json::parse(R"(["cylinder",1])")),
       "invalid length 1, expected struct variant Shape::Cylinder with 2 elements"},
      {"box array of two values", set("/scene/objects/0/shape", Json::parse(R"(["box",[1,1,1],2])")),
       "invalid length 3, expected fewer elements in array"},
      {"empty shape array", set("/scene/objects/0/shape", Json::array()),
       "invalid length 0, expected internally tagged enum Shape"},
      {"shape array of a number", set("/scene/objects/0/shape", Json::parse("[3]")),
       "invalid type: integer `3`, expected variant identifier"},
      {"shape cone", set("/scene/objects/0/shape/type", "cone"),
       "unknown variant `cone`, expected one of `box`, `sphere`, `cylinder`, `mesh`"},
      {"cylinder without depth", set("/scene/objects/0/shape", Json::object({{"type", "cylinder"}, {"radius", 1}})),
       "missing field `depth`"},
      {"unknown scene key", set("/scene/fog", true),
       "unknown field `fog`, expected one of `version`, `units`, `objects`, `materials`, `camera`, `lights`, `render`"},
      {"no render", [](Json& r) { r["scene"].erase("render"); }, "missing field `render`"},
      {"coordinate of two", set("/scene/camera/target", Json::array({0, 0})),
       "invalid length 2, expected a tuple of size 3"},
      {"coordinate of four", set("/scene/camera/target", Json::array({0, 0, 0, 0})),
       "invalid length 4, expected fewer elements in array"},
      {"camera as text", set("/scene/camera", "here"), "invalid type: string \"here\", expected struct Camera"},
      {"transform as an array",
       set("/scene/objects/0/transform", Json::parse("[[0,0,0],[0,0,0],[1,1,1]]")), "ok"},
      {"render as an array", set("/scene/render", Json::parse("[1920,1080,64]")), "ok"},
      {"render array of two", set("/scene/render", Json::parse("[64,64]")),
       "invalid length 2, expected struct Render with 3 elements"},
      {"render array of four", set("/scene/render", Json::parse("[64,64,1,1]")),
       "invalid length 4, expected fewer elements in array"},
  };
  // A failed expectation does not stop the loop, so one run reports every wrong case by its label.
  for (const auto& c : cases) EXPECT_EQ(sentence(edited(c.edit)), c.expected) << c.label;
}

// Here the position is part of the expectation, and a text with two faults shows which is told.
TEST(SceneRequest, StructuralRefusalsSayWhereAndTheFirstFaultInTheTextWins) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The column is that of the last character read. A string, a key or null ends at its own last
  // character, so the name "." at columns 9 to 11 gives 11. A number ends only when the next
  // character is seen, so the 5 at column 21 gives 22. A missing field is told at the closing
  // brace. The second and third texts hold the same two faults in opposite order, and the earlier
  // one is reported each time.
  const std::vector<Case> cases = {
      {R"({"name":"a","scene":5})", "invalid type: integer `5`, expected struct SceneData at line 1 column 22"},
      {R"({"scene":5,"name":"."})", "invalid type: integer `5`, expected struct SceneData at line 1 column 11"},
      {R"({"name":".","scene":5})",
       "Use a name with up to 60 letters, numbers, hyphens or underscores at line 1 column 11"},
      {R"({"name":null,"scene":5})", "invalid type: null, expected a string at line 1 column 12"},
      {"{\"name\":\"a\",\n\"name\":\"a\"}", "duplicate field `name` at line 2 column 6"},
      {R"({"name":"a"})", "missing field `scene` at line 1 column 12"},
      {R"({"nom":null})", "unknown field `nom`, expected `name` or `scene` at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;

  // A triangle index past any mesh is refused while reading, before a later
  // fault of the text and before the checks of the whole scene; its shape is
  // checked once read whole, so the refusal points at the shape's end.
  Json request = base_request();
  request["scene"]["objects"][0]["shape"] =
      mesh_shape(Json::parse("[[0,0,0],[1,0,0],[0,1,0]]"), Json::parse("[[0,1,200000],[0,1,2]]"));
  request["scene"]["render"]["width"] = 0;
  const std::string text = print_json(request);
  // The first "]]}" in the text closes the triangles and the shape. The index found counts from 0
  // and columns count from 1, so adding 3 gives the column of the brace itself.
  const auto at = text.find("]]}") + 3;
  EXPECT_EQ(outcome(text), "Use an integer from 0 to 199999 at line 1 column " + std::to_string(at));

  // A shape is read whole before its fields are checked: a syntax fault in
  // it is told before its radius of 0.
  const std::string box = R"("type":"box","dimensions":[1,1,1])";
  // The search must find the box exactly as printed, since replacing at npos throws. The new text
  // leaves a stray string after the radius, where only a comma or a closing brace may stand.
  std::string broken_shape = print_json(base_request());
  broken_shape.replace(broken_shape.find(box), box.size(), R"("type":"sphere","radius":0 "x")");
  // Syntax errors read as the program's own JSON reader says them.
  for (const std::string& bad : {broken_shape, print_json(base_request()) + " x", std::string(R"({"name":"a","scene":{"version":1,)"),
                                std::string(R"({"name" null})")}) {
    // The expected message is taken from parse_json itself, so its wording is not fixed here. The
    // assertion has to come first, because error() may only be read when parsing failed.
    auto parsed = parse_json(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(outcome(bad), parsed.error().message) << bad;
  }
}

// Each limit is crossed by a single entry or byte, and what lies beyond it shows when reading
// stopped.
TEST(SceneRequest, SizeAndListLimitsStopReadingAtOnce) {
  const std::string base = print_json(base_request());
  // Spaces after a JSON document are legal, so the padding brings the text to exactly the byte
  // limit without changing the request.
  std::string full = base + std::string(max_scene_request_bytes - base.size(), ' ');
  EXPECT_EQ(outcome(full), "ok");
  // One byte more is refused before the text is looked at: it is not JSON.
  EXPECT_EQ(outcome(full + "x"), "Scene request exceeds 8 MiB");

  // 256 objects are read; the 257th ends reading, so a broken 258th is never seen.
  Json request = base_request();
  // This must be a copy and not a reference, because the next statement throws away the array it
  // comes from.
  const Json one = request["scene"]["objects"][0];
  request["scene"]["objects"] = Json::array();
  for (int i = 0; i < 256; ++i) request["scene"]["objects"].push_back(one);
  EXPECT_EQ(outcome(print_json(request)), "ok");
  std::string text = print_json(request);
  const std::string marker = R"("materials":)";
  const auto cut = text.find(marker) - 2;  // the objects' closing "],"
  // The insertion goes before the closing bracket, after 256 entries: a whole 257th and then a
  // broken 258th. If the list were read to its end before being counted, a syntax error would be
  // reported instead.
  text.insert(cut, "," + print_json(one) + ",{broken");
  EXPECT_EQ(sentence(text), "At most 256 entries are allowed");
  // The entry past the limit is read first: a syntax fault in it is told as one.
  std::string broken = print_json(request);
  // Only the broken entry is added this time, so it is itself the 257th.
  broken.insert(broken.find(marker) - 2, ",{broken");
  ASSERT_FALSE(parse_json(broken));
  EXPECT_EQ(outcome(broken), parse_json(broken).error().message);

  // The other lists are cut off at their own limits.
  const Json material = base_request()["scene"]["materials"][0];
  const Json light = base_request()["scene"]["lights"][0];
  Json many_materials = base_request();
  many_materials["scene"]["materials"] = Json::array();
  for (int i = 0; i < 65; ++i) many_materials["scene"]["materials"].push_back(material);
  EXPECT_EQ(sentence(print_json(many_materials)), "At most 64 entries are allowed");
  Json many_lights = base_request();
  many_lights["scene"]["lights"] = Json::array();
  for (int i = 0; i < 9; ++i) many_lights["scene"]["lights"].push_back(light);
  EXPECT_EQ(sentence(print_json(many_lights)), "At most 8 entries are allowed");
  Json vertices = Json::array();
  // At 8 bytes per printed entry this is about 1.6 MB, and the triangles below take about 3.2 MB.
  // Both stay under 8 MiB, so it is the entry limit that answers and not the size limit.
  for (int i = 0; i < 200001; ++i) vertices.push_back(Json::array({0, 0, 0}));
  Json big_mesh = base_request();
  big_mesh["scene"]["objects"][0]["shape"] = mesh_shape(vertices, Json::parse("[[0,1,2]]"));
  EXPECT_EQ(sentence(print_json(big_mesh)), "At most 200000 entries are allowed");
  Json triangles = Json::array();
  for (int i = 0; i < 400001; ++i) triangles.push_back(Json::array({0, 1, 2}));
  // The whole shape is replaced, so the oversized vertex list is gone and only the triangles are
  // over their limit.
  big_mesh["scene"]["objects"][0]["shape"] = mesh_shape(Json::parse("[[0,0,0],[1,0,0],[0,1,0]]"), triangles);
  EXPECT_EQ(sentence(print_json(big_mesh)), "At most 400000 entries are allowed");
}

// The last text here has no materials, camera, lights or render, yet the colour is what gets
// reported, because that fault is met while the shape is read.
TEST(SceneRequest, ShapeTagMayStandAnywhereAndTheRequestKeepsItsTotals) {
  const std::string first = R"({"name":"demo","scene":{"version":1,"units":"meters",
    "objects":[{"material":0,"transform":{"position":[0,0,0],"rotation":[0,0,0],"scale":[1,1,1]},
                "shape":{"type":"cylinder","radius":1,"depth":2}}],
    "materials":[{"color":[1,1,1,1],"roughness":0,"metallic":1}],
    "camera":{"position":[0,-10,5],"target":[0,0,0],"focal_length_mm":50},
    "lights":[{"type":"area","position":[4,4,4],"target":[0,0,0],"energy":10,"size":2}],
    "render":{"width":64,"height":64,"samples":1}}})";
  std::string last = first;
  // 38 is the length of the text being searched for; a different count would leave part of the old
  // shape behind or eat into what follows.
  last.replace(last.find(R"("type":"cylinder","radius":1,"depth":2)"), 38, R"("radius":1,"depth":2,"type":"cylinder")");
  auto a = read_scene_request(first);
  auto b = read_scene_request(last);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->scene, b->scene);
  EXPECT_EQ(std::get<Cylinder>(a->scene.objects[0].shape), (Cylinder{1, 2}));
  // With the 32 cylinder segments of the job document, these totals come to 4 vertices and 8
  // triangles a segment. They are counted for a shape that lists no vertices of its own.
  EXPECT_EQ(a->vertices, 128u);
  EXPECT_EQ(a->triangles, 256u);
  // The raw string spans several lines with indentation, so this also shows that the text is kept
  // unnormalised.
  EXPECT_EQ(a->text, first);
  EXPECT_EQ(a->name, "demo");

  // A shape's array form holds its tag and then its fields in order.
  Json mesh = base_request();
  mesh["scene"]["objects"][0]["shape"] = mesh_shape(Json::parse("[[0,0,0],[1,0,0],[0,1,0]]"), Json::parse("[[0,1,2]]"));
  Json listed = mesh;
  // The places follow the field order of Mesh: tag, vertices, triangles.
  listed["scene"]["objects"][0]["shape"] =
      Json::parse(R"(["mesh",[[0,0,0],[1,0,0],[0,1,0]],[[0,1,2]]])");
  auto by_keys = read_scene_request(print_json(mesh));
  auto by_place = read_scene_request(print_json(listed));
  ASSERT_TRUE(by_keys) << by_keys.error();
  ASSERT_TRUE(by_place) << by_place.error();
  EXPECT_EQ(by_place->scene, by_keys->scene);

  // The colour of a box is refused whichever side of the tag it stands.
  EXPECT_EQ(sentence(R"({"name":"demo","scene":{"version":1,"units":"meters","objects":[{"material":0,)"
                     R"("transform":{"position":[0,0,0],"rotation":[0,0,0],"scale":[1,1,1]},)"
                     R"("shape":{"color":[1,1,1,1],"dimensions":[1,1,1],"type":"box"}}]}})"),
            "unknown field `color`, expected `dimensions`");
}

TEST(SceneRequest, JobDocumentHoldsTheSceneAndTheRendererLimits) {
  auto read = read_scene_request(print_json(base_request()));
  ASSERT_TRUE(read) << read.error();
  // Comparing the whole string fixes key order and number form as well as values. The base's 0
  // comes back as 0.0 because coordinates are held as doubles, while width, height and samples
  // stay whole.
  EXPECT_EQ(scene_job_document(read->scene),
            R"({"scene":{"version":1,"units":"meters","objects":[{"material":0,"transform":{"position":[0.0,0.0,0.0],)"
            R"("rotation":[0.0,0.0,0.0],"scale":[1.0,1.0,1.0]},"shape":{"type":"box","dimensions":[1.0,1.0,1.0]}}],)"
            R"("materials":[{"color":[1.0,0.5,0.0,1.0],"roughness":0.5,"metallic":0.0}],)"
            R"("camera":{"position":[0.0,-10.0,5.0],"target":[0.0,0.0,0.0],"focal_length_mm":50.0},)"
            R"("lights":[{"type":"point","position":[4.0,4.0,4.0],"target":[0.0,0.0,0.0],"energy":1000.0,"size":1.0}],)"
            R"("render":{"width":640,"height":480,"samples":16}},)"
            R"("limits":{"vertices":200000,"triangles":400000,"sphere_segments":32,"sphere_rings":16,)"
            R"("cylinder_segments":32,"clip_start":0.01,"clip_end":100000.0,"threads":2,"world_limit":10000.0}})");
  // What is written reads back as the same scene.
  const std::string written = R"({"name":"demo","scene":)" + write_scene(read->scene) + "}";
  // write_scene gives only the scene, so it is wrapped with a name to make a complete request;
  // without one the reader would refuse it for the missing field.
  auto again = read_scene_request(written);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->scene, read->scene);
}

}  // namespace
}  // namespace qiv::ui::scene
