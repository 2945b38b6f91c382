// Scene requests: an agent's description of a 3D scene for the renderer,
// read and checked in one pass, and the job document the renderer is given.
//
//   auto request = read_scene_request(text);   // or the one refusal sentence
//   std::string job = scene_job_document(request->scene);
//
// Units are metres and radians. Every record refuses keys it does not know;
// every refusal of reading (a value out of its range, a missing, unknown or
// repeated key, a wrong type or length, an unknown variant) ends in
// " at line L column C", and the first fault in the text decides it. Syntax
// errors and the checks of the scene as a whole are sentences of their own.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qiv/ui/limits.hpp"

namespace qiv::ui::scene {

// A scene's, a material's or a game's name: 1 to 60 ASCII letters, digits,
// "-" and "_"; the sentence is the one refusal for any other.
inline constexpr std::string_view kNameRule = "Use a name with up to 60 letters, numbers, hyphens or underscores";
bool name_valid(std::string_view name);

using Vec3 = std::array<double, 3>;

struct Transform {
  Vec3 position{};
  Vec3 rotation{};  // Euler angles about x, y and z
  Vec3 scale{};
  friend bool operator==(const Transform&, const Transform&) = default;
};

struct Box {
  Vec3 dimensions{};
  friend bool operator==(const Box&, const Box&) = default;
};
struct Sphere {
  double radius = 0;
  friend bool operator==(const Sphere&, const Sphere&) = default;
};
struct Cylinder {
  double radius = 0;
  double depth = 0;  // full length along z
  friend bool operator==(const Cylinder&, const Cylinder&) = default;
};
struct Mesh {
  std::vector<Vec3> vertices;
  std::vector<std::array<std::uint32_t, 3>> triangles;
  friend bool operator==(const Mesh&, const Mesh&) = default;
};
using Shape = std::variant<Box, Sphere, Cylinder, Mesh>;

struct Object {
  std::uint32_t material = 0;
  Transform transform;
  Shape shape;
  friend bool operator==(const Object&, const Object&) = default;
};

struct Material {
  std::array<double, 4> color{};
  double roughness = 0;
  double metallic = 0;
  friend bool operator==(const Material&, const Material&) = default;
};

struct Camera {
  Vec3 position{};
  Vec3 target{};
  double focal_length_mm = 0;
  friend bool operator==(const Camera&, const Camera&) = default;
};

enum class LightKind : std::uint8_t { point, area, sun };

struct Light {
  LightKind type = LightKind::point;
  Vec3 position{};
  Vec3 target{};
  double energy = 0;
  double size = 0;
  friend bool operator==(const Light&, const Light&) = default;
};

struct Render {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t samples = 0;
  friend bool operator==(const Render&, const Render&) = default;
};

struct SceneData {
  std::vector<Object> objects;
  std::vector<Material> materials;
  Camera camera;
  std::vector<Light> lights;
  Render render;
  friend bool operator==(const SceneData&, const SceneData&) = default;
};

struct SceneRequest {
  SceneData scene;
  std::string name;
  std::string text;  // the request as given
  std::uint64_t vertices = 0;
  std::uint64_t triangles = 0;
};

// The validated request, or the first refusal as one sentence.
[[nodiscard]] std::expected<SceneRequest, std::string> read_scene_request(std::string_view text);

// The scene as JSON, keys in the record order, a shape's `type` first.
std::string write_scene(const SceneData& scene);

// {"scene": ..., "limits": {...}}: what the renderer is handed.
std::string scene_job_document(const SceneData& scene);

}  // namespace qiv::ui::scene
