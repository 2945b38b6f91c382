// Record forms: the one reader and writer of the JSON forms of records.
//
// A record is a plain struct whose default member initialisers are its
// defaults. Its JSON form is a short field table, declared once as a
// specialisation of Form<T>; everything else (key order, absent keys, null,
// unknown and repeated keys, the array form, integer widths, the error texts)
// is done here, the same way for every record:
//
//   struct Budget {
//     std::optional<std::uint64_t> max_steps;
//     std::optional<std::uint32_t> max_model_calls;
//   };
//   template <> struct qiv::rec::Form<Budget> {
//     static constexpr std::string_view name = "Budget";
//     static constexpr auto fields = Table{
//         defaulted<usize>("max_steps", &Budget::max_steps, always),
//         defaulted("max_model_calls", &Budget::max_model_calls, always)};
//   };
//
//   auto budget = qiv::rec::read<Budget>(json);      // std::expected<Budget, ReadError>
//   std::string text = qiv::rec::write_text(*budget);
//
// Fields, in declaration order (the order keys are written and the order of
// the array form):
//   required(key, &T::m [, rule])   absent: "missing field `key`"; never std::optional.
//   optional(key, &T::m, rule)      m is std::optional: absent and null read as none;
//                                   the array form must still hold its element.
//   defaulted(key, &T::m, rule)     absent (also past the end of the array form)
//                                   keeps the default of a default-constructed T;
//                                   null is a wrong type, unless m is std::optional
//                                   ("optional, defaulted to none").
//   defaulted_or_null(key, &T::m, rule)
//                                   like defaulted, and null also gives the default.
//   flatten(&T::m)                  m is an internally tagged union whose tag and
//                                   fields stand beside the record's own keys. Such
//                                   a record has no array form. Declare it last:
//                                   it is written where it stands in the table.
// Write rules: always (none written as null), omit_none, omit_false,
// omit_empty, omit_zero, omit_when_default (equal to the default-constructed
// record's value).
//
// Value types by C++ type: std::string, bool, std::uint16_t ("u16"),
// std::uint32_t ("u32"), std::uint64_t ("u64"), qiv::JsonU128 ("u128"; see
// wide_integers below), std::int64_t ("i64"), double
// ("f64", finite only), qiv::Json (any value, null included),
// std::optional<X> (null is none), std::vector<X> (a sequence),
// std::set<X> (a sequence, written in the set's order, a repeated element
// kept once), std::pair<X, Y> (an array of exactly two elements),
// std::map<std::string, X> (held and written in byte order of the keys),
// OrderedMap<X> (insertion order), qiv::Timestamp (RFC 3339 text), records,
// unions and enums with a form. A form override is given as the first template
// argument of a field (or of an entry point) and reaches through optional,
// list and map: `usize` (a std::uint64_t count whose errors say "usize";
// std::size_t is std::uint64_t here, so a count needs the override),
// `timestamp_array` (a qiv::Timestamp as nine integers).
//
// Unions derive from std::variant; every alternative is a record with its own
// Form (a struct variant: its Form's name is the variant's name in errors), an
// empty struct without a Form (a unit variant), or a struct of one member
// written as that member alone (a newtype variant):
//
//   struct General { std::optional<std::string> model; };
//   struct Named { std::string name; };
//   struct WorkTarget : std::variant<General, Named> { using variant::variant; };
//   template <> struct qiv::rec::UnionForm<WorkTarget> {
//     static constexpr std::string_view name = "WorkTarget";
//     static constexpr Tagging tagging = internal_tag("kind");
//     static constexpr auto variants = Table{variant<General>("general"),
//                                            variant<Named>("agent")};
//     // static constexpr bool deny_unknown = true;  // variants refuse unknown keys
//   };
// Taggings: internal_tag(tag) (struct and unit variants: {"kind": "agent",
// "name": "a"}), external_tag (unit and newtype variants: "text" or
// {"other": "pdf"}), adjacent_tag(tag, content) (newtype variants:
// {"scope": "agent", "id": "a1"}). A newtype variant is declared as
// newtype("other", &OtherKind::name). The variants are listed in the order of
// the std::variant's alternatives. Declare the variants' Forms before the
// UnionForm.
//
// An internally tagged union holds its entries back until it meets its tag, and
// so does a record for its flattened union. Everything read from held-back
// entries may give a tag as the variant's index ({"type": 3}), and an array
// there with elements left over says how many it took ("invalid length 4,
// expected 3 elements in sequence") where a plain value says "expected fewer
// elements in array".
//
// Enumerations of plain names: values 0..n-1, names in that order, and any
// further spellings accepted on reading:
//   template <> struct qiv::rec::EnumForm<RiskTier> {
//     static constexpr std::string_view names[] = {"read", "observe", "mutate"};
//     static constexpr ExtraSpelling<RiskTier> extra_spellings[] = {
//         {RiskTier::observe, "device_read"}};  // optional member
//   };
//
// Optional knobs of a Form: `static constexpr bool deny_unknown = true;`
// (unknown keys refused, not skipped), `static constexpr bool write_only =
// true;` (the form is never read; reading it does not compile) and
// `static constexpr bool wide_integers = true;` (read_text of this record
// keeps integers beyond 64 bits exactly, so its u128 fields read every
// value they write; elsewhere in the text such an integer is no float).
//
// Reading: read<T>(value) reads a parsed value (a key repeated in its text
// already holds its later value); read_text<T>(text) parses the text itself and
// refuses a field given twice ("duplicate field `k`"), even with equal values.
// Both take any type above, not only records: read<std::vector<Mail>>(value).
// read_content<T>(value) reads as from content a tagged union held back.
// A failed read gives the first fault's message and nothing of the value.
//
// A value type with a JSON form of its own (not a record, union or enum)
// specialises detail::Codec<T, As> with can_fail, read, write, append and equal
// as the codecs in internal/record_detail.hpp do, reporting faults through
// detail::fail and detail::fail_type so that texts stay uniform.
//
// A form read or written in many sources is compiled once: beside its Form or
// UnionForm (at namespace scope, after the forms it holds),
//   QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::Run);
// and in one source of its module
//   #include "qiv/core/record_define.hpp"
//   QIV_RECORD_DEFINE(qiv::orchestrate::Run);
// Every other source then calls that copy instead of compiling the reader and
// writer of the form and of every form nested in it. A form whose writing can
// fail (see Writing) says so where it is declared, so that those sources need
// not look into its nested forms to know it:
//   QIV_RECORD_OUT_OF_LINE_CAN_FAIL(qiv::orchestrate::Layout);
// and QIV_RECORD_DEFINE refuses to compile a statement that is wrong either way.
//
// Writing: write_value and write_text give the same keys in the same order;
// write_text(x) == print_json(write_value(x)) byte for byte. Forms holding a
// value whose writing can fail (a Timestamp in text form, a double) are written
// with the try_ functions only; can_fail<T> says which.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/timestamp.hpp"

namespace qiv::rec {

// ---- What a type specialises to have a JSON form ----

template <typename T>
struct Form;  // records: name, fields [, deny_unknown, write_only]
template <typename U>
struct UnionForm;  // tagged unions: name, tagging, variants [, deny_unknown, write_only]
template <typename E>
struct EnumForm;  // enumerations: names [, extra_spellings]

// The field table of a Form and the variant table of a UnionForm. Every
// source that includes a form's header builds its table; a std::tuple made
// that the larger part of compiling such a header (its constructors resolved
// over every entry of every table), so a table is this plain aggregate with a
// single constructor. A std::tuple is still taken.
namespace detail {
template <std::size_t I, typename E>
struct TableSlot {
  E value;
};
template <typename Seq, typename... Es>
struct TableSlots;
template <std::size_t... I, typename... Es>
struct TableSlots<std::index_sequence<I...>, Es...> : TableSlot<I, Es>... {};
}  // namespace detail

template <typename... Es>
struct Table : detail::TableSlots<std::index_sequence_for<Es...>, Es...> {
  constexpr Table(Es... entries) : detail::TableSlots<std::index_sequence_for<Es...>, Es...>{{entries}...} {}
};

// The entry at index I of a table.
template <std::size_t I, typename E>
constexpr const E& table_at(const detail::TableSlot<I, E>& slot) {
  return slot.value;
}
template <std::size_t I, typename... Es>
constexpr const auto& table_at(const std::tuple<Es...>& table) {
  return std::get<I>(table);
}

template <typename E>
struct ExtraSpelling {
  E variant;
  std::string_view spelling;
};

struct Tagging {
  enum class Kind : std::uint8_t { internal, external, adjacent };
  Kind kind = Kind::external;
  std::string_view tag;
  std::string_view content;
};
constexpr Tagging internal_tag(std::string_view tag) { return {Tagging::Kind::internal, tag, {}}; }
constexpr Tagging adjacent_tag(std::string_view tag, std::string_view content) {
  return {Tagging::Kind::adjacent, tag, content};
}
inline constexpr Tagging external_tag{Tagging::Kind::external, {}, {}};

// ---- Write rules ----

struct Always {};
struct OmitNone {};
struct OmitFalse {};
struct OmitEmpty {};
struct OmitZero {};
struct OmitWhenDefault {};
inline constexpr Always always{};
inline constexpr OmitNone omit_none{};
inline constexpr OmitFalse omit_false{};
inline constexpr OmitEmpty omit_empty{};
inline constexpr OmitZero omit_zero{};
inline constexpr OmitWhenDefault omit_when_default{};

// ---- Form overrides ----

struct usize {};            // a std::uint64_t count; errors name it "usize"
struct timestamp_array {};  // a qiv::Timestamp written as nine integers

// ---- Errors ----

struct ReadError {
  std::string message;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

struct WriteError {
  std::string message;
  friend bool operator==(const WriteError&, const WriteError&) = default;
};

// ---- A map that keeps its keys in insertion order ----
//
// Inserting a key that is present replaces its value where it stands, as a
// parsed JSON object does with a repeated key. A key is never changed through
// an iterator: past a few entries the map finds keys through a hash index of
// positions, which would no longer match.
template <typename T>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, T>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> entries) {
    for (const auto& [key, value] : entries) insert_or_assign(key, value);
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  iterator find(std::string_view key) { return entries_.begin() + static_cast<std::ptrdiff_t>(position(key)); }
  const_iterator find(std::string_view key) const {
    return entries_.begin() + static_cast<std::ptrdiff_t>(position(key));
  }
  bool contains(std::string_view key) const { return position(key) != entries_.size(); }

  T& insert_or_assign(std::string key, T value) {
    if (const std::size_t at = position(key); at != entries_.size()) {
      entries_[at].second = std::move(value);
      return entries_[at].second;
    }
    T& added = entries_.emplace_back(std::move(key), std::move(value)).second;
    if (!slots_.empty() && entries_.size() * 2 <= slots_.size())
      place(entries_.size() - 1);
    else if (entries_.size() > kLinearUpTo)
      reindex();
    return added;
  }
  bool erase(std::string_view key) {
    const std::size_t at = position(key);
    if (at == entries_.size()) return false;
    if (!slots_.empty()) unplace(at);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    if (entries_.size() <= kLinearUpTo || entries_.size() * 16 < slots_.size()) {
      reindex();  // a table far larger than the map would make every erase slow
    } else if (at < entries_.size()) {
      // The entries after it moved down one place (the erase is linear already).
      for (auto& held : slots_)
        if (held > at + 1) --held;
    }
    return true;
  }

  // Same entries in the same order.
  friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.entries_ == b.entries_; }

 private:
  // Below this a scan of the entries is as quick as hashing the key.
  static constexpr std::size_t kLinearUpTo = 8;

  // The index of key, or size() when absent.
  std::size_t position(std::string_view key) const {
    if (slots_.empty()) {
      for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].first == key) return i;
      return entries_.size();
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = std::hash<std::string_view>{}(key) & mask;; s = (s + 1) & mask) {
      const std::uint32_t held = slots_[s];
      if (held == 0) return entries_.size();
      if (entries_[held - 1].first == key) return held - 1;
    }
  }
  // Open addressing with linear probing; a slot holds a position plus one, 0
  // is empty. The table is kept at most half full, so a probe ends soon.
  void place(std::size_t at) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = std::hash<std::string_view>{}(entries_[at].first) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = static_cast<std::uint32_t>(at + 1);
  }
  // Empties the slot of position at and moves later entries of its probe run
  // back, so that no run has a hole a lookup would stop at.
  void unplace(std::size_t at) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = std::hash<std::string_view>{}(entries_[at].first) & mask;
    while (slots_[hole] != at + 1) hole = (hole + 1) & mask;
    for (std::size_t next = (hole + 1) & mask; slots_[next] != 0; next = (next + 1) & mask) {
      const std::size_t home = std::hash<std::string_view>{}(entries_[slots_[next] - 1].first) & mask;
      // The entry at next may fill the hole when its home is not after the
      // hole in the run (cyclically, within (hole, next]).
      const bool home_after_hole = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
      if (home_after_hole) continue;
      slots_[hole] = slots_[next];
      hole = next;
    }
    slots_[hole] = 0;
  }
  void reindex() {
    slots_.clear();
    if (entries_.size() <= kLinearUpTo) return;
    std::size_t capacity = 32;
    while (capacity < entries_.size() * 4) capacity *= 2;
    slots_.assign(capacity, 0);
    for (std::size_t i = 0; i < entries_.size(); ++i) place(i);
  }

  std::vector<value_type> entries_;
  std::vector<std::uint32_t> slots_;
};

}  // namespace qiv::rec

#include "qiv/core/internal/record_detail.hpp"

#define QIV_RECORD_OUT_OF_LINE(...)                                        \
  template <>                                                              \
  inline constexpr bool qiv::rec::detail::out_of_line<__VA_ARGS__> = true; \
  extern template struct qiv::rec::detail::OutOfLineCodec<__VA_ARGS__>
#define QIV_RECORD_OUT_OF_LINE_CAN_FAIL(...)                                   \
  template <>                                                                  \
  inline constexpr bool qiv::rec::detail::stated_can_fail<__VA_ARGS__> = true; \
  QIV_RECORD_OUT_OF_LINE(__VA_ARGS__)

namespace qiv::rec {

// ---- Declaring fields (inside a Form's `fields` tuple) ----

template <typename As = detail::Auto, typename T, typename M, typename Rule = Always>
constexpr auto required(std::string_view key, M T::*member, Rule = {}) {
  return detail::make_field<detail::Presence::required, As, Rule>(key, member);
}
template <typename As = detail::Auto, typename T, typename M, typename Rule>
constexpr auto optional(std::string_view key, M T::*member, Rule) {
  return detail::make_field<detail::Presence::optional, As, Rule>(key, member);
}
template <typename As = detail::Auto, typename T, typename M, typename Rule>
constexpr auto defaulted(std::string_view key, M T::*member, Rule) {
  return detail::make_field<detail::Presence::defaulted, As, Rule>(key, member);
}
template <typename As = detail::Auto, typename T, typename M, typename Rule>
constexpr auto defaulted_or_null(std::string_view key, M T::*member, Rule) {
  return detail::make_field<detail::Presence::defaulted_or_null, As, Rule>(key, member);
}
template <typename T, typename M>
constexpr auto flatten(M T::*member) {
  return detail::make_field<detail::Presence::flatten, detail::Auto, Always>({}, member);
}

// ---- Declaring union variants (inside a UnionForm's `variants` tuple) ----

// A struct variant (V has a Form) or a unit variant (V is empty, without a Form).
template <typename V>
constexpr auto variant(std::string_view spelling) {
  return detail::VariantSpec<V>{spelling};
}
// A variant written as its one member.
template <typename As = detail::Auto, typename V, typename M>
constexpr auto newtype(std::string_view spelling, M V::*member) {
  return detail::NewtypeSpec<As, V, M>{spelling, member};
}

// ---- Reading ----

template <typename T, typename As = detail::Auto>
[[nodiscard]] std::expected<T, ReadError> read(const Json& value) {
  detail::ReadContext cx;
  T out{};
  if (!detail::Codec<T, As>::read(value, out, cx)) return std::unexpected(ReadError{std::move(cx.error)});
  return out;
}

// Parses with every repeated key kept, so that a field given twice is refused;
// a syntax error gives the parser's message with its line and column.
namespace detail {
template <typename T>
constexpr bool reads_wide_integers() {
  if constexpr (requires { Form<T>::wide_integers; }) {
    return Form<T>::wide_integers;
  } else {
    return false;
  }
}
}  // namespace detail

template <typename T, typename As = detail::Auto>
[[nodiscard]] std::expected<T, ReadError> read_text(std::string_view text) {
  auto parsed =
      parse_json(text, {.keep_duplicate_keys = true, .wide_integers = detail::reads_wide_integers<T>()});
  if (!parsed) return std::unexpected(ReadError{std::move(parsed.error().message)});
  detail::ReadContext cx;
  cx.from_text = true;
  T out{};
  if (!detail::Codec<T, As>::read(*parsed, out, cx)) return std::unexpected(ReadError{std::move(cx.error)});
  return out;
}

// Reads a value as a tagged union reads the content it held back: an array
// with elements left over says how many it took ("expected 7 elements in
// sequence") and a tag may also be a variant index. For readers that take
// content another reader captured.
template <typename T, typename As = detail::Auto>
[[nodiscard]] std::expected<T, ReadError> read_content(const Json& value) {
  detail::ReadContext cx;
  cx.buffered = true;
  T out{};
  if (!detail::Codec<T, As>::read(value, out, cx)) return std::unexpected(ReadError{std::move(cx.error)});
  return out;
}

// ---- Writing ----

// True when writing T can fail; such forms have only the try_ writers.
template <typename T, typename As = detail::Auto>
inline constexpr bool can_fail = detail::Codec<T, As>::can_fail;

template <typename T, typename As = detail::Auto>
[[nodiscard]] std::expected<Json, WriteError> try_write_value(const T& value) {
  detail::WriteContext w;
  Json out;
  if (!detail::Codec<T, As>::write(value, out, w)) return std::unexpected(WriteError{std::move(w.error)});
  return out;
}

// Appends the compact text; on failure `out` is left as it was.
template <typename T, typename As = detail::Auto>
[[nodiscard]] std::expected<void, WriteError> try_append_text(std::string& out, const T& value) {
  detail::WriteContext w;
  const auto size = out.size();
  if (!detail::Codec<T, As>::append(value, out, w)) {
    out.resize(size);
    return std::unexpected(WriteError{std::move(w.error)});
  }
  return {};
}

template <typename T, typename As = detail::Auto>
[[nodiscard]] std::expected<std::string, WriteError> try_write_text(const T& value) {
  std::string out;
  if (auto r = try_append_text<T, As>(out, value); !r) return std::unexpected(std::move(r).error());
  return out;
}

// Sets object[key] (in place when the key is present); on failure the object
// is unchanged.
template <typename T, typename As = detail::Auto>
[[nodiscard]] std::expected<void, WriteError> try_write_key(Json& object, std::string_view key, const T& value) {
  auto written = try_write_value<T, As>(value);
  if (!written) return std::unexpected(std::move(written).error());
  object[std::string(key)] = std::move(*written);
  return {};
}

template <typename T, typename As = detail::Auto>
Json write_value(const T& value) {
  static_assert(!can_fail<T, As>, "writing this form can fail: use try_write_value");
  detail::WriteContext w;
  Json out;
  detail::Codec<T, As>::write(value, out, w);
  return out;
}

template <typename T, typename As = detail::Auto>
void append_text(std::string& out, const T& value) {
  static_assert(!can_fail<T, As>, "writing this form can fail: use try_append_text");
  detail::WriteContext w;
  detail::Codec<T, As>::append(value, out, w);
}

template <typename T, typename As = detail::Auto>
std::string write_text(const T& value) {
  std::string out;
  append_text<T, As>(out, value);
  return out;
}

template <typename T, typename As = detail::Auto>
void write_key(Json& object, std::string_view key, const T& value) {
  object[std::string(key)] = write_value<T, As>(value);
}

// ---- Equality ----

// Compares what the form carries: the fields of the tables (members kept only
// in memory are skipped), Json values by json_equal.
template <typename T, typename As = detail::Auto>
bool equal(const T& a, const T& b) {
  return detail::Codec<T, As>::equal(a, b);
}

}  // namespace qiv::rec
