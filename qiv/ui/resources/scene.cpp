// The scene reader walks the text once through the JSON library's SAX
// interface against a fixed table of the format, so a list is cut off at the
// entry after its limit: an oversized request costs no more than its limits.
// Only a shape is held as it was read until its end (the text's size bounds
// it), since its `type` may stand anywhere in it. Only checked values are
// kept, in a JSON tree that is then copied into the records.
#include "qiv/ui/resources/scene.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <span>

#include "qiv/core/json.hpp"
#include "qiv/ui/limits.hpp"
#include "qiv/ui/notify/native_push_relay.hpp"

namespace qiv::ui::scene {
namespace {

// `overflow` stands for the entry after a full list: read as plain JSON, then refused.
enum class Kind : std::uint8_t {
  // An object event is accepted only for record, shape and overflow. An array event is accepted
  // for those and for list and tuple, since a record or shape may also come as an array. The other
  // kinds take scalars.
  record, shape, list, tuple, number, integer, name, units, light_kind, shape_tag, overflow
};

// Declared ahead because Field points at a Node while Node holds a span of Field.
struct Node;
// A field's place in its array matters twice: it is the field's bit in Frame::seen, and its
// position when a record is given as an array. Reordering a table therefore changes what the array
// form means.
struct Field {
  std::string_view key;
  const Node* node;
};

// Nodes point at each other by address, so each must live as long as the program and be defined
// before the node that names it. Both ends of low to high are allowed. `refusal` is used by number
// nodes only; integer nodes build their message from the range.
struct Node {
  Kind kind;
  std::string_view expected;  // what a type error says was expected
  std::span<const Field> fields = {};
  const Node* element = nullptr;
  std::size_t length = 0;  // lists: at most; tuples: exactly
  double low = 0;
  double high = 0;
  std::string_view refusal = {};
};

constexpr double two_pi = 6.283185307179586;
// Serves three rules: the longest vertex list of one mesh, the highest vertex index a triangle may
// name, and the sum over all objects in check_scene.
constexpr std::uint64_t vertex_budget = 200000;
constexpr std::uint64_t triangle_budget = 400000;

const Node coordinate_value{Kind::number, "f64", {}, nullptr, 0, -world_limit, world_limit, "Invalid Coordinate"};
const Node angle_value{Kind::number, "f64", {}, nullptr, 0, -two_pi, two_pi, "Invalid Angle"};
// Also bounds each scale factor, so a scale can be neither zero nor negative: a transform cannot
// flatten or mirror an object.
const Node size_value{Kind::number, "f64", {}, nullptr, 0, 0.001, 1000, "Invalid Size"};
const Node unit_value{Kind::number, "f64", {}, nullptr, 0, 0, 1, "Invalid Unit"};
const Node energy_value{Kind::number, "f64", {}, nullptr, 0, 0.001, 100000, "Invalid Energy"};
const Node lens_value{Kind::number, "f64", {}, nullptr, 0, 12, 200, "Invalid Lens"};

const Node coordinate{Kind::tuple, "a tuple of size 3", {}, &coordinate_value, 3};
const Node angle{Kind::tuple, "a tuple of size 3", {}, &angle_value, 3};
const Node size_triple{Kind::tuple, "a tuple of size 3", {}, &size_value, 3};
const Node color{Kind::tuple, "a tuple of size 4", {}, &unit_value, 4};

// A vertex index can only name one of the most vertices a mesh may have.
const Node index_value{Kind::integer, "u32", {}, nullptr, 0, 0, vertex_budget - 1};
const Node triangle{Kind::tuple, "a tuple of size 3", {}, &index_value, 3};
const Node vertices_list{Kind::list, "a sequence", {}, &coordinate, vertex_budget};
const Node triangles_list{Kind::list, "a sequence", {}, &triangle, triangle_budget};

// Every field any shape variant has; a variant takes the ones it names.
const Field shape_fields[] = {{"dimensions", &size_triple},
                              {"radius", &size_value},
                              {"depth", &size_value},
                              {"vertices", &vertices_list},
                              {"triangles", &triangles_list}};
// Carries no list of names: settle_variant has already judged the tag by the time scalar() meets
// this node.
const Node shape_tag{Kind::shape_tag, "variant identifier"};
const Node shape{Kind::shape, "internally tagged enum Shape", shape_fields};

// `fields` gives both the keys a variant requires and the order of its values after the tag in the
// array form. Each name in it must also stand in shape_fields, where its node and its bit are
// looked up.
struct Variant {
  std::string_view name;
  std::string_view struct_name;
  std::vector<std::string_view> fields;
};
// The order must match the alternatives of the Shape variant type, because shape_json picks the
// name by shape.index().
const Variant variants[] = {{"box", "struct variant Shape::Box", {"dimensions"}},
                            {"sphere", "struct variant Shape::Sphere", {"radius"}},
                            {"cylinder", "struct variant Shape::Cylinder", {"radius", "depth"}},
                            {"mesh", "struct variant Shape::Mesh", {"vertices", "triangles"}}};

const Field transform_fields[] = {{"position", &coordinate}, {"rotation", &angle}, {"scale", &size_triple}};
const Node transform{Kind::record, "struct Transform", transform_fields};
// 63 is the last index a full list of 64 materials can have. Whether the scene really has that
// many is checked later, in check_scene.
const Node material_index{Kind::integer, "u32", {}, nullptr, 0, 0, 63};
const Field object_fields[] = {{"material", &material_index}, {"transform", &transform}, {"shape", &shape}};
const Node object{Kind::record, "struct Object", object_fields};

const Field material_fields[] = {{"color", &color}, {"roughness", &unit_value}, {"metallic", &unit_value}};
const Node material{Kind::record, "struct Material", material_fields};

const Field camera_fields[] = {{"position", &coordinate}, {"target", &coordinate}, {"focal_length_mm", &lens_value}};
const Node camera{Kind::record, "struct Camera", camera_fields};

const Node light_kind{Kind::light_kind, "variant identifier"};
const Field light_fields[] = {{"type", &light_kind},
                              {"position", &coordinate},
                              {"target", &coordinate},
                              {"energy", &energy_value},
                              {"size", &size_value}};
const Node light{Kind::record, "struct Light", light_fields};

const Node width{Kind::integer, "u32", {}, nullptr, 0, 64, 1920};
const Node height{Kind::integer, "u32", {}, nullptr, 0, 64, 1080};
const Node samples{Kind::integer, "u32", {}, nullptr, 0, 1, 64};
const Field render_fields[] = {{"width", &width}, {"height", &height}, {"samples", &samples}};
const Node render{Kind::record, "struct Render", render_fields};

// Only 1 passes, so the number is not kept in SceneData and scene_json writes it as a constant.
const Node version{Kind::integer, "u32", {}, nullptr, 0, 1, 1};
const Node units{Kind::units, "variant identifier"};
const Node objects{Kind::list, "a sequence", {}, &object, 256};
const Node materials{Kind::list, "a sequence", {}, &material, 64};
const Node lights{Kind::list, "a sequence", {}, &light, 8};
const Field scene_fields[] = {{"version", &version}, {"units", &units},   {"objects", &objects},
                              {"materials", &materials}, {"camera", &camera}, {"lights", &lights},
                              {"render", &render}};
const Node scene_data{Kind::record, "struct SceneData", scene_fields};

const Node name_value{Kind::name, "a string"};
const Field request_fields[] = {{"name", &name_value}, {"scene", &scene_data}};
// The root of the table: next() returns it while no container is open.
const Node request{Kind::record, "struct Request", request_fields};

const Node overflow_entry{Kind::overflow, "nothing more"};

// The order must match LightKind: scene_of casts a position in this list to the enum, and
// scene_json indexes the list with the enum.
constexpr std::string_view light_kinds[] = {"point", "area", "sun"};
constexpr std::string_view unit_names[] = {"meters"};

std::string backticked(std::string_view text) { return "`" + std::string(text) + "`"; }

// Words the choices by their number: `dimensions` alone for a box, `radius` or `depth` for a
// cylinder, and "one of" with commas from three up, as for the light kinds. An empty span would
// leave a bare "one of ", so callers pass at least one name.
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return backticked(names[0]);
  if (names.size() == 2) return backticked(names[0]) + " or " + backticked(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += backticked(names[i]);
  }
  return out;
}

// The views point into the static tables' literals, so they outlast the vector.
std::vector<std::string_view> keys_of(std::span<const Field> fields) {
  std::vector<std::string_view> keys;
  for (const auto& f : fields) keys.push_back(f.key);
  return keys;
}

// Hands the parser the text while noting how far it has read, which is where
// a refusal found at a value points.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // A forward iterator must be default constructible; one made so holds null pointers and must not
  // be dereferenced.
  CountingIterator() = default;
  CountingIterator(const char* at, const char* base, std::size_t* reach) : at_(at), base_(base), reach_(reach) {}
  // The offset is written through the pointer that all copies share, so it stays right however the
  // parser copies its iterators. It is one past the character read: after the first character,
  // reach is 1.
  reference operator*() const {
    *reach_ = static_cast<std::size_t>(at_ - base_) + 1;
    return *at_;
  }
  CountingIterator& operator++() {
    ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto before = *this;
    ++at_;
    return before;
  }
  // Compares positions only, which is enough because both ends of the range are made over the same
  // text.
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  const char* base_ = nullptr;
  std::size_t* reach_ = nullptr;
};

// One open container. `value` points into the tree under root_. It stays valid because only the
// innermost container grows: a parent gets its next entry after the child's frame is popped.
struct Frame {
  const Node* node;
  Json* value;
  const Node* pending = nullptr;  // records: the node of the value after the key just read
  std::uint32_t seen = 0;         // records and shapes: a bit per field; shapes: bit 31 is `type`
  std::size_t count = 0;          // lists and tuples: entries begun; array forms: fields begun
  int variant = -1;               // shapes: the variant its tag chose
  bool array_form = false;        // records and shapes given as the array of their values in order
};

// The top bit keeps clear of the bits for shape_fields, which fill from the bottom (0 to 4 now).
constexpr std::uint32_t tag_bit = 1u << 31;

// A shape is held whole before any of it is checked, so that a syntax fault
// in it is told first and its `type` chooses the variant wherever it stands;
// its fields are then read in the order they stood in.
struct Event {
  enum class Step : std::uint8_t { start_object, end_object, start_array, end_array, key, value };
  Step step;
  Json value = {};  // a key's text or a scalar
};

// Each handler asks in the same order: is a shape being held, is an overflowing entry being passed
// over, and only then what the table wants next. Returning false stops the parser, so the first
// refusal is the one reported. Both the text and the counter behind `reach` must outlive the
// reader.
class Reader {
 public:
  Reader(std::string_view text, const std::size_t* reach) : text_(text), reach_(reach) {}

  // -- nlohmann SAX interface --
  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool b) { return scalar(Json(b)); }
  bool number_integer(std::int64_t n) { return scalar(Json(n)); }
  bool number_unsigned(std::uint64_t n) { return scalar(Json(n)); }
  bool number_float(double d, const std::string&) { return scalar(Json(d)); }
  bool string(std::string& s) { return scalar(Json(std::move(s))); }
  // Required by the SAX interface; JSON text has no binary values.
  bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) {
    if (held_depth_) return hold(Event::Step::start_object);
    if (skip_value()) return true;
    const Node* n = next();
    if (!n) return false;
    if (n->kind == Kind::overflow) return skip_overflow();
    if (n->kind == Kind::shape) return begin_shape(Event::Step::start_object);
    if (n->kind != Kind::record) return fail_type(Json::object(), *n);
    // place() runs before the push, while the top of the stack is still the parent that the new
    // object goes into.
    stack_.push_back(Frame{n, place(Json::object())});
    return true;
  }
  bool key(std::string& k) {
    if (held_depth_) return hold(Event::Step::key, Json(k));
    if (skip_depth_) return true;
    Frame& top = stack_.back();
    if (top.node->kind == Kind::shape) return shape_key(top, k);
    const auto fields = top.node->fields;
    // An unknown key is refused before the duplicate test, since only a known field has a bit.
    const auto it = std::ranges::find(fields, std::string_view(k), &Field::key);
    if (it == fields.end()) return fail("unknown field " + backticked(k) + ", expected " + one_of(keys_of(fields)));
    const auto bit = 1u << (it - fields.begin());
    if (top.seen & bit) return fail("duplicate field " + backticked(k));
    top.seen |= bit;
    top.pending = it->node;
    // One key for the whole reader is enough: place() uses it as soon as the value begins, before
    // any nested key can replace it.
    key_ = k;
    return true;
  }
  // Fields may come in any order, and the first missing one is named in table order. A render with
  // only width and samples has seen = 0b101, so bit 1 is clear and `height` is reported.
  bool end_object() {
    if (held_depth_) return hold(Event::Step::end_object);
    if (skip_depth_) return end_skipped();
    Frame& top = stack_.back();
    if (top.node->kind == Kind::shape) {
      // The variant is set by now, because read_shape settles it before replaying any event.
      for (const auto field : variants[top.variant].fields)
        if (!(top.seen & shape_bit(field))) return fail("missing field " + backticked(field));
    } else {
      for (std::size_t i = 0; i < top.node->fields.size(); ++i)
        if (!(top.seen & (1u << i))) return fail("missing field " + backticked(top.node->fields[i].key));
    }
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (held_depth_) return hold(Event::Step::start_array);
    if (skip_value()) return true;
    const Node* n = next();
    if (!n) return false;
    if (n->kind == Kind::overflow) return skip_overflow();
    if (n->kind == Kind::shape) return begin_shape(Event::Step::start_array);
    if (n->kind == Kind::record) {
      // A record given as an array is still stored as an object, so scene_of sees one form. The
      // render [640, 480, 16] becomes width 640, height 480 and samples 16, with next() supplying
      // the keys.
      stack_.push_back(Frame{n, place(Json::object())});
      stack_.back().array_form = true;
      return true;
    }
    if (n->kind != Kind::list && n->kind != Kind::tuple) return fail_type(Json::array(), *n);
    stack_.push_back(Frame{n, place(Json::array())});
    return true;
  }
  // Only arrays that are too short are refused here; a value too many is caught in next() as it
  // begins.
  bool end_array() {
    if (held_depth_) return hold(Event::Step::end_array);
    if (skip_depth_) return end_skipped();
    const Frame& top = stack_.back();
    if (top.node->kind == Kind::shape) {
      const auto& variant = variants[top.variant];
      const auto wanted = variant.fields.size();
      // count leaves out the tag. For ["cylinder", 1] it is 1 against a wanted 2, so the message
      // says length 1.
      if (top.count < wanted)
        return fail("invalid length " + std::to_string(top.count) + ", expected " + std::string(variant.struct_name) +
                    " with " + std::to_string(wanted) + (wanted == 1 ? " element" : " elements"));
    }
    if (top.node->kind == Kind::record && top.count < top.node->fields.size())
      return fail("invalid length " + std::to_string(top.count) + ", expected " + std::string(top.node->expected) +
                  " with " + std::to_string(top.node->fields.size()) + " elements");
    // Holds for all lists in the table: objects, materials, lights, vertices and triangles each
    // need an entry.
    if (top.node->kind == Kind::list && top.count == 0) return fail("Provide at least one entry");
    if (top.node->kind == Kind::tuple && top.count < top.node->length)
      return fail("invalid length " + std::to_string(top.count) + ", expected " + std::string(top.node->expected));
    stack_.pop_back();
    return true;
  }
  // Called by the parser for text that is not JSON. The flag lets read_scene_request tell such
  // faults from refusals made by fail(). The message is copied because the exception is only lent
  // for the call.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    syntax_error_ = true;
    library_message_ = e.what();
    return false;
  }

  // -- results --
  bool syntax_error() const { return syntax_error_; }
  const std::string& library_message() const { return library_message_; }
  std::string& error() { return error_; }
  Json& root() { return root_; }

 private:
  // The key must be one of shape_fields. `depth` stands third, so its bit is 1 << 2 = 4.
  static std::uint32_t shape_bit(std::string_view key) {
    const auto it = std::ranges::find(shape_fields, key, &Field::key);
    return 1u << (it - std::begin(shape_fields));
  }

  // Reached only while a held shape is replayed, so the variant is known and the allowed keys are
  // its own.
  bool shape_key(Frame& top, const std::string& k) {
    if (k == "type") {
      if (top.seen & tag_bit) return fail("duplicate field `type`");
      top.seen |= tag_bit;
      // The tag goes through next() and scalar() like any other value, which is how it is stored
      // under `type`.
      top.pending = &shape_tag;
      key_ = k;
      return true;
    }
    const auto it = std::ranges::find(shape_fields, std::string_view(k), &Field::key);
    // A field that belongs to another variant counts as unknown: `radius` in a box is refused with
    // `dimensions` as the one expected.
    const auto& wanted = variants[top.variant].fields;
    if (it == std::end(shape_fields) || std::ranges::find(wanted, std::string_view(k)) == wanted.end())
      return fail("unknown field " + backticked(k) + ", expected " + one_of(wanted));
    const auto bit = shape_bit(k);
    if (top.seen & bit) return fail("duplicate field " + backticked(k));
    top.seen |= bit;
    top.pending = it->node;
    key_ = k;
    return true;
  }

  // Turns the tag into an index into `variants`. A tag that is not a string is a type error, and a
  // string that names no variant is answered with the list of names.
  bool settle_variant(Frame& top, const Json& tag) {
    if (!tag.is_string()) return fail_type(tag, shape_tag);
    const auto& name = tag.get_ref<const std::string&>();
    const auto it = std::ranges::find(variants, std::string_view(name), &Variant::name);
    if (it == std::end(variants)) {
      std::vector<std::string_view> names;
      for (const auto& v : variants) names.push_back(v.name);
      return fail("unknown variant " + backticked(name) + ", expected " + one_of(names));
    }
    top.variant = static_cast<int>(it - std::begin(variants));
    return true;
  }

  // next() has already counted this shape in its parent and set the key, but nothing is placed
  // yet. That waits for read_shape, so the key is kept beside the events.
  bool begin_shape(Event::Step step) {
    shape_key_ = key_;
    held_.clear();
    return hold(step);
  }
  // Depth counts the open containers, the shape itself included. For
  // {"type":"box","dimensions":[1,2,3]} it goes 1, 2, 1, 0, and at 0 the shape is complete and is
  // read. By then the text has been read to the shape's closing bracket, so refusals inside a
  // shape point there.
  bool hold(Event::Step step, Json value = {}) {
    held_.push_back({step, std::move(value)});
    if (step == Event::Step::start_object || step == Event::Step::start_array) ++held_depth_;
    if (step == Event::Step::end_object || step == Event::Step::end_array) --held_depth_;
    return held_depth_ > 0 || read_shape();
  }

  // The held shape: the value of its first `type` key, or the first value of
  // its array form, chooses the variant; then the rest is read as it stood.
  bool read_shape() {
    // The events move to a local before the replay. held_depth_ is already 0, so the handlers
    // called again below check the events instead of holding them once more.
    const std::vector<Event> held = std::move(held_);
    held_.clear();
    const bool as_object = held.front().step == Event::Step::start_object;
    key_ = shape_key_;
    // The frame is pushed directly, not through next(), which would count the shape a second time
    // in its parent.
    stack_.push_back(Frame{&shape, place(Json::object())});
    // Index 0 is the opening event, so 0 can mean that no tag was found.
    std::size_t tag = 0;
    if (as_object) {
      std::size_t depth = 0;
      for (std::size_t i = 1; i + 1 < held.size() && tag == 0; ++i) {
        const auto step = held[i].step;
        // Only keys at depth 0 are the shape's own; a `type` inside a nested object does not
        // choose the variant. The event after a key is the start of its value. In {"type":"box"}
        // the key is event 1 and the tag event 2.
        if (depth == 0 && step == Event::Step::key && held[i].value == "type") tag = i + 1;
        if (step == Event::Step::start_object || step == Event::Step::start_array) ++depth;
        if (step == Event::Step::end_object || step == Event::Step::end_array) --depth;
      }
      if (tag == 0) return fail("missing field `type`");
    } else {
      // Two events are just the opening and closing ones: an empty array.
      if (held.size() == 2) return fail("invalid length 0, expected " + std::string(shape.expected));
      tag = 1;
    }
    if (held[tag].step != Event::Step::value)
      return fail_type(held[tag].step == Event::Step::start_object ? Json::object() : Json::array(), shape_tag);
    // Must come before the replay, which looks up variants[top.variant] for each key and at the
    // end.
    if (!settle_variant(stack_.back(), held[tag].value)) return false;
    // An array has no `type` key to replay, so its tag is stored here and the replay starts after
    // it, at event 2. In the object form the tag is replayed in its place with the other fields.
    if (!as_object) {
      stack_.back().array_form = true;
      key_ = "type";
      place(held[tag].value);
    }
    // The closing event is replayed too: end_object or end_array then checks for missing fields
    // and pops the frame pushed above.
    for (std::size_t i = as_object ? 1 : 2; i < held.size(); ++i)
      if (!replay(held[i])) return false;
    return true;
  }
  bool replay(const Event& event) {
    switch (event.step) {
      case Event::Step::start_object:
        return start_object(0);
      case Event::Step::end_object:
        return end_object();
      case Event::Step::start_array:
        return start_array(0);
      case Event::Step::end_array:
        return end_array();
      case Event::Step::key: {
        // key() takes a reference it may write to, and the held events are const, so it gets a
        // copy.
        std::string k = event.value.get<std::string>();
        return key(k);
      }
      case Event::Step::value:
        return scalar(event.value);
    }
    return false;
  }

  // The entry after a full list is read to its end, so a syntax fault in it
  // is reported as one, and only then refused.
  bool skip_overflow() {
    // 1 stands for the refused entry itself. No frame is pushed for it, so the full list stays on
    // top of the stack.
    skip_depth_ = 1;
    return true;
  }
  // Reaching 0 ends in a refusal, so ordinary reading does not resume after a skip. For a ninth
  // light, its opening brace sets 1, its position array raises it to 2 and back to 1, and its
  // closing brace gives 0 and the message.
  bool end_skipped() { return --skip_depth_ > 0 || fail_overflow(); }
  bool fail_overflow() {
    return fail("At most " + std::to_string(stack_.back().node->length) + " entries are allowed");
  }

  // True when the value begun is inside the entry passed over.
  bool skip_value() {
    if (skip_depth_ == 0) return false;
    ++skip_depth_;
    return true;
  }

  // The node the next value must match; counts it against its list's limit.
  const Node* next() {
    if (stack_.empty()) return &request;
    Frame& top = stack_.back();
    switch (top.node->kind) {
      case Kind::record:
        if (top.array_form) {
          // A fourth value in a render's array finds count at 3 of 3 and is refused as length 4.
          if (top.count == top.node->fields.size()) {
            fail("invalid length " + std::to_string(top.count + 1) + ", expected fewer elements in array");
            return nullptr;
          }
          key_ = top.node->fields[top.count].key;
          return top.node->fields[top.count++].node;
        }
        return top.pending;
      case Kind::shape:
        if (top.array_form) {
          const auto& wanted = variants[top.variant].fields;
          if (top.count == wanted.size()) {
            // The 2 covers the tag, which count leaves out, and the value now beginning:
            // ["sphere", 1, 2] is reported as length 3.
            fail("invalid length " + std::to_string(top.count + 2) + ", expected fewer elements in array");
            return nullptr;
          }
          key_ = wanted[top.count++];
          return std::ranges::find(shape_fields, std::string_view(key_), &Field::key)->node;
        }
        return top.pending;
      case Kind::list:
        // The count stays at the limit, and the caller decides how to pass over the extra entry: a
        // container is skipped to its end, a scalar is refused at once.
        if (top.count == top.node->length) return &overflow_entry;
        ++top.count;
        return top.node->element;
      case Kind::tuple:
        if (top.count == top.node->length) {
          fail("invalid length " + std::to_string(top.count + 1) + ", expected fewer elements in array");
          return nullptr;
        }
        ++top.count;
        return top.node->element;
      // Only records, shapes, lists and tuples get a frame, so no other kind can be on top.
      default:
        return nullptr;
    }
  }

  // Stores the value in the innermost open container, at the end of an array or under key_ in an
  // object. The pointer returned becomes a Frame's `value` when the new entry is itself a
  // container.
  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& container = *stack_.back().value;
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    return &(container[key_] = std::move(value));
  }

  bool scalar(Json value) {
    if (held_depth_) return hold(Event::Step::value, std::move(value));
    if (skip_depth_) return true;
    const Node* n = next();
    if (!n) return false;
    switch (n->kind) {
      case Kind::overflow:
        return fail_overflow();
      case Kind::number: {
        // Whole numbers pass as well: 1 is a good coordinate. It stays an integer in the tree and
        // becomes a double in scene_of.
        if (!value.is_number()) return fail_type(value, *n);
        const double d = value.get<double>();
        // The finite test is needed beside the range, because NaN would slip through both
        // comparisons.
        if (!std::isfinite(d) || d < n->low || d > n->high) return fail(std::string(n->refusal));
        break;
      }
      case Kind::integer: {
        // Goes by how the number is written: 64.0 is parsed as a float and refused here, though
        // its value is whole.
        if (!value.is_number_integer()) return fail_type(value, *n);
        // What does not fit an unsigned 32-bit field is a fault of its type,
        // found before the field's own range.
        const bool negative = !value.is_number_unsigned() && value.get<std::int64_t>() < 0;
        // For a width, -1 and 4294967296 are both refused as not being a u32, while 2000 gets past
        // this and fails the range of 64 to 1920 below.
        const bool wide = value.is_number_unsigned() &&
                          value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max();
        if (negative || wide)
          return fail("invalid value: " + describe_json(value) + ", expected " + std::string(n->expected));
        const auto given = value.is_number_unsigned() ? value.get<std::uint64_t>()
                                                       : static_cast<std::uint64_t>(value.get<std::int64_t>());
        // The bounds are doubles, but `given` fits 32 bits by now, so the comparison is exact.
        if (given < n->low || given > n->high)
          return fail("Use an integer from " + std::to_string(static_cast<std::uint64_t>(n->low)) + " to " +
                      std::to_string(static_cast<std::uint64_t>(n->high)));
        break;
      }
      case Kind::name:
        if (!value.is_string()) return fail_type(value, *n);
        if (!name_valid(value.get_ref<const std::string&>())) return fail(std::string(kNameRule));
        break;
      case Kind::units:
      case Kind::light_kind: {
        if (!value.is_string()) return fail_type(value, *n);
        // The two arrays differ in length and so in type; the casts give both branches the same
        // span type.
        const std::span<const std::string_view> names =
            n->kind == Kind::units ? std::span<const std::string_view>(unit_names)
                                    : std::span<const std::string_view>(light_kinds);
        const auto& given = value.get_ref<const std::string&>();
        if (std::ranges::find(names, std::string_view(given)) == names.end())
          return fail("unknown variant " + backticked(given) + ", expected " + one_of(names));
        break;
      }
      case Kind::shape_tag:
        break;  // it chose the variant before any field was read
      // A scalar where a record, shape, list or tuple was wanted.
      default:
        return fail_type(value, *n);
    }
    place(std::move(value));
    return true;
  }

  bool fail_type(const Json& found, const Node& wanted) {
    return fail("invalid type: " + describe_json(found) + ", expected " + std::string(wanted.expected));
  }

  // Every refusal of reading says where the reader had got to.
  bool fail(std::string message) {
    const std::size_t pos = std::min(*reach_, text_.size());
    const std::string_view before = text_.substr(0, pos);
    const std::size_t newline = before.rfind('\n');
    const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
    const auto line = 1 + std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
    error_ = std::move(message) + " at line " + std::to_string(line) + " column " + std::to_string(pos - line_start);
    return false;
  }

  std::string_view text_;
  const std::size_t* reach_;
  // Open containers, outermost first; empty before the request begins and after it ends.
  std::vector<Frame> stack_;
  Json root_;
  std::string key_;
  std::size_t skip_depth_ = 0;  // the entry after a full list, read and passed over
  std::vector<Event> held_;  // the shape being read, until its end
  // 0 when no shape is being held, which includes the time a shape is replayed.
  std::size_t held_depth_ = 0;
  std::string shape_key_;  // the key the shape stands under
  bool syntax_error_ = false;
  std::string library_message_;
  std::string error_;
};

Vec3 vec3(const Json& j) { return {j[0].get<double>(), j[1].get<double>(), j[2].get<double>()}; }

// The reader lets through only the names in `variants`, so what is left after three tests is a
// mesh. A new variant needs its own test here.
Shape shape_of(const Json& j) {
  const auto& type = j["type"].get_ref<const std::string&>();
  if (type == "box") return Box{vec3(j["dimensions"])};
  if (type == "sphere") return Sphere{j["radius"].get<double>()};
  if (type == "cylinder") return Cylinder{j["radius"].get<double>(), j["depth"].get<double>()};
  Mesh mesh;
  mesh.vertices.reserve(j["vertices"].size());
  for (const auto& v : j["vertices"]) mesh.vertices.push_back(vec3(v));
  mesh.triangles.reserve(j["triangles"].size());
  for (const auto& t : j["triangles"])
    mesh.triangles.push_back({t[0].get<std::uint32_t>(), t[1].get<std::uint32_t>(), t[2].get<std::uint32_t>()});
  return mesh;
}

// Only called on a tree the reader checked, so every key and kind is there.
SceneData scene_of(const Json& j) {
  // version and units are not copied: the table accepts a single value for each, so they carry
  // nothing.
  SceneData s;
  for (const auto& o : j["objects"]) {
    const auto& t = o["transform"];
    s.objects.push_back(Object{o["material"].get<std::uint32_t>(),
                               Transform{vec3(t["position"]), vec3(t["rotation"]), vec3(t["scale"])},
                               shape_of(o["shape"])});
  }
  for (const auto& m : j["materials"]) {
    const auto& c = m["color"];
    s.materials.push_back(Material{{c[0].get<double>(), c[1].get<double>(), c[2].get<double>(), c[3].get<double>()},
                                   m["roughness"].get<double>(),
                                   m["metallic"].get<double>()});
  }
  const auto& c = j["camera"];
  s.camera = Camera{vec3(c["position"]), vec3(c["target"]), c["focal_length_mm"].get<double>()};
  for (const auto& l : j["lights"]) {
    // The reader has checked the name, so the search succeeds and the position is a valid
    // LightKind.
    const auto kind = std::ranges::find(light_kinds, std::string_view(l["type"].get_ref<const std::string&>()));
    s.lights.push_back(Light{static_cast<LightKind>(kind - std::begin(light_kinds)), vec3(l["position"]),
                             vec3(l["target"]), l["energy"].get<double>(), l["size"].get<double>()});
  }
  const auto& r = j["render"];
  s.render = Render{r["width"].get<std::uint32_t>(), r["height"].get<std::uint32_t>(), r["samples"].get<std::uint32_t>()};
  return s;
}

double distance(const Vec3& a, const Vec3& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// position + Rz(rz)·Ry(ry)·Rx(rx)·(scale ⊙ p)
Vec3 place_point(const Transform& t, const Vec3& p) {
  // Scale comes first, then the turns about x, y and z, then the shift. Each turn computes both
  // new values from the old pair before storing them. With scale 1, a z turn of a quarter circle
  // and position (1, 0, 0), the point (1, 0, 0) lands at about (1, 1, 0).
  double x = t.scale[0] * p[0], y = t.scale[1] * p[1], z = t.scale[2] * p[2];
  const double cx = std::cos(t.rotation[0]), sx = std::sin(t.rotation[0]);
  const double y1 = cx * y - sx * z, z1 = sx * y + cx * z;
  y = y1;
  z = z1;
  const double cy = std::cos(t.rotation[1]), sy = std::sin(t.rotation[1]);
  const double x2 = cy * x + sy * z, z2 = -sy * x + cy * z;
  x = x2;
  z = z2;
  const double cz = std::cos(t.rotation[2]), sz = std::sin(t.rotation[2]);
  const double x3 = cz * x - sz * y, y3 = sz * x + cz * y;
  return {t.position[0] + x3, t.position[1] + y3, t.position[2] + z};
}

// The limit itself is still inside. One bad coordinate is enough to refuse the point.
bool within_world(const Vec3& p) {
  return std::ranges::all_of(p, [](double c) { return std::isfinite(c) && std::abs(c) <= world_limit; });
}

// Points that stand for the whole shape in the world limit check. A box, sphere or cylinder gives
// the eight corners of its bounding box: if these stay inside after the transform, so does all
// between them. A turned sphere near the limit can thus be refused for a corner its surface does
// not reach.
std::vector<Vec3> local_points(const Shape& shape) {
  Vec3 half{};
  if (const auto* box = std::get_if<Box>(&shape)) {
    half = {box->dimensions[0] / 2, box->dimensions[1] / 2, box->dimensions[2] / 2};
  } else if (const auto* sphere = std::get_if<Sphere>(&shape)) {
    half = {sphere->radius, sphere->radius, sphere->radius};
  } else if (const auto* cylinder = std::get_if<Cylinder>(&shape)) {
    half = {cylinder->radius, cylinder->radius, cylinder->depth / 2};
  } else {
    // Order is kept, because check_scene uses triangle indices on the placed copies of these
    // points.
    return std::get<Mesh>(shape).vertices;
  }
  std::vector<Vec3> corners;
  for (const double sx : {-1.0, 1.0})
    for (const double sy : {-1.0, 1.0})
      for (const double sz : {-1.0, 1.0}) corners.push_back({sx * half[0], sy * half[1], sz * half[2]});
  return corners;
}

// What an object costs against the budgets. Primitives have a fixed cost whatever their size; a
// mesh costs what it lists.
std::pair<std::uint64_t, std::uint64_t> counts_of(const Shape& shape) {
  if (std::holds_alternative<Box>(shape)) return {8, 12};
  if (std::holds_alternative<Sphere>(shape)) return {1024, 2048};
  if (std::holds_alternative<Cylinder>(shape)) return {128, 256};
  const auto& mesh = std::get<Mesh>(shape);
  return {mesh.vertices.size(), mesh.triangles.size()};
}

// Checks what the table cannot, since it depends on several values together: references,
// distances, placed geometry and totals. It also adds each object's cost to r.vertices and
// r.triangles, so it must run once per request, and the totals are partial if it fails.
std::expected<void, std::string> check_scene(SceneRequest& r) {
  constexpr std::string_view distinct = "Camera and directed lights need distinct position and target";
  const auto& s = r.scene;
  if (distance(s.camera.position, s.camera.target) < 1e-6) return std::unexpected(std::string(distinct));
  // A point light shines without a direction, so its target may equal its position.
  for (const auto& l : s.lights)
    if (l.type != LightKind::point && distance(l.position, l.target) < 1e-6)
      return std::unexpected(std::string(distinct));
  for (const auto& o : s.objects) {
    // With two materials, 0 and 1 are good and 2 is refused, though the table allows up to 63.
    if (o.material >= s.materials.size()) return std::unexpected("Material reference does not exist");
    std::vector<Vec3> placed;
    for (const auto& p : local_points(o.shape)) {
      placed.push_back(place_point(o.transform, p));
      if (!within_world(placed.back()))
        return std::unexpected(fmt::format("Transformed geometry exceeds the {} metre world limit", world_limit));
    }
    if (const auto* mesh = std::get_if<Mesh>(&o.shape)) {
      for (const auto& t : mesh->triangles) {
        const auto n = mesh->vertices.size();
        // Must come before `placed` is indexed: the table bounds an index by the largest mesh
        // allowed, not by this one's vertex count.
        if (t[0] >= n || t[1] >= n || t[2] >= n || t[0] == t[1] || t[1] == t[2] || t[0] == t[2])
          return std::unexpected("Triangle references invalid vertices");
        const Vec3 &a = placed[t[0]], &b = placed[t[1]], &c = placed[t[2]];
        const Vec3 u{b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        // The cross product of two edges is zero when the corners lie on one line, as for (0,0,0),
        // (1,0,0), (2,0,0). It is taken after the transform and compared with exact zero, so very
        // thin triangles still pass.
        const Vec3 cross{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        if (cross[0] == 0 && cross[1] == 0 && cross[2] == 0) return std::unexpected("Triangle has zero area");
      }
    }
    const auto [vertices, triangles] = counts_of(o.shape);
    // Tested by subtraction before the sum is made, because an unsigned sum would wrap to a small
    // number and pass the budget.
    if (r.vertices > std::numeric_limits<std::uint64_t>::max() - vertices)
      return std::unexpected("Scene vertex budget overflow");
    if (r.triangles > std::numeric_limits<std::uint64_t>::max() - triangles)
      return std::unexpected("Scene triangle budget overflow");
    r.vertices += vertices;
    r.triangles += triangles;
    // Tested after each object, so the loop stops at the first one over. 195 spheres make 199680
    // vertices and fit; the 196th brings 200704 and is refused, although the table allows 256
    // objects.
    if (r.vertices > vertex_budget || r.triangles > triangle_budget)
      return std::unexpected("Scene geometry exceeds its aggregate budget");
  }
  return {};
}

Json vec_json(std::span<const double> v) {
  Json out = Json::array();
  for (const double d : v) out.push_back(d);
  return out;
}

// Writes the object form with the keys that shape_fields and `variants` name, so the result can be
// read back by the reader.
Json shape_json(const Shape& shape) {
  Json out = Json::object();
  out["type"] = variants[shape.index()].name;
  if (const auto* box = std::get_if<Box>(&shape)) {
    out["dimensions"] = vec_json(box->dimensions);
  } else if (const auto* sphere = std::get_if<Sphere>(&shape)) {
    out["radius"] = sphere->radius;
  } else if (const auto* cylinder = std::get_if<Cylinder>(&shape)) {
    out["radius"] = cylinder->radius;
    out["depth"] = cylinder->depth;
  } else {
    const auto& mesh = std::get<Mesh>(shape);
    // Each reference is done with before `out` gets its next key, so nothing here depends on how
    // Json stores its entries.
    Json& vertices = out["vertices"] = Json::array();
    for (const auto& v : mesh.vertices) vertices.push_back(vec_json(v));
    Json& triangles = out["triangles"] = Json::array();
    for (const auto& t : mesh.triangles) triangles.push_back(Json::array({t[0], t[1], t[2]}));
  }
  return out;
}

// The reverse of scene_of. Keys must match the tables above, or a written scene would no longer be
// accepted as the `scene` of a request.
Json scene_json(const SceneData& s) {
  Json out = Json::object();
  out["version"] = 1u;
  out["units"] = unit_names[0];
  Json& objects = out["objects"] = Json::array();
  for (const auto& o : s.objects) {
    Json entry = Json::object();
    entry["material"] = o.material;
    entry["transform"] = Json::object({{"position", vec_json(o.transform.position)},
                                       {"rotation", vec_json(o.transform.rotation)},
                                       {"scale", vec_json(o.transform.scale)}});
    entry["shape"] = shape_json(o.shape);
    objects.push_back(std::move(entry));
  }
  Json& materials = out["materials"] = Json::array();
  for (const auto& m : s.materials)
    materials.push_back(
        Json::object({{"color", vec_json(m.color)}, {"roughness", m.roughness}, {"metallic", m.metallic}}));
  out["camera"] = Json::object({{"position", vec_json(s.camera.position)},
                                {"target", vec_json(s.camera.target)},
                                {"focal_length_mm", s.camera.focal_length_mm}});
  Json& lights = out["lights"] = Json::array();
  for (const auto& l : s.lights)
    lights.push_back(Json::object({{"type", light_kinds[static_cast<std::size_t>(l.type)]},
                                   {"position", vec_json(l.position)},
                                   {"target", vec_json(l.target)},
                                   {"energy", l.energy},
                                   {"size", l.size}}));
  out["render"] = Json::object({{"width", s.render.width}, {"height", s.render.height}, {"samples", s.render.samples}});
  return out;
}

}  // namespace

// The limit is in bytes. The reader applies the same test to the request's name.
bool name_valid(std::string_view name) { return name.size() <= 60 && ascii_word(name); }

// Runs in three steps, each relying on the one before: the reader checks form and ranges, scene_of
// copies the checked tree into records, and check_scene judges the whole. The error is a message
// ready to show.
std::expected<SceneRequest, std::string> read_scene_request(std::string_view text) {
  // Tested before any parsing, so this size bounds what a held shape can take up. The shift by 20
  // turns bytes into MiB.
  if (text.size() > max_scene_request_bytes) return std::unexpected(fmt::format("Scene request exceeds {} MiB", max_scene_request_bytes >> 20));
  // Written by the iterators and read by the reader when it refuses something, so it must outlive
  // both.
  std::size_t reach = 0;
  Reader reader(text, &reach);
  const CountingIterator first(text.data(), text.data(), &reach);
  const CountingIterator last(text.data() + text.size(), text.data(), &reach);
  if (!Json::sax_parse(first, last, &reader)) {
    // A refusal by the reader carries its own message and place.
    if (!reader.syntax_error()) return std::unexpected(std::move(reader.error()));
    // Syntax errors read as everywhere else in the program.
    auto parsed = parse_json(text);
    // The text is parsed a second time only for its message. Should that parse succeed, the
    // message the library gave the first time is used instead.
    if (!parsed) return std::unexpected(std::move(parsed.error().message));
    return std::unexpected(reader.library_message());
  }
  SceneRequest r;
  Json& root = reader.root();
  r.name = root["name"].get<std::string>();
  r.scene = scene_of(root["scene"]);
  if (auto checked = check_scene(r); !checked) return std::unexpected(std::move(checked.error()));
  // Keeps the request as it was sent, not a rewritten form of it.
  r.text = std::string(text);
  return r;
}

std::string write_scene(const SceneData& scene) { return print_json(scene_json(scene)); }

// Puts the scene and the limits it is held to in one document. The budgets and the world limit are
// the constants check_scene uses, so changing one there changes it here too.
std::string scene_job_document(const SceneData& scene) {
  Json limits = Json::object({{"vertices", vertex_budget},
                              {"triangles", triangle_budget},
                              {"sphere_segments", 32u},
                              {"sphere_rings", 16u},
                              {"cylinder_segments", 32u},
                              {"clip_start", 0.01},
                              {"clip_end", 100000.0},
                              {"threads", 2u},
                              {"world_limit", world_limit}});
  Json job = Json::object();
  job["scene"] = scene_json(scene);
  job["limits"] = std::move(limits);
  return print_json(job);
}

}  // namespace qiv::ui::scene
