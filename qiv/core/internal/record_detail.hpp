// Machinery of record.hpp; include record.hpp, not this file.
//
// The walking of objects and arrays and every error text live once in
// record.cpp. A form's templates only build static tables (a reading thunk per
// field, a description per variant) and the writers, which are folds over the
// field tuple.
#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <limits>
#include <set>
#include <span>
#include <type_traits>

namespace qiv::rec::detail {

// The As argument that asks for a type's usual codec. Tags such as usize and timestamp_array take
// its place to select another form of the same type.
struct Auto {};

// Travels in FieldInfo to the record reader and also picks the field's thunk here: flatten is read
// from held-back entries, the others from one value, and defaulted_or_null gives a null its own
// meaning in read_field.
enum class Presence : std::uint8_t { required, optional, defaulted, defaulted_or_null, flatten };
// What a variant carries: nothing, the fields of a record form, or the value of a single member.
// Reader tables and writers both branch on it.
enum class Shape : std::uint8_t { unit, record, newtype };

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// The answer for a type must be the same wherever it is asked, so a Form has to be declared before
// the first use of its type with a codec. The same holds for the two concepts below.
template <typename T>
concept HasForm = requires {
  Form<T>::fields;
};
template <typename T>
concept HasUnionForm = requires {
  UnionForm<T>::variants;
};
template <typename T>
concept HasEnumForm = std::is_enum_v<T> && requires {
  EnumForm<T>::names;
};

// Depends on its parameter, so a static_assert on it fires when the template around it is
// instantiated and not already when it is parsed.
template <typename>
inline constexpr bool dependent_false = false;

// ---- Reaching into a table (a Table, or a std::tuple as older forms give) ----

template <typename>
struct TableSize;  // a form's table is a Table{...}
template <typename... Es>
struct TableSize<Table<Es...>> : std::integral_constant<std::size_t, sizeof...(Es)> {};
template <typename... Es>
struct TableSize<std::tuple<Es...>> : std::integral_constant<std::size_t, sizeof...(Es)> {};
template <typename T>
inline constexpr std::size_t table_size = TableSize<T>::value;

// fn(entry...) over the table's entries in order.
template <typename Fn, typename Tab>
constexpr decltype(auto) apply_table(Fn&& fn, const Tab& table) {
  // The index list is deduced by calling this lambda at once. A table of three entries gives I =
  // 0, 1, 2 and one call fn(e0, e1, e2), so a fold inside fn sees the whole table in order. An
  // empty table calls fn with no arguments, where an && fold yields true and an || fold false.
  return [&]<std::size_t... I>(std::index_sequence<I...>)->decltype(auto) {
    return std::forward<Fn>(fn)(table_at<I>(table)...);
  }
  (std::make_index_sequence<table_size<Tab>>{});
}

// ---- Contexts ----

struct ReadContext {
  // Inside the held-back entries of a tagged union or of a flattened part: a
  // tag may also be a variant index, and an array with elements left over
  // says how many elements were taken ("2 elements in sequence").
  bool buffered = false;
  // The value was parsed with repeated keys kept: any-value fields collapse
  // them (the later value at the first position), as a parsed value holds.
  bool from_text = false;
  // The text that goes with a false result. Nested codecs share one context by reference, so the
  // text is still there when the outermost read returns.
  std::string error;
};

struct WriteContext {
  std::string error;
};

class BufferedScope {
 public:
  // Remembers the earlier value instead of assuming false, so scopes can nest: when an inner one
  // ends inside an outer one, buffered stays true. Being a destructor's work, the reset also
  // happens on early returns from a failed read.
  explicit BufferedScope(ReadContext& cx) : cx_(cx), was_(cx.buffered) { cx.buffered = true; }
  ~BufferedScope() { cx_.buffered = was_; }
  BufferedScope(const BufferedScope&) = delete;
  BufferedScope& operator=(const BufferedScope&) = delete;

 private:
  ReadContext& cx_;
  bool was_;
};

// ---- Views of the entries and elements being read ----

struct Entry {
  // Key and value are both borrowed, so the JSON object an entry was taken from has to outlive it.
  std::string_view key;
  const Json* value;
};

// The entries of a JSON object, or entries held back from one.
class MapView {
 public:
  explicit MapView(const Json& object);  // `object` is a JSON object
  explicit MapView(std::span<const Entry> entries) : entries_(entries) {}
  std::size_t size() const { return object_ ? object_->size() : entries_.size(); }
  // The index is not checked here or in value(): it must be below size(). Positions follow the
  // order of the object's entries, and a repeated key has a position for each of its occurrences.
  std::string_view key(std::size_t i) const {
    return object_ ? std::string_view(object_->begin()[i].first) : entries_[i].key;
  }
  const Json& value(std::size_t i) const { return object_ ? object_->begin()[i].second : *entries_[i].value; }

 private:
  // Null when the view stands on held-back entries; size(), key() and value() choose their source
  // by it. Neither source is owned, so a view must not outlive what it was made from.
  const Json::object_t* object_ = nullptr;
  std::span<const Entry> entries_;
};

// ---- Tables ----

struct FieldInfo {
  std::string_view key;
  Presence presence;
  // The record's type is erased: `record` must point to the very type whose form built this table,
  // because the thunk casts it back with no check.
  bool (*read)(const Json& value, void* record, ReadContext& cx);  // not for flatten
  bool (*read_flat)(MapView held, void* record, ReadContext& cx);  // flatten only
};

// A record form as plain data, so that one ordinary function can read any record type. The fields
// span views the static array in RecordTables, which lives as long as the program.
struct RecordInfo {
  std::string_view name;
  std::span<const FieldInfo> fields;
  bool deny_unknown;
  // Never true together with deny_unknown; RecordTables refuses that pair at compile time.
  bool flattened;
};

// The shape tells which pointers are set: `record` for a record, `read_content` for a newtype,
// neither for a unit. `emplace` is set for all three, so the shape must be looked at before either
// of the others is used.
struct VariantInfo {
  std::string_view spelling;
  Shape shape;
  const RecordInfo* record;                                             // Shape::record
  bool (*read_content)(const Json& value, void* alt, ReadContext& cx);  // Shape::newtype
  void* (*emplace)(void* u);  // makes this alternative current; gives its address
};

// The variants stand in the order of the std::variant's alternatives, which check_union_form
// verifies, so a position in the span is also the alternative's index.
struct UnionInfo {
  std::string_view name;
  Tagging tagging;
  bool deny_unknown;
  std::span<const VariantInfo> variants;
};

// A further spelling accepted for the enumerator at `index`. Writing takes its text from
// EnumInfo::names, so an extra spelling read from JSON is written back as the main name.
struct EnumSpelling {
  std::size_t index;
  std::string_view spelling;
};

struct EnumInfo {
  std::span<const std::string_view> names;
  std::span<const EnumSpelling> extra;
};

// ---- record.cpp ----

bool fail(ReadContext& cx, std::string message);
// Codecs return this result as their own, so it has to be false; true would report a value that
// was never read. The same goes for fail_not_finite on the writing side.
bool fail_type(ReadContext& cx, const Json& found, std::string_view expected);

bool read_string(const Json& in, std::string& out, ReadContext& cx);
bool read_bool(const Json& in, bool& out, ReadContext& cx);
// Callers cast the result down to their own type without another test, so a value above `max` must
// fail here. `expected` is the type's name for the error text.
bool read_unsigned(const Json& in, std::uint64_t max, std::string_view expected, std::uint64_t& out, ReadContext& cx);
bool read_u128(const Json& in, JsonU128& out, ReadContext& cx);
// Whether `in` is an array of exactly `size` elements (else the fault).
bool read_tuple_length(const Json& in, std::size_t size, ReadContext& cx);
bool read_signed(const Json& in, std::int64_t& out, ReadContext& cx);
bool read_double(const Json& in, double& out, ReadContext& cx);
// Has no result because a field of type Json takes whatever value stands there; its codec
// therefore reports success every time.
void read_any(const Json& in, Json& out, const ReadContext& cx);
bool read_timestamp(const Json& in, Timestamp& out, bool as_array, ReadContext& cx);
bool read_record(const Json& in, void* out, const RecordInfo& info, ReadContext& cx);
bool read_union(const Json& in, void* out, const UnionInfo& info, ReadContext& cx);
bool read_flattened_union(MapView held, void* out, const UnionInfo& info, ReadContext& cx);
bool read_enum(const Json& in, const EnumInfo& info, std::size_t& index, ReadContext& cx);

// Callers establish first that the value is an array, by is_array() or read_tuple_length().
std::span<const Json> elements_of(const Json& array);

// Writing into values goes through these, so that no form's code holds the
// JSON library's own.
void set_null(Json& out);
void set_bool(Json& out, bool value);
void set_string(Json& out, std::string_view value);
void set_unsigned(Json& out, std::uint64_t value);
void set_signed(Json& out, std::int64_t value);
void set_double(Json& out, double value);  // finite
void set_any(Json& out, const Json& value);
void set_object(Json& out);
// `reserve` is the number of elements about to be added, so that filling the array need not grow
// it step by step.
void set_array(Json& out, std::size_t reserve);
// A new null element at the end of an array.
Json& add_element(Json& array);
// A new null entry at the end of an object; the key is not yet in it (the
// keys of a form are distinct).
Json& add_key(Json& object, std::string_view key);

bool fail_not_finite(WriteContext& w, double value);
bool write_timestamp(const Timestamp& t, Json& out, WriteContext& w);
bool append_timestamp(const Timestamp& t, std::string& out, WriteContext& w);
void write_timestamp_array(const Timestamp& t, Json& out);
// Writes the separator (unless first) and `"key":`.
void append_key(std::string& out, bool& first, std::string_view key);
void append_unsigned(std::string& out, std::uint64_t value);
[[noreturn]] void bad_enum_value(std::size_t value, std::size_t count);

// ---- Value codecs ----
//
// Codec<T, As> reads and writes one value of type T (As overrides the form):
//   can_fail; read(json, T&, cx) -> bool; write(T, Json&, w) -> bool;
//   append(T, std::string&, w) -> bool; equal(T, T) -> bool.

template <typename T, typename As>
struct Codec {
  // Reached when no specialization fits the type. The list in the message names what does, in
  // place of an error about a missing member deep inside a form.
  static_assert(dependent_false<T>,
                "no JSON form for this type: give it a Form, UnionForm or EnumForm, or use one of "
                "std::string, bool, std::uint16_t, std::uint32_t, std::uint64_t, qiv::JsonU128, std::int64_t, "
                "double, qiv::Json, qiv::Timestamp, std::optional, std::vector, std::set, std::pair, std::map, "
                "OrderedMap");
};

template <>
struct Codec<std::string, Auto> {
  // Speaks of writing alone: reading a string can still fail, on a value of another type.
  // Containers, records and unions combine the flags of their parts upward, so one double deep
  // inside a form makes the whole form fallible.
  static constexpr bool can_fail = false;
  static bool read(const Json& in, std::string& out, ReadContext& cx) { return read_string(in, out, cx); }
  // In each codec write and append give the same JSON, the one as a Json value and the other as
  // text at the end of `out`. A change to one needs the matching change in the other.
  static bool write(const std::string& v, Json& out, WriteContext&) {
    set_string(out, v);
    return true;
  }
  static bool append(const std::string& v, std::string& out, WriteContext&) {
    append_json_string(out, v);
    return true;
  }
  static bool equal(const std::string& a, const std::string& b) { return a == b; }
};

template <>
struct Codec<bool, Auto> {
  static constexpr bool can_fail = false;
  static bool read(const Json& in, bool& out, ReadContext& cx) { return read_bool(in, out, cx); }
  static bool write(bool v, Json& out, WriteContext&) {
    set_bool(out, v);
    return true;
  }
  static bool append(bool v, std::string& out, WriteContext&) {
    out += v ? "true" : "false";
    return true;
  }
  static bool equal(bool a, bool b) { return a == b; }
};

template <typename T>
struct UnsignedCodec {
  static constexpr bool can_fail = false;
  static bool write(T v, Json& out, WriteContext&) {
    set_unsigned(out, v);
    return true;
  }
  static bool append(T v, std::string& out, WriteContext&) {
    append_unsigned(out, v);
    return true;
  }
  static bool equal(T a, T b) { return a == b; }
  // The value is read as 64 bits with T's largest value as the limit, so the cast below cannot cut
  // it. For std::uint16_t the limit is 65535, and 65536 has to be refused before `out` is
  // assigned.
  static bool read_as(const Json& in, T& out, std::string_view expected, ReadContext& cx) {
    std::uint64_t v = 0;
    if (!read_unsigned(in, std::numeric_limits<T>::max(), expected, v, cx)) return false;
    out = static_cast<T>(v);
    return true;
  }
};

template <>
struct Codec<std::uint16_t, Auto> : UnsignedCodec<std::uint16_t> {
  static bool read(const Json& in, std::uint16_t& out, ReadContext& cx) { return read_as(in, out, "u16", cx); }
};
template <>
struct Codec<std::uint32_t, Auto> : UnsignedCodec<std::uint32_t> {
  static bool read(const Json& in, std::uint32_t& out, ReadContext& cx) { return read_as(in, out, "u32", cx); }
};
template <>
struct Codec<std::uint64_t, Auto> : UnsignedCodec<std::uint64_t> {
  static bool read(const Json& in, std::uint64_t& out, ReadContext& cx) { return read_as(in, out, "u64", cx); }
};
template <>
struct Codec<std::uint64_t, usize> : UnsignedCodec<std::uint64_t> {
  // The range is that of the plain 64-bit codec; the tag changes only the type name given in
  // errors.
  static bool read(const Json& in, std::uint64_t& out, ReadContext& cx) { return read_as(in, out, "usize", cx); }
};

template <>
struct Codec<JsonU128, Auto> {
  static constexpr bool can_fail = false;
  static bool read(const Json& in, JsonU128& out, ReadContext& cx) { return read_u128(in, out, cx); }
  static bool write(JsonU128 v, Json& out, WriteContext&) {
    set_any(out, json_u128(v));
    return true;
  }
  static bool append(JsonU128 v, std::string& out, WriteContext&) {
    append_u128(out, v);
    return true;
  }
  static bool equal(JsonU128 a, JsonU128 b) { return a == b; }
};

template <>
struct Codec<std::int64_t, Auto> {
  static constexpr bool can_fail = false;
  static bool read(const Json& in, std::int64_t& out, ReadContext& cx) { return read_signed(in, out, cx); }
  static bool write(std::int64_t v, Json& out, WriteContext&) {
    set_signed(out, v);
    return true;
  }
  static bool append(std::int64_t v, std::string& out, WriteContext&) {
    // Sign and digits are written apart. For -5 the sign comes first, then the cast gives 2^64 -
    // 5, and 0 minus that wraps around to 5.
    if (v < 0) out += '-';
    // The magnitude in unsigned arithmetic, so that the least value has one.
    append_unsigned(out, v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v));
    return true;
  }
  static bool equal(std::int64_t a, std::int64_t b) { return a == b; }
};

template <>
struct Codec<double, Auto> {
  static constexpr bool can_fail = true;  // NaN and infinities have no JSON form
  static bool read(const Json& in, double& out, ReadContext& cx) { return read_double(in, out, cx); }
  static bool write(double v, Json& out, WriteContext& w) {
    // Tested before anything is stored, since set_double takes finite values only.
    if (!std::isfinite(v)) return fail_not_finite(w, v);
    set_double(out, v);
    return true;
  }
  static bool append(double v, std::string& out, WriteContext& w) {
    if (!std::isfinite(v)) return fail_not_finite(w, v);
    append_json_float(out, v);
    return true;
  }
  // Plain comparison, so NaN differs from itself and -0.0 equals 0.0. This also decides whether
  // omit_when_default leaves a field of this type out.
  static bool equal(double a, double b) { return a == b; }
};

template <>
struct Codec<Json, Auto> {
  static constexpr bool can_fail = false;
  static bool read(const Json& in, Json& out, ReadContext& cx) {
    read_any(in, out, cx);
    return true;
  }
  static bool write(const Json& v, Json& out, WriteContext&) {
    set_any(out, v);
    return true;
  }
  static bool append(const Json& v, std::string& out, WriteContext&) {
    append_json(out, v);
    return true;
  }
  static bool equal(const Json& a, const Json& b) { return json_equal(a, b); }
};

template <>
struct Codec<Timestamp, Auto> {
  static constexpr bool can_fail = true;  // years outside 0..=9999, offsets with seconds
  static bool read(const Json& in, Timestamp& out, ReadContext& cx) { return read_timestamp(in, out, false, cx); }
  static bool write(const Timestamp& v, Json& out, WriteContext& w) { return write_timestamp(v, out, w); }
  static bool append(const Timestamp& v, std::string& out, WriteContext& w) { return append_timestamp(v, out, w); }
  static bool equal(const Timestamp& a, const Timestamp& b) { return a == b; }
};

template <>
struct Codec<Timestamp, timestamp_array> {
  static constexpr bool can_fail = false;
  static bool read(const Json& in, Timestamp& out, ReadContext& cx) { return read_timestamp(in, out, true, cx); }
  static bool write(const Timestamp& v, Json& out, WriteContext&) {
    write_timestamp_array(v, out);
    return true;
  }
  static bool append(const Timestamp& v, std::string& out, WriteContext&) {
    // Built as a Json value first, so that the array's layout is decided in write_timestamp_array
    // alone and the two outputs cannot drift apart.
    Json value;
    write_timestamp_array(v, value);
    append_json(out, value);
    return true;
  }
  static bool equal(const Timestamp& a, const Timestamp& b) { return a == b; }
};

template <typename T, typename As>
struct Codec<std::optional<T>, As> {
  using Inner = Codec<T, As>;
  static constexpr bool can_fail = Inner::can_fail;
  static bool read(const Json& in, std::optional<T>& out, ReadContext& cx) {
    // Null is taken here and never reaches the inner codec. A std::optional<Json> therefore reads
    // null as no value, not as a Json that holds null.
    if (in.is_null()) {
      out.reset();
      return true;
    }
    // A default value is put in place before the inner codec runs, so a failed read leaves the
    // optional engaged. RecordCodec keeps such leftovers from its caller by reading into a fresh
    // record.
    return Inner::read(in, out.emplace(), cx);
  }
  static bool write(const std::optional<T>& v, Json& out, WriteContext& w) {
    if (!v) {
      set_null(out);
      return true;
    }
    return Inner::write(*v, out, w);
  }
  static bool append(const std::optional<T>& v, std::string& out, WriteContext& w) {
    if (!v) {
      out += "null";
      return true;
    }
    return Inner::append(*v, out, w);
  }
  static bool equal(const std::optional<T>& a, const std::optional<T>& b) {
    // When either side is empty, the two are equal exactly if both are; past this line both can be
    // dereferenced.
    if (!a || !b) return !a && !b;
    return Inner::equal(*a, *b);
  }
};

// Written element by element in the container's order.
template <typename C, typename T, typename As>
struct SequenceCodec {
  using Inner = Codec<T, As>;
  static constexpr bool can_fail = Inner::can_fail;
  static bool write(const C& v, Json& out, WriteContext& w) {
    set_array(out, v.size());
    // Each new element begins as null and is filled in place. The first failure stops the loop and
    // leaves the earlier elements in `out`, so after false the output is not a usable value.
    for (const auto& element : v)
      if (!Inner::write(element, add_element(out), w)) return false;
    return true;
  }
  static bool append(const C& v, std::string& out, WriteContext& w) {
    out += '[';
    bool first = true;
    for (const auto& element : v) {
      if (!first) out += ',';
      first = false;
      if (!Inner::append(element, out, w)) return false;
    }
    out += ']';
    return true;
  }
  static bool equal(const C& a, const C& b) {
    // Equal sizes are needed by the loop as well: it tests only `i` against its end, and `j` would
    // run past a shorter container.
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
      if (!Inner::equal(*i, *j)) return false;
    return true;
  }
};

template <typename T, typename As>
struct Codec<std::vector<T>, As> : SequenceCodec<std::vector<T>, T, As> {
  using Inner = Codec<T, As>;
  static bool read(const Json& in, std::vector<T>& out, ReadContext& cx) {
    if (!in.is_array()) return fail_type(cx, in, "a sequence");
    const auto elements = elements_of(in);
    // What the member held before, such as elements from the record's defaults, is replaced by the
    // JSON's elements and not extended by them.
    out.clear();
    out.reserve(elements.size());
    for (const auto& element : elements)
      if (!Inner::read(element, out.emplace_back(), cx)) return false;
    return true;
  }
};

template <typename T, typename As>
struct Codec<std::set<T>, As> : SequenceCodec<std::set<T>, T, As> {
  using Inner = Codec<T, As>;
  static bool read(const Json& in, std::set<T>& out, ReadContext& cx) {
    if (!in.is_array()) return fail_type(cx, in, "a sequence");
    out.clear();
    for (const auto& element : elements_of(in)) {
      // Elements inside a std::set are const, so each is read into a local and then moved in.
      // Repeats collapse without an error: [2, 1, 2] gives {1, 2}.
      T value{};
      if (!Inner::read(element, value, cx)) return false;
      out.insert(std::move(value));
    }
    return true;
  }
};

template <typename A, typename B, typename As>
struct Codec<std::pair<A, B>, As> {
  using First = Codec<A, As>;
  using Second = Codec<B, As>;
  static constexpr bool can_fail = First::can_fail || Second::can_fail;
  static bool read(const Json& in, std::pair<A, B>& out, ReadContext& cx) {
    // The length must be settled before items[0] and items[1] are indexed below.
    if (!read_tuple_length(in, 2, cx)) return false;
    const auto items = elements_of(in);
    return First::read(items[0], out.first, cx) && Second::read(items[1], out.second, cx);
  }
  static bool write(const std::pair<A, B>& v, Json& out, WriteContext& w) {
    set_array(out, 2);
    // The && completes the first element before the second is added. Both add_element calls in one
    // argument list would risk a reference that the later addition has made stale.
    return First::write(v.first, add_element(out), w) && Second::write(v.second, add_element(out), w);
  }
  static bool append(const std::pair<A, B>& v, std::string& out, WriteContext& w) {
    out += '[';
    if (!First::append(v.first, out, w)) return false;
    out += ',';
    if (!Second::append(v.second, out, w)) return false;
    out += ']';
    return true;
  }
  static bool equal(const std::pair<A, B>& a, const std::pair<A, B>& b) {
    return First::equal(a.first, b.first) && Second::equal(a.second, b.second);
  }
};

// Maps from string keys; a repeated key keeps its later value.
template <typename M, typename T, typename As>
struct MapCodec {
  using Inner = Codec<T, As>;
  static constexpr bool can_fail = Inner::can_fail;
  static bool read(const Json& in, M& out, ReadContext& cx) {
    if (!in.is_object()) return fail_type(cx, in, "a map");
    out = M{};
    const MapView entries(in);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Read into a local first, so an entry that fails is not stored and a later repeat of a key
      // starts from a default value, not from the earlier one.
      T element{};
      if (!Inner::read(entries.value(i), element, cx)) return false;
      out.insert_or_assign(std::string(entries.key(i)), std::move(element));
    }
    return true;
  }
  static bool write(const M& v, Json& out, WriteContext& w) {
    set_object(out);
    // Keys of a map are distinct, which add_key relies on.
    for (const auto& [key, value] : v)
      if (!Inner::write(value, add_key(out, key), w)) return false;
    return true;
  }
  static bool append(const M& v, std::string& out, WriteContext& w) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : v) {
      append_key(out, first, key);
      if (!Inner::append(value, out, w)) return false;
    }
    out += '}';
    return true;
  }
  static bool equal(const M& a, const M& b) {
    if (a.size() != b.size()) return false;
    // Entries are compared pairwise in iteration order, so two maps with the same entries in
    // another order are unequal. A std::map sorts its keys, so there the order cannot differ.
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
      if (i->first != j->first || !Inner::equal(i->second, j->second)) return false;
    return true;
  }
};

template <typename T, typename As>
struct Codec<std::map<std::string, T>, As> : MapCodec<std::map<std::string, T>, T, As> {};
template <typename T, typename As>
struct Codec<OrderedMap<T>, As> : MapCodec<OrderedMap<T>, T, As> {};

// ---- Fields ----

template <Presence P, typename As, typename Rule, typename T, typename M>
struct FieldSpec {
  // Whatever shapes the generated code is a constant or a type of the entry; the key and the
  // member pointer are its only stored values. That lets readers and writers choose their branch
  // with `if constexpr`.
  static constexpr Presence presence = P;
  using as = As;
  using rule = Rule;
  using record_type = T;
  using member_type = M;
  std::string_view key;
  M T::*member;
};

template <typename M>
concept Emptiable = requires(const M& m) {
  { m.empty() } -> std::convertible_to<bool>;
};

// Makes one table entry and refuses pairings that the readers and writers have no meaning for, at
// the line where the form is declared. A std::optional member marked required fails here, for
// example, as does omit_empty on a member without empty().
template <Presence P, typename As, typename Rule, typename T, typename M>
constexpr FieldSpec<P, As, Rule, T, M> make_field(std::string_view key, M T::*member) {
  constexpr bool opt = is_optional<M>::value;
  if constexpr (P == Presence::required)
    static_assert(!opt, "a std::optional member is read with optional(...) or defaulted(...)");
  if constexpr (P == Presence::optional)
    static_assert(opt, "optional(...) needs a std::optional member; use defaulted(...) for a default");
  if constexpr (P == Presence::defaulted_or_null)
    static_assert(!opt, "a std::optional member reads null as none already: use defaulted(...)");
  if constexpr (P == Presence::flatten)
    static_assert(HasUnionForm<M> && UnionForm<M>::tagging.kind == Tagging::Kind::internal,
                  "flatten(...) takes an internally tagged union");
  if constexpr (std::is_same_v<Rule, OmitNone>) static_assert(opt, "omit_none needs a std::optional member");
  if constexpr (std::is_same_v<Rule, OmitFalse>) static_assert(std::is_same_v<M, bool>, "omit_false needs a bool");
  if constexpr (std::is_same_v<Rule, OmitEmpty>)
    static_assert(!opt && Emptiable<M>, "omit_empty needs a string, list or map member");
  // bool counts as an integral type in C++, so it is excluded by name; omit_false is the rule for
  // it.
  if constexpr (std::is_same_v<Rule, OmitZero>)
    static_assert(std::is_integral_v<M> && !std::is_same_v<M, bool>, "omit_zero needs an integer member");
  // Without this list, an unknown rule type would match no branch of omitted() and the field would
  // quietly be written every time.
  static_assert(std::is_same_v<Rule, Always> || std::is_same_v<Rule, OmitNone> || std::is_same_v<Rule, OmitFalse> ||
                    std::is_same_v<Rule, OmitEmpty> || std::is_same_v<Rule, OmitZero> ||
                    std::is_same_v<Rule, OmitWhenDefault>,
                "the write rule is one of always, omit_none, omit_false, omit_empty, omit_zero, omit_when_default");
  return {key, member};
}

template <typename T>
using FieldTuple = std::remove_cvref_t<decltype(Form<T>::fields)>;
template <typename T>
inline constexpr std::size_t field_count = table_size<FieldTuple<T>>;

// Flags are optional members of a form. A form that does not declare one is treated as having it
// false, so ordinary forms need not mention it.
template <typename T>
constexpr bool form_flag_deny_unknown() {
  if constexpr (requires { Form<T>::deny_unknown; }) return Form<T>::deny_unknown;
  return false;
}
template <typename F>
constexpr bool form_flag_write_only() {
  if constexpr (requires { F::write_only; }) return F::write_only;
  return false;
}

// One default record per type, built at first use and shared from then on. It supplies the value
// that replaces a null in read_field and the one that omit_when_default compares with.
template <typename T>
const T& default_value() {
  static const T value{};
  return value;
}

template <typename T, typename F>
bool field_equal(const T& a, const T& b, const F& f) {
  using M = typename F::member_type;
  return Codec<M, typename F::as>::equal(a.*f.member, b.*f.member);
}

// The rule is part of the field's type, so one branch at most is compiled in, and `always` falls
// through to false. omit_when_default compares with the member of a default record, not with a
// zero value: a member declared `= 5` is left out at 5 and written at 0.
template <typename T, typename F>
bool omitted(const T& record, const F& f) {
  using Rule = typename F::rule;
  const auto& m = record.*f.member;
  if constexpr (std::is_same_v<Rule, OmitNone>) return !m.has_value();
  if constexpr (std::is_same_v<Rule, OmitFalse>) return !m;
  if constexpr (std::is_same_v<Rule, OmitEmpty>) return m.empty();
  if constexpr (std::is_same_v<Rule, OmitZero>) return m == 0;
  if constexpr (std::is_same_v<Rule, OmitWhenDefault>) return field_equal(record, default_value<T>(), f);
  return false;
}

// Its address becomes FieldInfo::read. The field's position is a template argument, so the stored
// function needs nothing but the record's untyped address to find the member and its codec.
template <typename T, std::size_t I>
bool read_field(const Json& in, void* record, ReadContext& cx) {
  constexpr const auto& f = table_at<I>(Form<T>::fields);
  using F = std::remove_cvref_t<decltype(f)>;
  auto& m = static_cast<T*>(record)->*f.member;
  // Null puts back the record's own default for this member, and the codec, which may not accept
  // null, is not asked.
  if constexpr (F::presence == Presence::defaulted_or_null) {
    if (in.is_null()) {
      m = default_value<T>().*f.member;
      return true;
    }
  }
  return Codec<typename F::member_type, typename F::as>::read(in, m, cx);
}

// Declared ahead because read_flat_field names its `info`; the definition further down is needed
// only once that function is instantiated.
template <typename U>
struct UnionTables;

// The flattening counterpart of read_field: it receives the held-back entries instead of one
// value, since a flattened union's tag and fields lie scattered among the record's own keys.
template <typename T, std::size_t I>
bool read_flat_field(MapView held, void* record, ReadContext& cx) {
  constexpr const auto& f = table_at<I>(Form<T>::fields);
  using U = typename std::remove_cvref_t<decltype(f)>::member_type;
  return read_flattened_union(held, &(static_cast<T*>(record)->*f.member), UnionTables<U>::info, cx);
}

// Exactly one of the two thunks is set, and presence tells which, so a reader must test for
// flatten before it calls either.
template <typename T, std::size_t I>
constexpr FieldInfo field_info() {
  constexpr const auto& f = table_at<I>(Form<T>::fields);
  using F = std::remove_cvref_t<decltype(f)>;
  if constexpr (F::presence == Presence::flatten)
    return {f.key, F::presence, nullptr, &read_flat_field<T, I>};
  else
    return {f.key, F::presence, &read_field<T, I>, nullptr};
}

template <typename T>
constexpr bool check_record_form() {
  // A flattened field has no key of its own.
  const auto keys = apply_table([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                               Form<T>::fields);
  // Empty keys are counted and left out of the comparison. The keys "id", "", "name" pass; "id",
  // "id" fail in the loop, and two empty keys fail at the end with a count of 2.
  std::size_t flat = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].empty()) ++flat;
    for (std::size_t j = i + 1; j < keys.size(); ++j)
      if (!keys[i].empty() && keys[i] == keys[j]) return false;
  }
  return flat <= 1;
}

// The keys a flattened union writes stay clear of the record's own keys.
template <typename T>
constexpr bool check_flattened_keys();

template <typename T>
struct RecordTables {
  // Reading begins from T{}, and default_value() holds another one.
  static_assert(std::is_default_constructible_v<T>, "a record is default-constructible: its defaults");
  static_assert(check_record_form<T>(), "a form's keys are distinct and it flattens at most one union");
  static constexpr auto fields = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<FieldInfo, sizeof...(I)>{field_info<T, I>()...};
  }
  (std::make_index_sequence<field_count<T>>{});
  // Worked out from the finished `fields` array, and `info` refers to both, so the three have to
  // stay declared in this order.
  static constexpr bool flattened = [] {
    for (const auto& f : fields)
      if (f.presence == Presence::flatten) return true;
    return false;
  }();
  // Beside a flattened union, a key the record does not know may belong to the union, so the
  // record alone cannot refuse it.
  static_assert(!(flattened && form_flag_deny_unknown<T>()), "a record with a flattened part keeps unknown keys");
  static_assert(check_flattened_keys<T>(),
                "a flattened union's tag and fields must stay clear of the record's own keys");
  static constexpr RecordInfo info{Form<T>::name, fields, form_flag_deny_unknown<T>(), flattened};
};

template <typename T>
struct RecordWriter {
  // Declared here and defined after the unions, because a flattened field is written by
  // UnionWriter, which in turn calls write_members for variants that are records.
  template <typename F>
  static bool put_field(const T& record, const F& f, Json& out, WriteContext& w);
  template <typename F>
  static bool append_field(const T& record, const F& f, std::string& out, bool& first, WriteContext& w);

  static bool write_members(const T& record, Json& out, WriteContext& w) {
    // The && fold writes the fields in table order and stops at the first that fails. An omitted
    // field counts as success, so the ones after it are still written.
    return apply_table([&](const auto&... f) { return (put_field(record, f, out, w) && ...); }, Form<T>::fields);
  }
  static bool append_members(const T& record, std::string& out, bool& first, WriteContext& w) {
    return apply_table([&](const auto&... f) { return (append_field(record, f, out, first, w) && ...); },
                      Form<T>::fields);
  }
};

template <typename T>
constexpr bool record_can_fail() {
  return apply_table(
      [](const auto&... f) {
        // One fallible field is enough. A form with no fields yields false, the value of an empty
        // || fold.
        return (Codec<typename std::remove_cvref_t<decltype(f)>::member_type,
                      typename std::remove_cvref_t<decltype(f)>::as>::can_fail ||
                ...);
      },
      Form<T>::fields);
}

template <typename T>
struct RecordCodec {
  static constexpr bool can_fail = record_can_fail<T>();
  static bool read(const Json& in, T& out, ReadContext& cx) {
    // Placed inside read so that it fires only when something reads the form; writing and
    // comparing a write-only form still compile.
    static_assert(!form_flag_write_only<Form<T>>(), "this form is write-only");
    // A nested record starts from its own defaults, not from whatever its
    // owner's default put in the member, and a failed read leaves out as it was.
    T fresh{};
    if (!read_record(in, &fresh, RecordTables<T>::info, cx)) return false;
    out = std::move(fresh);
    return true;
  }
  static bool write(const T& v, Json& out, WriteContext& w) {
    // Makes `out` an empty object first, since write_members does nothing but add keys to it.
    set_object(out);
    return RecordWriter<T>::write_members(v, out, w);
  }
  static bool append(const T& v, std::string& out, WriteContext& w) {
    out += '{';
    // Shared by the fields and by a flattened union among them, so separators stay right whatever
    // is omitted. With `a` left out, b = 1 and c = 2 give {"b":1,"c":2} and no leading comma.
    bool first = true;
    if (!RecordWriter<T>::append_members(v, out, first, w)) return false;
    out += '}';
    return true;
  }
  static bool equal(const T& a, const T& b) {
    // Compares the members the form lists, each by its own codec. A member that is not in the form
    // has no say in the result.
    return apply_table([&](const auto&... f) { return (field_equal(a, b, f) && ...); }, Form<T>::fields);
  }
};

// ---- Unions ----

template <typename V>
struct VariantSpec {
  // An empty type without a Form is a unit. A type with members and no visible Form fails the
  // assertion below, where it would otherwise be written as a bare spelling and lose its members.
  static constexpr Shape shape = HasForm<V> ? Shape::record : Shape::unit;
  using type = V;
  using as = Auto;
  static_assert(HasForm<V> || std::is_empty_v<V>,
                "a variant type has a Form (declared before the union's), is empty (a unit variant), or is "
                "given with newtype(...)");
  std::string_view spelling;
};

// Describes a variant whose JSON content is the value of one member, read and written by Codec<M,
// As>. The variant type V needs no form of its own.
template <typename As, typename V, typename M>
struct NewtypeSpec {
  static constexpr Shape shape = Shape::newtype;
  using type = V;
  using as = As;
  using member_type = M;
  std::string_view spelling;
  M V::*member;
};

// Deduction also accepts a class derived from a std::variant and returns its base, so a union may
// be the variant itself or a struct built on it. index() and std::get are then applied to the
// base.
template <typename... Ts>
std::variant<Ts...>& as_variant(std::variant<Ts...>& v) {
  return v;
}
template <typename... Ts>
const std::variant<Ts...>& as_variant(const std::variant<Ts...>& v) {
  return v;
}
template <typename U>
using BaseVariant = std::remove_cvref_t<decltype(as_variant(std::declval<U&>()))>;

template <typename U>
using VariantTuple = std::remove_cvref_t<decltype(UnionForm<U>::variants)>;
template <typename U>
inline constexpr std::size_t variant_count = table_size<VariantTuple<U>>;
template <typename U, std::size_t I>
using VariantSpecAt = std::remove_cvref_t<decltype(table_at<I>(std::declval<const VariantTuple<U>&>()))>;

template <typename U>
constexpr bool union_flag_deny_unknown() {
  if constexpr (requires { UnionForm<U>::deny_unknown; }) return UnionForm<U>::deny_unknown;
  return false;
}

// `alt` must be the address that emplace_alternative<U, I> gave for the same I: the cast back to
// the variant's type is not checked.
template <typename U, std::size_t I>
bool read_newtype(const Json& in, void* alt, ReadContext& cx) {
  constexpr const auto& spec = table_at<I>(UnionForm<U>::variants);
  using S = std::remove_cvref_t<decltype(spec)>;
  return Codec<typename S::member_type, typename S::as>::read(in, static_cast<typename S::type*>(alt)->*spec.member,
                                                              cx);
}

template <typename U, std::size_t I>
void* emplace_alternative(void* u) {
  return &as_variant(*static_cast<U*>(u)).template emplace<I>();
}

// Turns a compile-time spec into the row the union reader works from. For a record variant it
// points at that record's static table, and naming the table also runs the record form's own
// checks.
template <typename U, std::size_t I>
constexpr VariantInfo variant_info() {
  using S = VariantSpecAt<U, I>;
  constexpr std::string_view spelling = table_at<I>(UnionForm<U>::variants).spelling;
  if constexpr (S::shape == Shape::newtype)
    return {spelling, Shape::newtype, nullptr, &read_newtype<U, I>, &emplace_alternative<U, I>};
  else if constexpr (S::shape == Shape::record)
    return {spelling, Shape::record, &RecordTables<typename S::type>::info, nullptr, &emplace_alternative<U, I>};
  else
    return {spelling, Shape::unit, nullptr, nullptr, &emplace_alternative<U, I>};
}

// Keys a record form gives (for the clash checks of unions).
template <typename V>
constexpr bool record_has_key(std::string_view key) {
  return apply_table([&](const auto&... f) { return ((f.key == key) || ...); }, Form<V>::fields);
}

// A unit or newtype variant brings no keys of its own. For a record variant every declared key
// counts, even one that a write rule might leave out, because it could still appear.
template <typename T, typename S>
constexpr bool variant_keys_free() {
  if constexpr (S::shape == Shape::record)
    return !apply_table([](const auto&... f) { return (record_has_key<T>(f.key) || ...); },
                       Form<typename S::type>::fields);
  else
    return true;
}

template <typename T>
constexpr bool check_flattened_keys() {
  return apply_table(
      [](const auto&... f) {
        // Fields that are not flattened pass. For a flattened union with tag "kind" and a variant
        // field "id", the record may own neither "kind" nor "id": a reader could not tell whose
        // value it was, and a writer would break add_key's rule that a key is new.
        [[maybe_unused]] auto free = [](const auto& field) {
          using F = std::remove_cvref_t<decltype(field)>;
          if constexpr (F::presence == Presence::flatten) {
            using U = typename F::member_type;
            return !record_has_key<T>(UnionForm<U>::tagging.tag)&&[]<std::size_t... I>(std::index_sequence<I...>) {
              return (variant_keys_free<T, VariantSpecAt<U, I>>() && ...);
            }
            (std::make_index_sequence<variant_count<U>>{});
          } else {
            return true;
          }
        };
        return (free(f) && ...);
      },
      Form<T>::fields);
}

template <typename U>
constexpr bool check_union_form() {
  using Base = BaseVariant<U>;
  constexpr auto kind = UnionForm<U>::tagging.kind;
  return []<std::size_t... I>(std::index_sequence<I...>) {
    bool ok = sizeof...(I) == std::variant_size_v<Base>;
    // Types are compared only when the counts agree, because naming an alternative past the
    // variant's end would not compile. A wrong count thus gives false and the readable message in
    // UnionTables.
    if constexpr (sizeof...(I) == std::variant_size_v<Base>)
      ok = (std::is_same_v<typename VariantSpecAt<U, I>::type, std::variant_alternative_t<I, Base>> && ...);
    std::array<std::string_view, sizeof...(I)> spellings{table_at<I>(UnionForm<U>::variants).spelling...};
    for (std::size_t i = 0; i < spellings.size(); ++i)
      for (std::size_t j = i + 1; j < spellings.size(); ++j)
        if (spellings[i] == spellings[j]) ok = false;
    // The tagging decides which shapes can be written. Internal tagging puts the tag among the
    // variant's fields, so a bare newtype value has no place for it. In external and adjacent
    // tagging the content is reached through spec.member, which a record variant's spec does not
    // have.
    auto shape_ok = []<std::size_t J>(std::integral_constant<std::size_t, J>) {
      using S = VariantSpecAt<U, J>;
      if constexpr (kind == Tagging::Kind::internal) {
        if constexpr (S::shape == Shape::record)
          return !record_has_key<typename S::type>(UnionForm<U>::tagging.tag);
        else
          return S::shape == Shape::unit;
      } else if constexpr (kind == Tagging::Kind::external) {
        return S::shape != Shape::record;
      } else {
        return S::shape == Shape::newtype;
      }
    };
    return ok && (shape_ok(std::integral_constant<std::size_t, I>{}) && ...);
  }
  (std::make_index_sequence<variant_count<U>>{});
}

template <typename U>
struct UnionTables {
  static_assert(check_union_form<U>(),
                "a union lists one variant per alternative, in order, with distinct spellings; internal "
                "tagging takes struct and unit variants whose keys leave the tag free, external tagging "
                "unit and newtype variants, adjacent tagging newtype variants");
  static constexpr auto variants = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<VariantInfo, sizeof...(I)>{variant_info<U, I>()...};
  }
  (std::make_index_sequence<variant_count<U>>{});
  static constexpr UnionInfo info{UnionForm<U>::name, UnionForm<U>::tagging, union_flag_deny_unknown<U>(), variants};
};

template <typename U, std::size_t I>
constexpr bool variant_can_fail() {
  using S = VariantSpecAt<U, I>;
  if constexpr (S::shape == Shape::newtype)
    return Codec<typename S::member_type, typename S::as>::can_fail;
  else if constexpr (S::shape == Shape::record)
    return Codec<typename S::type, Auto>::can_fail;
  else
    return false;
}

template <typename U>
struct UnionWriter {
  // A constant of the class, so the kind can be tested with `if constexpr` and the branches of the
  // other kinds are dropped.
  static constexpr Tagging tagging = UnionForm<U>::tagging;

  // Calls fn(spec, alternative) for the current alternative.
  template <typename Fn>
  static bool dispatch(const U& u, Fn&& fn) {
    const auto& v = as_variant(u);
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool ok = true;
      // The || fold stops at the matching alternative. With index 1 of three, position 0 gives
      // false, position 1 stores fn's result in `ok` and gives true, and position 2 is not tried.
      // The `, true` keeps a failed fn from letting the search go on.
      static_cast<void>(((v.index() == I ? (ok = fn(table_at<I>(UnionForm<U>::variants), std::get<I>(v)), true) : false) || ...));
      return ok;
    }
    (std::make_index_sequence<variant_count<U>>{});
  }

  // The tag and the variant's fields, into an object being built (internal tagging).
  static bool write_members(const U& u, Json& out, WriteContext& w) {
    return dispatch(u, [&](const auto& spec, const auto& alt) {
      // The tag goes first, ahead of the variant's fields. The object is not cleared here because
      // a flattened union writes into its owner's object, which may already hold keys.
      set_string(add_key(out, tagging.tag), spec.spelling);
      using S = std::remove_cvref_t<decltype(spec)>;
      if constexpr (S::shape == Shape::record)
        return RecordWriter<typename S::type>::write_members(alt, out, w);
      else
        return true;
    });
  }
  static bool append_members(const U& u, std::string& out, bool& first, WriteContext& w) {
    return dispatch(u, [&](const auto& spec, const auto& alt) {
      // `first` comes from the caller, so a union flattened after other fields begins with a
      // comma, and one at the start of an object does not.
      append_key(out, first, tagging.tag);
      append_json_string(out, spec.spelling);
      using S = std::remove_cvref_t<decltype(spec)>;
      if constexpr (S::shape == Shape::record)
        return RecordWriter<typename S::type>::append_members(alt, out, first, w);
      else
        return true;
    });
  }

  // With tag "t", content key "c" and the spelling "a", a newtype holding 7 is written
  // {"t":"a","c":7} with adjacent tagging and {"a":7} with external. An external unit is the bare
  // string "a", and an internal variant is {"t":"a", followed by its fields.
  static bool write(const U& u, Json& out, WriteContext& w) {
    if constexpr (tagging.kind == Tagging::Kind::internal) {
      set_object(out);
      return write_members(u, out, w);
    } else {
      return dispatch(u, [&](const auto& spec, const auto& alt) {
        using S = std::remove_cvref_t<decltype(spec)>;
        if constexpr (S::shape == Shape::unit) {
          set_string(out, spec.spelling);
          return true;
        } else {
          set_object(out);
          // Points to the entry that the content is written into. It is the last entry added,
          // after any tag, so no later add_key can move it while the codec is still writing
          // through the pointer.
          Json* content = nullptr;
          if constexpr (tagging.kind == Tagging::Kind::adjacent) {
            set_string(add_key(out, tagging.tag), spec.spelling);
            content = &add_key(out, tagging.content);
          } else {
            content = &add_key(out, spec.spelling);
          }
          return Codec<typename S::member_type, typename S::as>::write(alt.*spec.member, *content, w);
        }
      });
    }
  }

  static bool append(const U& u, std::string& out, WriteContext& w) {
    if constexpr (tagging.kind == Tagging::Kind::internal) {
      out += '{';
      bool first = true;
      if (!append_members(u, out, first, w)) return false;
      out += '}';
      return true;
    } else {
      return dispatch(u, [&](const auto& spec, const auto& alt) {
        using S = std::remove_cvref_t<decltype(spec)>;
        if constexpr (S::shape == Shape::unit) {
          append_json_string(out, spec.spelling);
          return true;
        } else {
          out += '{';
          bool first = true;
          if constexpr (tagging.kind == Tagging::Kind::adjacent) {
            append_key(out, first, tagging.tag);
            append_json_string(out, spec.spelling);
            append_key(out, first, tagging.content);
          } else {
            append_key(out, first, spec.spelling);
          }
          // A failure returns with the object still open, so text appended up to that point is not
          // valid JSON and the caller has to discard it.
          if (!Codec<typename S::member_type, typename S::as>::append(alt.*spec.member, out, w)) return false;
          out += '}';
          return true;
        }
      });
    }
  }

  template <std::size_t I>
  static bool alternative_equal(const BaseVariant<U>& a, const BaseVariant<U>& b) {
    using S = VariantSpecAt<U, I>;
    if constexpr (S::shape == Shape::record) {
      return Codec<typename S::type, Auto>::equal(std::get<I>(a), std::get<I>(b));
    } else if constexpr (S::shape == Shape::newtype) {
      constexpr const auto& spec = table_at<I>(UnionForm<U>::variants);
      return Codec<typename S::member_type, typename S::as>::equal(std::get<I>(a).*spec.member,
                                                                   std::get<I>(b).*spec.member);
    } else {
      // Units hold no data, so equal() has already decided by comparing the indexes.
      return true;
    }
  }

  static bool equal(const U& a, const U& b) {
    const auto& va = as_variant(a);
    const auto& vb = as_variant(b);
    // Must come first: std::get<I> on the side that holds another alternative would throw.
    if (va.index() != vb.index()) return false;
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool same = true;
      // The same stop-at-the-match fold as in dispatch, here with both sides known to hold
      // alternative I.
      static_cast<void>(((va.index() == I ? (same = alternative_equal<I>(va, vb), true) : false) || ...));
      return same;
    }
    (std::make_index_sequence<variant_count<U>>{});
  }
};

template <typename U>
struct UnionCodec {
  static constexpr bool can_fail = []<std::size_t... I>(std::index_sequence<I...>) {
    return (variant_can_fail<U, I>() || ...);
  }
  (std::make_index_sequence<variant_count<U>>{});
  static bool read(const Json& in, U& out, ReadContext& cx) {
    static_assert(!form_flag_write_only<UnionForm<U>>(), "this form is write-only");
    // Reads straight into `out`, without the fresh copy RecordCodec makes, so nothing at this
    // level puts the old value back when the read fails.
    return read_union(in, &out, UnionTables<U>::info, cx);
  }
  static bool write(const U& v, Json& out, WriteContext& w) { return UnionWriter<U>::write(v, out, w); }
  static bool append(const U& v, std::string& out, WriteContext& w) { return UnionWriter<U>::append(v, out, w); }
  static bool equal(const U& a, const U& b) { return UnionWriter<U>::equal(a, b); }
};

// ---- Forms whose reader and writer are compiled once ----
//
// A record or union form read and written in many sources costs each of them
// the whole tree of its nested forms. QIV_RECORD_OUT_OF_LINE(T) beside the
// form makes every source call one copy instead, compiled where
// QIV_RECORD_DEFINE(T) stands (record_define.hpp, in one source of the module).
template <typename T>
inline constexpr bool out_of_line = false;
// Whether writing such a form can fail, as its declaration states it: the
// sources that only call the one copy take this rather than work it out
// from every form nested in it. QIV_RECORD_DEFINE checks the statement.
template <typename T>
inline constexpr bool stated_can_fail = false;

// Names the full codec of a type even when it is marked out_of_line, where Codec<T, Auto> leads to
// the declarations in OutOfLineCodec instead.
template <typename T>
using InlineCodec = std::conditional_t<HasForm<T>, RecordCodec<T>, UnionCodec<T>>;

template <typename T>
constexpr bool form_is_write_only() {
  if constexpr (HasForm<T>)
    return form_flag_write_only<Form<T>>();
  else
    return form_flag_write_only<UnionForm<T>>();
}

template <typename T>
struct OutOfLineCodec {
  // Taken from the statement, so asking for it does not instantiate the nested forms. Enclosing
  // forms build their own can_fail on it, so a wrong statement would spread to them.
  static constexpr bool can_fail = stated_can_fail<T>;
  // For a write-only form the constraint turns a call to read into a compile error; without it the
  // call would compile and fail only at link time.
  static bool read(const Json& in, T& out, ReadContext& cx) requires(!form_is_write_only<T>());
  static bool write(const T& v, Json& out, WriteContext& w);
  static bool append(const T& v, std::string& out, WriteContext& w);
  static bool equal(const T& a, const T& b);
};

// out_of_line<T> has to be set before a source first instantiates this codec. A source that missed
// it would choose the inline base while others chose the shared copy, giving one type two
// definitions.
template <typename T>
requires HasForm<T>
struct Codec<T, Auto> : std::conditional_t<out_of_line<T>, OutOfLineCodec<T>, RecordCodec<T>> {};

// A type with both a Form and a UnionForm would match this and the specialization above equally
// well, and using its codec would not compile.
template <typename U>
requires HasUnionForm<U>
struct Codec<U, Auto> : std::conditional_t<out_of_line<U>, OutOfLineCodec<U>, UnionCodec<U>> {};

// Record fields, written; a flattened union writes its tag and fields in place.
template <typename T>
template <typename F>
bool RecordWriter<T>::put_field(const T& record, const F& f, Json& out, WriteContext& w) {
  using M = typename F::member_type;
  const auto& m = record.*f.member;
  // Tested ahead of omitted(), so no omission rule applies to a flattened union: its tag is
  // written whatever alternative it holds.
  if constexpr (F::presence == Presence::flatten) {
    return UnionWriter<M>::write_members(m, out, w);
  } else {
    if (omitted(record, f)) return true;
    return Codec<M, typename F::as>::write(m, add_key(out, f.key), w);
  }
}

template <typename T>
template <typename F>
bool RecordWriter<T>::append_field(const T& record, const F& f, std::string& out, bool& first, WriteContext& w) {
  using M = typename F::member_type;
  const auto& m = record.*f.member;
  if constexpr (F::presence == Presence::flatten) {
    return UnionWriter<M>::append_members(m, out, first, w);
  } else {
    // Must precede append_key, which would otherwise leave a key without a value in the text and
    // clear `first` for a field that is not there.
    if (omitted(record, f)) return true;
    append_key(out, first, f.key);
    return Codec<M, typename F::as>::append(m, out, w);
  }
}

// ---- Enumerations ----

template <typename E>
struct EnumTables {
  static constexpr std::size_t count = std::size(EnumForm<E>::names);
  static constexpr auto names = [] {
    std::array<std::string_view, count> out{};
    // Copied into string views because EnumInfo holds a span of them, whatever text type the form
    // used for its list.
    for (std::size_t i = 0; i < count; ++i) out[i] = EnumForm<E>::names[i];
    return out;
  }();
  static constexpr auto extra = [] {
    // Extra spellings are an optional part of a form; without them the reader gets an empty list.
    // Each names its enumerator, whose numeric value becomes the index into `names`.
    if constexpr (requires { EnumForm<E>::extra_spellings; }) {
      constexpr std::size_t n = std::size(EnumForm<E>::extra_spellings);
      std::array<EnumSpelling, n> out{};
      for (std::size_t i = 0; i < n; ++i)
        out[i] = {static_cast<std::size_t>(EnumForm<E>::extra_spellings[i].variant),
                  EnumForm<E>::extra_spellings[i].spelling};
      return out;
    } else {
      return std::array<EnumSpelling, 0>{};
    }
  }();
  static constexpr EnumInfo info{names, extra};
};

template <typename E>
requires HasEnumForm<E>
struct Codec<E, Auto> {
  static constexpr bool can_fail = false;
  static bool read(const Json& in, E& out, ReadContext& cx) {
    std::size_t index = 0;
    if (!read_enum(in, EnumTables<E>::info, index, cx)) return false;
    // The index is cast directly, so enumerators must count up from 0 in the order of `names`.
    // With names "a", "b", the text "b" gives index 1 and the enumerator whose value is 1; a gap
    // in the values would select the wrong one.
    out = static_cast<E>(index);
    return true;
  }
  static std::string_view name(E v) {
    // A negative value wraps to a very large index, so the single upper bound below catches it
    // too: -1 becomes the largest std::size_t.
    const auto i = static_cast<std::size_t>(v);
    // bad_enum_value does not return, so the lookup after it runs only with an index inside the
    // table.
    if (i >= EnumTables<E>::count) bad_enum_value(i, EnumTables<E>::count);
    return EnumTables<E>::names[i];
  }
  static bool write(E v, Json& out, WriteContext&) {
    set_string(out, name(v));
    return true;
  }
  static bool append(E v, std::string& out, WriteContext&) {
    append_json_string(out, name(v));
    return true;
  }
  static bool equal(E a, E b) { return a == b; }
};

}  // namespace qiv::rec::detail
