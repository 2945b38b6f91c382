// The walking of JSON objects and arrays for record forms, and every error
// text a failed read gives.
#include "qiv/core/record.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <unordered_map>

#include "qiv/core/error.hpp"

namespace qiv::rec::detail {
namespace {

std::string quoted(std::string_view text) {
  std::string out = "`";
  out += text;
  out += '`';
  return out;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  // An empty list would give a bare "one of ", so both callers deal with that case before they
  // call.
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

bool fail_missing(ReadContext& cx, std::string_view key) { return fail(cx, "missing field " + quoted(key)); }

bool fail_duplicate(ReadContext& cx, std::string_view key) { return fail(cx, "duplicate field " + quoted(key)); }

bool fail_unknown_field(ReadContext& cx, std::string_view key, std::span<const std::string_view> expected) {
  if (expected.empty()) return fail(cx, "unknown field " + quoted(key) + ", there are no fields");
  return fail(cx, "unknown field " + quoted(key) + ", expected " + one_of(expected));
}

bool fail_unknown_variant(ReadContext& cx, std::string_view given, std::span<const std::string_view> expected) {
  if (expected.empty()) return fail(cx, "unknown variant " + quoted(given) + ", there are no variants");
  return fail(cx, "unknown variant " + quoted(given) + ", expected " + one_of(expected));
}

bool fail_length(ReadContext& cx, std::size_t length, std::string_view expected) {
  return fail(cx, "invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

std::string elements(std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

// An array with elements past the `taken` ones that its reader took.
bool fail_left_over(ReadContext& cx, std::size_t length, std::size_t taken) {
  // The same surplus is worded in two ways. Three elements for a record of two fields give
  // "invalid length 3, expected 2 elements in sequence" when buffered, and "invalid length 3,
  // expected fewer elements in array" otherwise.
  if (cx.buffered) return fail_length(cx, length, elements(taken) + " in sequence");
  return fail_length(cx, length, "fewer elements in array");
}

bool fail_single_key(ReadContext& cx) { return fail(cx, "invalid value: map, expected map with a single key"); }

// What a record is called in errors: "struct X" or, for a variant of a union,
// "struct variant U::X".
struct Naming {
  std::string_view owner;  // the union, or empty
  std::string_view name;
  std::string text() const {
    if (owner.empty()) return "struct " + std::string(name);
    return "struct variant " + std::string(owner) + "::" + std::string(name);
  }
};

// A flattened field is left out because its key is not one the input may use; field_index skips it
// for the same reason.
std::vector<std::string_view> keys_of(const RecordInfo& info) {
  std::vector<std::string_view> keys;
  for (const auto& f : info.fields)
    if (f.presence != Presence::flatten) keys.push_back(f.key);
  return keys;
}

// Stands for "no such field or variant" in the lookups below, and for "not found yet" in
// read_enum.
constexpr std::size_t npos = static_cast<std::size_t>(-1);

std::size_t field_index(const RecordInfo& info, std::string_view key) {
  for (std::size_t i = 0; i < info.fields.size(); ++i)
    if (info.fields[i].presence != Presence::flatten && info.fields[i].key == key) return i;
  return npos;
}

const Json& null_value() {
  // Static, so a reference to it stays good after the call; read_record_entries passes it to the
  // reader of an absent optional field.
  static const Json null;
  return null;
}

// The keyed form. Entries that name no field are skipped, refused, or held
// back for the flattened union, which is read after the record's own fields
// are settled.
bool read_record_entries(MapView map, void* out, const RecordInfo& info, bool deny_unknown, ReadContext& cx) {
  const std::size_t n = info.fields.size();
  // One flag for each field, all starting false. Records of up to 32 fields use the stack array
  // and larger ones allocate; `seen` points at whichever is in use, and large_seen must stay in
  // scope as long as it does.
  bool small_seen[32] = {};
  std::unique_ptr<bool[]> large_seen;
  bool* seen = small_seen;
  if (n > std::size(small_seen)) {
    large_seen = std::make_unique<bool[]>(n);
    seen = large_seen.get();
  }
  std::vector<Entry> held;
  for (std::size_t i = 0; i < map.size(); ++i) {
    const auto key = map.key(i);
    const auto index = field_index(info, key);
    if (index == npos) {
      // Holding back comes before refusing: in a record with a flattened union an unmatched key
      // may belong to the union, so deny_unknown is not applied to it here.
      if (info.flattened)
        held.push_back({key, &map.value(i)});
      else if (deny_unknown)
        return fail_unknown_field(cx, key, keys_of(info));
      continue;
    }
    // Tested before the value is read, so a repeated key is reported as a duplicate even when its
    // second value is malformed as well.
    if (seen[index]) return fail_duplicate(cx, key);
    seen[index] = true;
    if (!info.fields[index].read(map.value(i), out, cx)) return false;
  }
  // Second pass, over the fields instead of the input: it finds the flattened field and settles
  // those the input did not name. Defaulted fields are left alone and keep what the record already
  // holds.
  const FieldInfo* flat = nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& f = info.fields[i];
    if (f.presence == Presence::flatten) {
      flat = &f;
      continue;
    }
    if (seen[i]) continue;
    if (f.presence == Presence::required) return fail_missing(cx, f.key);
    // An absent optional field is none whatever the record's default holds.
    if (f.presence == Presence::optional && !f.read(null_value(), out, cx)) return false;
  }
  // `held` has only key views and pointers into the input, so it is good for this call and must
  // not be kept. The call is made even when nothing was held back.
  if (flat) return flat->read_flat(MapView(std::span<const Entry>(held)), out, cx);
  return true;
}

// The array form: element i is field i; past the end, defaulted fields keep
// their defaults and any other field fails with its position.
bool read_record_elements(std::span<const Json> items, void* out, const RecordInfo& info, Naming naming,
                          ReadContext& cx) {
  const std::size_t n = info.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& f = info.fields[i];
    if (i < items.size()) {
      if (!f.read(items[i], out, cx)) return false;
      continue;
    }
    // Unlike the keyed form, an optional field is not filled with null here: past the end of the
    // array it fails just as a required one does.
    if (f.presence == Presence::defaulted || f.presence == Presence::defaulted_or_null) continue;
    // The length reported is the position of the field that could not be filled, which may exceed
    // the array's size. With three fields, the second defaulted and the third required, an array
    // of one element skips position 1 and fails at 2: "invalid length 2, expected struct X with 3
    // elements".
    return fail_length(cx, i, naming.text() + " with " + elements(n));
  }
  // Surplus elements are looked at last, so an error inside one of the first n elements is the one
  // reported.
  if (items.size() > n) return fail_left_over(cx, items.size(), n);
  return true;
}

// ---- Unions ----

std::vector<std::string_view> spellings_of(const UnionInfo& info) {
  std::vector<std::string_view> out;
  for (const auto& v : info.variants) out.push_back(v.spelling);
  return out;
}

// The value that names a variant: its spelling, or within held-back entries
// also its position.
bool read_variant_id(const Json& in, const UnionInfo& info, std::size_t& index, ReadContext& cx) {
  if (in.is_string()) {
    const auto& text = in.get_ref<const std::string&>();
    for (std::size_t i = 0; i < info.variants.size(); ++i)
      if (info.variants[i].spelling == text) {
        index = i;
        return true;
      }
    return fail_unknown_variant(cx, text, spellings_of(info));
  }
  // Positions count only in buffered reads; elsewhere a number falls through to the type error at
  // the end. With three variants 2 picks the third, while 3 fails with "expected variant index 0
  // <= i < 3".
  if (cx.buffered) {
    std::uint64_t position = 0;
    bool whole = false;
    // A whole number may be stored as unsigned or signed, so both are taken. A negative or
    // fractional number leaves `whole` false and ends as a type error, not as an index out of
    // range.
    if (in.type() == Json::value_t::number_unsigned) {
      position = in.get<std::uint64_t>();
      whole = true;
    } else if (in.type() == Json::value_t::number_integer && in.get<std::int64_t>() >= 0) {
      position = static_cast<std::uint64_t>(in.get<std::int64_t>());
      whole = true;
    }
    if (whole) {
      if (position < info.variants.size()) {
        index = static_cast<std::size_t>(position);
        return true;
      }
      return fail(cx, "invalid value: " + describe_json(in) + ", expected variant index 0 <= i < " +
                          std::to_string(info.variants.size()));
    }
  }
  return fail_type(cx, in, "variant identifier");
}

// A variant's content of an internally tagged union, from held-back entries.
bool read_variant_entries(MapView rest, void* u, const UnionInfo& info, std::size_t index, ReadContext& cx) {
  // Declared first so that it lasts until the function returns and covers the nested field reads.
  const BufferedScope buffered(cx);
  const auto& v = info.variants[index];
  // The fields are read straight into what emplace returns, with no temporary between. A read that
  // fails midway can leave the union partly filled, so callers may use it only after true.
  void* alt = v.emplace(u);
  if (v.shape != Shape::record) return true;  // a unit variant skips every other key
  // Unknown keys are refused when either the union or the variant's own record asks for it.
  return read_record_entries(rest, alt, *v.record, info.deny_unknown || v.record->deny_unknown, cx);
}

// A variant's content of an internally tagged union, from the elements after the tag.
bool read_variant_elements(std::span<const Json> rest, void* u, const UnionInfo& info, std::size_t index,
                           ReadContext& cx) {
  const BufferedScope buffered(cx);
  const auto& v = info.variants[index];
  void* alt = v.emplace(u);
  if (v.shape != Shape::record) {
    // Stricter than the keyed form, where a unit variant ignores other keys: here nothing may
    // follow the tag. The length reported leaves the tag out, so [tag, 5] counts as 1.
    if (!rest.empty()) return fail_left_over(cx, rest.size(), 0);
    return true;
  }
  return read_record_elements(rest, alt, *v.record, Naming{info.name, v.record->name}, cx);
}

bool read_internal_entries(MapView map, void* u, const UnionInfo& info, ReadContext& cx) {
  const auto tag = info.tagging.tag;
  // The tag may stand anywhere in the map, so the other entries are collected in their order and
  // read only once the variant is known. They point into the input and copy no values.
  std::vector<Entry> rest;
  rest.reserve(map.size());
  std::size_t index = 0;
  bool tagged = false;
  for (std::size_t i = 0; i < map.size(); ++i) {
    const auto key = map.key(i);
    if (key != tag) {
      rest.push_back({key, &map.value(i)});
      continue;
    }
    if (tagged) return fail_duplicate(cx, tag);
    // Read as soon as it is met, so an unknown variant is reported before a second tag further on.
    if (!read_variant_id(map.value(i), info, index, cx)) return false;
    tagged = true;
  }
  if (!tagged) return fail_missing(cx, tag);
  return read_variant_entries(MapView(std::span<const Entry>(rest)), u, info, index, cx);
}

bool read_internal(const Json& in, void* u, const UnionInfo& info, ReadContext& cx) {
  if (in.is_object()) return read_internal_entries(MapView(in), u, info, cx);
  if (in.is_array()) {
    const auto items = elements_of(in);
    if (items.empty()) return fail_missing(cx, info.tagging.tag);
    std::size_t index = 0;
    if (!read_variant_id(items[0], info, index, cx)) return false;
    // The first element served as the tag, so the record's field 0 is element 1 of the array.
    return read_variant_elements(items.subspan(1), u, info, index, cx);
  }
  return fail_type(cx, in, "internally tagged enum " + std::string(info.name));
}

std::size_t variant_index(const UnionInfo& info, std::string_view spelling) {
  for (std::size_t i = 0; i < info.variants.size(); ++i)
    if (info.variants[i].spelling == spelling) return i;
  return npos;
}

// A variant named by a string, or by the one key of a map (its value the
// content); anything else fails.
bool read_variant_name(const Json& in, std::string_view& name, const Json*& content, ReadContext& cx) {
  // A null pointer tells the caller that the name stood alone as a string. That differs from a
  // pointer to a JSON null, which means {"name": null}. The name itself is a view into `in` and
  // lives no longer than it.
  content = nullptr;
  if (in.is_string()) {
    name = in.get_ref<const std::string&>();
    return true;
  }
  if (!in.is_object()) return fail_type(cx, in, "string or map");
  // Both {} and a map of two keys fail here, before any name is looked up.
  if (in.size() != 1) return fail_single_key(cx);
  const auto& entry = *in.get_ref<const Json::object_t&>().begin();
  name = entry.first;
  content = &entry.second;
  return true;
}

// "name" for a unit variant, {"name": value} for any variant (a unit one
// holding null).
bool read_external(const Json& in, void* u, const UnionInfo& info, ReadContext& cx) {
  std::string_view name;
  const Json* content = nullptr;
  if (!read_variant_name(in, name, content, cx)) return false;
  const auto index = variant_index(info, name);
  if (index == npos) return fail_unknown_variant(cx, name, spellings_of(info));
  const auto& v = info.variants[index];
  // A unit variant is accepted as "a" or {"a": null}; {"a": 1} is a type error that expects
  // "unit".
  if (v.shape == Shape::unit) {
    if (content && !content->is_null()) return fail_type(cx, *content, "unit");
    v.emplace(u);
    return true;
  }
  // A bare string that names a variant with content has nothing to read, so it is refused before
  // emplace touches the union.
  if (!content) return fail(cx, "invalid type: unit variant, expected newtype variant");
  return v.read_content(*content, v.emplace(u), cx);
}

// {"tag": name, "content": value} with the two keys in either order, or
// [name, value].
bool read_adjacent(const Json& in, void* u, const UnionInfo& info, ReadContext& cx) {
  const auto tag = info.tagging.tag;
  const auto content_key = info.tagging.content;
  const auto expecting = "adjacently tagged enum " + std::string(info.name);
  if (in.is_array()) {
    const auto items = elements_of(in);
    if (items.empty()) return fail_length(cx, 0, expecting);
    std::size_t index = 0;
    // The tag is checked before the length, so a lone unknown name gives the unknown variant error
    // and only a lone known one gives "invalid length 1".
    if (!read_variant_id(items[0], info, index, cx)) return false;
    if (items.size() == 1) return fail_length(cx, 1, expecting);
    const auto& v = info.variants[index];
    // The content is read before surplus elements are counted, so a bad second element hides the
    // fact that there is a third.
    if (!v.read_content(items[1], v.emplace(u), cx)) return false;
    if (items.size() > 2) return fail_left_over(cx, items.size(), 2);
    return true;
  }
  if (!in.is_object()) return fail_type(cx, in, expecting);

  const MapView map(in);
  // Shared by the lambdas below: each search goes on where the last one stopped, so the map is
  // walked once in total.
  std::size_t next = 0;
  enum class Key { none, tag, content };
  // Finds the next tag or content key, skipping (or refusing) any other.
  auto next_key = [&](Key& found, const Json*& value) {
    for (; next < map.size(); ++next) {
      const auto key = map.key(next);
      if (key == tag || key == content_key) {
        found = key == tag ? Key::tag : Key::content;
        // The step past the match happens here because the return skips the loop's own increment;
        // without it the next search would find the same key again.
        value = &map.value(next++);
        return true;
      }
      if (info.deny_unknown) {
        const std::string_view expected[] = {tag, content_key};
        return fail_unknown_field(cx, key, expected);
      }
    }
    // Running out of keys is a success with Key::none. False is kept for a refused key, whose
    // error is already set, and the caller decides whether an absent key matters.
    found = Key::none;
    return true;
  };
  // Run after both keys are read. It walks the rest of the map, so a repeated tag or content, or a
  // refused key, still fails the read although the variant is already filled.
  auto no_more = [&] {
    Key found;
    const Json* value = nullptr;
    if (!next_key(found, value)) return false;
    if (found == Key::tag) return fail_duplicate(cx, tag);
    if (found == Key::content) return fail_duplicate(cx, content_key);
    return true;
  };

  Key first;
  const Json* first_value = nullptr;
  if (!next_key(first, first_value)) return false;
  if (first == Key::none) return fail_missing(cx, tag);
  Key second;
  const Json* second_value = nullptr;
  std::size_t index = 0;
  if (first == Key::tag) {
    // With the tag first the variant is known, so the content can be read the moment it is found.
    if (!read_variant_id(*first_value, info, index, cx)) return false;
    if (!next_key(second, second_value)) return false;
    if (second == Key::tag) return fail_duplicate(cx, tag);
    // The content key is required whatever the variant's shape; a unit variant gets no exception
    // here.
    if (second == Key::none) return fail_missing(cx, content_key);
    const auto& v = info.variants[index];
    if (!v.read_content(*second_value, v.emplace(u), cx)) return false;
    return no_more();
  }
  // The content came first: it is held until the tag names its variant.
  if (!next_key(second, second_value)) return false;
  if (second == Key::content) return fail_duplicate(cx, content_key);
  if (second == Key::none) return fail_missing(cx, tag);
  if (!read_variant_id(*second_value, info, index, cx)) return false;
  {
    // The braces end this scope before no_more() runs, so it covers only the content that had to
    // wait for its tag.
    const BufferedScope buffered(cx);
    const auto& v = info.variants[index];
    if (!v.read_content(*first_value, v.emplace(u), cx)) return false;
  }
  return no_more();
}

// Collapses repeated keys as parsing without kept duplicates would: the
// later value at the first position.
void collapse_repeated_keys(Json& value) {
  if (value.is_array()) {
    for (auto& element : value.get_ref<Json::array_t&>()) collapse_repeated_keys(element);
    return;
  }
  if (!value.is_object()) return;
  auto& object = value.get_ref<Json::object_t&>();
  // Inner values are collapsed first, so whichever of the repeated entries is kept below is
  // already done.
  for (auto& entry : object) collapse_repeated_keys(entry.second);
  if (object.size() < 2) return;
  // A first pass only looks for a repeat and stops at the first one. Objects without any, the
  // usual case, are left in place and nothing is rebuilt.
  std::unordered_map<std::string_view, std::size_t> first_at;
  bool repeated = false;
  for (std::size_t i = 0; i < object.size() && !repeated; ++i)
    repeated = !first_at.emplace(object.begin()[i].first, i).second;
  if (!repeated) return;
  Json::object_t kept;
  std::unordered_map<std::string, std::size_t> position;
  // {"a": 1, "b": 2, "a": 3} becomes {"a": 3, "b": 2}: `a` takes position 0 and `b` position 1,
  // then the second `a` finds position 0 and overwrites the value there.
  for (auto& [key, entry_value] : object) {
    if (auto it = position.find(key); it != position.end()) {
      kept.begin()[it->second].second = std::move(entry_value);
      continue;
    }
    position.emplace(key, kept.size());
    // The key is known to be new at this point, so the entry is appended to the underlying
    // container without another search for it.
    static_cast<Json::object_t::Container&>(kept).emplace_back(key, std::move(entry_value));
  }
  object = std::move(kept);
}

}  // namespace

// Returns false in every case, so a reader can record its error and stop with one `return
// fail(...)`. Callers pass the false on without adding to the message, so the text comes from the
// place that found the problem.
bool fail(ReadContext& cx, std::string message) {
  cx.error = std::move(message);
  return false;
}

bool fail_type(ReadContext& cx, const Json& found, std::string_view expected) {
  return fail(cx, "invalid type: " + describe_json(found) + ", expected " + std::string(expected));
}

bool read_string(const Json& in, std::string& out, ReadContext& cx) {
  if (!in.is_string()) return fail_type(cx, in, "a string");
  out = in.get_ref<const std::string&>();
  return true;
}

bool read_bool(const Json& in, bool& out, ReadContext& cx) {
  if (!in.is_boolean()) return fail_type(cx, in, "a boolean");
  out = in.get<bool>();
  return true;
}

// Serves unsigned types of any width through `max`. With a max of 255, 255 is stored, 256 and -1
// are "invalid value", and 1.5 or a string is "invalid type". `out` is written only once the range
// is known to fit.
bool read_unsigned(const Json& in, std::uint64_t max, std::string_view expected, std::uint64_t& out, ReadContext& cx) {
  std::uint64_t value = 0;
  switch (in.type()) {
    case Json::value_t::number_unsigned:
      value = in.get<std::uint64_t>();
      break;
    case Json::value_t::number_integer: {
      const auto signed_value = in.get<std::int64_t>();
      if (signed_value < 0)
        return fail(cx, "invalid value: " + describe_json(in) + ", expected " + std::string(expected));
      value = static_cast<std::uint64_t>(signed_value);
      break;
    }
    default:
      return fail_type(cx, in, expected);
  }
  if (value > max) return fail(cx, "invalid value: " + describe_json(in) + ", expected " + std::string(expected));
  out = value;
  return true;
}

bool read_u128(const Json& in, JsonU128& out, ReadContext& cx) {
  if (auto value = json_as_u128(in)) {
    out = *value;
    return true;
  }
  // An integer that json_as_u128 would not take has the right type but a wrong value, so it gets
  // the value error; anything else gets the type error.
  if (in.is_number_integer()) return fail(cx, "invalid value: " + describe_json(in) + ", expected u128");
  return fail_type(cx, in, "u128");
}

// Checks the shape only and reads no element. For size 2, one element gives "invalid length 1,
// expected a tuple of size 2", and three go to fail_left_over.
bool read_tuple_length(const Json& in, std::size_t size, ReadContext& cx) {
  const std::string expected = "a tuple of size " + std::to_string(size);
  if (!in.is_array()) return fail_type(cx, in, expected);
  const std::size_t length = elements_of(in).size();
  if (length < size) return fail_length(cx, length, expected);
  if (length > size) return fail_left_over(cx, length, size);
  return true;
}

bool read_signed(const Json& in, std::int64_t& out, ReadContext& cx) {
  switch (in.type()) {
    case Json::value_t::number_integer:
      out = in.get<std::int64_t>();
      return true;
    case Json::value_t::number_unsigned: {
      const auto value = in.get<std::uint64_t>();
      // The largest value let through is 9223372036854775807. One more would turn negative in the
      // cast below, so it is refused first.
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(cx, "invalid value: " + describe_json(in) + ", expected i64");
      out = static_cast<std::int64_t>(value);
      return true;
    }
    default:
      return fail_type(cx, in, "i64");
  }
}

// Whole numbers are accepted too, so 3 reads as 3.0. Above 2^53 a double cannot hold every
// integer: 9007199254740993 is rounded to 9007199254740992.
bool read_double(const Json& in, double& out, ReadContext& cx) {
  switch (in.type()) {
    case Json::value_t::number_unsigned:
      out = static_cast<double>(in.get<std::uint64_t>());
      return true;
    case Json::value_t::number_integer:
      out = static_cast<double>(in.get<std::int64_t>());
      return true;
    case Json::value_t::number_float:
      out = in.get<double>();
      if (!std::isfinite(out)) return fail_type(cx, in, "f64");
      return true;
    default:
      return fail_type(cx, in, "f64");
  }
}

void read_any(const Json& in, Json& out, const ReadContext& cx) {
  // The copy comes first because `in` is const and repeated keys are collapsed in place. Only
  // input that came from text is treated so; other values are copied with their entries as they
  // are.
  out = in;
  if (cx.from_text) collapse_repeated_keys(out);
}

bool read_timestamp(const Json& in, Timestamp& out, bool as_array, ReadContext& cx) {
  auto read = as_array ? timestamp_from_json_array(in) : timestamp_from_json(in);
  // The error text of the timestamp parser is passed on unchanged, and `out` keeps its old value.
  if (!read) return fail(cx, std::move(read).error());
  out = *read;
  return true;
}

bool read_record(const Json& in, void* out, const RecordInfo& info, ReadContext& cx) {
  if (in.is_object()) return read_record_entries(MapView(in), out, info, info.deny_unknown, cx);
  // A record with a flattened union has no array form, since the union's keys have no positions;
  // an array then ends in the type error below.
  if (in.is_array() && !info.flattened)
    return read_record_elements(elements_of(in), out, info, Naming{{}, info.name}, cx);
  return fail_type(cx, in, "struct " + std::string(info.name));
}

bool read_union(const Json& in, void* out, const UnionInfo& info, ReadContext& cx) {
  switch (info.tagging.kind) {
    case Tagging::Kind::internal:
      return read_internal(in, out, info, cx);
    case Tagging::Kind::external:
      return read_external(in, out, info, cx);
    case Tagging::Kind::adjacent:
      return read_adjacent(in, out, info, cx);
  }
  return false;
}

// Reads the entries as internally tagged without looking at tagging.kind. For {"id": 1, "kind":
// "a", "x": 2} in a record whose own field is `id`, what arrives here is `kind` and `x`.
bool read_flattened_union(MapView held, void* out, const UnionInfo& info, ReadContext& cx) {
  const BufferedScope buffered(cx);
  return read_internal_entries(held, out, info, cx);
}

bool read_enum(const Json& in, const EnumInfo& info, std::size_t& index, ReadContext& cx) {
  std::string_view name;
  const Json* content = nullptr;
  if (!read_variant_name(in, name, content, cx)) return false;
  index = npos;
  // The main names are tried first, then the extra spellings. An extra one yields the index of the
  // variant it belongs to, not its own place in the list; both loops stop at the first match.
  for (std::size_t i = 0; i < info.names.size() && index == npos; ++i)
    if (info.names[i] == name) index = i;
  for (std::size_t i = 0; i < info.extra.size() && index == npos; ++i)
    if (info.extra[i].spelling == name) index = info.extra[i].index;
  if (index == npos) {
    // Every accepted spelling, each variant's in byte order at its place.
    std::vector<std::string_view> accepted;
    // Only the part added for the current variant is sorted, so variants keep their declared
    // order. With names `stop`, `go` and an extra `halt` for index 0, the list is `halt`, `stop`,
    // `go`.
    for (std::size_t i = 0; i < info.names.size(); ++i) {
      const auto from = accepted.size();
      accepted.push_back(info.names[i]);
      for (const auto& e : info.extra)
        if (e.index == i) accepted.push_back(e.spelling);
      std::sort(accepted.begin() + static_cast<std::ptrdiff_t>(from), accepted.end());
    }
    return fail_unknown_variant(cx, name, accepted);
  }
  // As in read_external, {"name": null} is the same as the bare name. An unknown name is reported
  // before unwanted content.
  if (content && !content->is_null()) return fail_type(cx, *content, "unit");
  return true;
}

bool fail_not_finite(WriteContext& w, double value) {
  w.error = std::isnan(value) ? "a floating point NaN cannot be written as JSON"
                              : "a floating point infinity cannot be written as JSON";
  return false;
}

bool write_timestamp(const Timestamp& t, Json& out, WriteContext& w) {
  auto written = timestamp_to_json(t);
  if (!written) {
    w.error = std::move(written).error();
    return false;
  }
  out = std::move(*written);
  return true;
}

// Goes through write_timestamp and a Json value instead of formatting its own text, so both ways
// of writing give the same form. Nothing is appended when the conversion fails.
bool append_timestamp(const Timestamp& t, std::string& out, WriteContext& w) {
  Json value;
  if (!write_timestamp(t, value, w)) return false;
  append_json(out, value);
  return true;
}

// Keeps a pointer, not a copy, so the Json must outlive the view. get_ref throws on a value that
// is not an object, hence the is_object tests before each view is made.
MapView::MapView(const Json& object) : object_(&object.get_ref<const Json::object_t&>()) {}

// The span looks into the array's own storage and is good only until the array changes or goes
// away. Callers test is_array first, as get_ref throws otherwise.
std::span<const Json> elements_of(const Json& array) {
  const auto& v = array.get_ref<const Json::array_t&>();
  return {v.data(), v.size()};
}

void set_null(Json& out) { out = nullptr; }
void set_bool(Json& out, bool value) { out = value; }
void set_string(Json& out, std::string_view value) { out = std::string(value); }
void set_unsigned(Json& out, std::uint64_t value) { out = value; }

void set_signed(Json& out, std::int64_t value) {
  // Non-negative numbers as the parser holds them, so written and parsed
  // values are alike.
  if (value >= 0)
    out = static_cast<std::uint64_t>(value);
  else
    out = value;
}

void set_double(Json& out, double value) { out = value; }
void set_any(Json& out, const Json& value) { out = value; }
void set_object(Json& out) { out = Json::object(); }

void set_array(Json& out, std::size_t reserve) {
  out = Json::array();
  // Reserving the expected count lets add_element fill the array without moving the elements
  // already there.
  out.get_ref<Json::array_t&>().reserve(reserve);
}

// The new element starts as null for the caller to fill. The reference is good only until a later
// call makes the array grow.
Json& add_element(Json& array) { return array.get_ref<Json::array_t&>().emplace_back(); }

// Appends without looking for the key, so a caller that adds one twice gets two entries. The
// returned value starts as null, and the reference dies when a later call grows the container.
Json& add_key(Json& object, std::string_view key) {
  auto& entries = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
  // An entry's key is const, so the vector's own growth copies every value
  // already written, whole subtrees of a record each time. Growing by hand
  // copies only the keys and moves the values.
  if (entries.size() == entries.capacity()) {
    Json::object_t::Container grown;
    // Room goes 8, 16, 32: the first key finds size and capacity both 0 and gets 8, and the ninth
    // doubles that. Doubling keeps the number of regrowths small for large objects.
    grown.reserve(std::max<std::size_t>(8, 2 * entries.size()));
    for (auto& [name, value] : entries) grown.emplace_back(name, std::move(value));
    entries.swap(grown);
  }
  return entries.emplace_back(std::string(key), nullptr).second;
}

void write_timestamp_array(const Timestamp& t, Json& out) { out = timestamp_to_json_array(t); }

// `first` belongs to the caller, one for each object and true at its start; this call clears it.
// Two fields give "a":1,"b": and then the value, which the caller appends itself before the next
// key.
void append_key(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  append_json_string(out, key);
  out += ':';
}

void append_unsigned(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error code
  // needs no check. It writes no terminating null, so the text ends at the returned pointer.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

// Takes no context, unlike the read and write errors above: the value comes from the program and
// not from input, and the message goes to fatal.
void bad_enum_value(std::size_t value, std::size_t count) {
  fatal("record form: enumeration value " + std::to_string(value) + " has no name (the form names " +
        std::to_string(count) + ")");
}

}  // namespace qiv::rec::detail
