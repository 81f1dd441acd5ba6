#pragma once
// Member tables: each record is described once, and the reader and all writers are driven
// from that description. A table is a constexpr value found by argument-dependent lookup:
//
//   constexpr auto json_schema(std::type_identity<Product>) {
//     using namespace base::json;
//     return record<Product>("struct Product",
//                            field("name", &Product::name).required(),
//                            field("version", &Product::version).required());
//   }
//
// Defaults are the record's default member initialisers; `std::optional` members are the
// optional ones (absent or null reads as none).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace base::json {

enum class Need : uint8_t {
  Default,   // absent: the default (none for an optional)
  Required,  // absent: "missing field" (object), "invalid length" (array)
  Element,   // absent from an object: the default; the array form must still hold its element
};
// When a member is left out of every written form.
enum class Omit : uint8_t {
  Never,    // always written (an absent optional as null)
  IfNone,   // absent optional
  IfEmpty,  // empty text, list or map
  IfFalse,  // false flag
  Always,   // read only (legacy keys)
};
// Changes only the expectation word of type errors: "usize" instead of "u64", "path string".
enum class Flavor : uint8_t { Plain, Usize, Path };

template <class T, class M>
struct Field {
  using record_type = T;
  using member_type = M;
  std::string_view name;
  M T::*ptr;
  Need need = Need::Default;
  Omit omit = Omit::Never;
  std::string_view alias{};  // second accepted name on reading (camelCase twin); never written
  Flavor flavor = Flavor::Plain;

  constexpr Field required() const { Field f = *this; f.need = Need::Required; return f; }
  constexpr Field needs_element() const { Field f = *this; f.need = Need::Element; return f; }
  constexpr Field omit_if_none() const { Field f = *this; f.omit = Omit::IfNone; return f; }
  constexpr Field omit_if_empty() const { Field f = *this; f.omit = Omit::IfEmpty; return f; }
  constexpr Field omit_if_false() const { Field f = *this; f.omit = Omit::IfFalse; return f; }
  constexpr Field read_only() const { Field f = *this; f.omit = Omit::Always; return f; }
  constexpr Field also(std::string_view twin) const { Field f = *this; f.alias = twin; return f; }
  constexpr Field usize() const { Field f = *this; f.flavor = Flavor::Usize; return f; }
  constexpr Field path() const { Field f = *this; f.flavor = Flavor::Path; return f; }
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*ptr) {
  return Field<T, M>{name, ptr};
}

template <class T, class... F>
struct RecordSchema {
  using type = T;
  static constexpr size_t size = sizeof...(F);
  static_assert(size <= 64, "a record has at most 64 members");
  std::string_view expecting;  // "struct Product", "struct variant AgentEvent::Status"
  std::tuple<F...> fields;
  bool object_only = false;  // no array form (records that read any member name)

  constexpr RecordSchema only_object() const { RecordSchema r = *this; r.object_only = true; return r; }
};

template <class T, class... F>
constexpr RecordSchema<T, F...> record(std::string_view expecting, F... fields) {
  return RecordSchema<T, F...>{expecting, std::tuple<F...>{fields...}};
}

// A tagged union: the record `T` holds a std::variant whose alternatives are records, in the
// kinds' declaration order; `names` are the tag texts in that order.
template <class T, class V, size_t N>
struct UnionSchema {
  using type = T;
  using variant_type = V;
  static constexpr size_t size = N;
  std::string_view tag;        // "type", "kind"
  std::string_view expecting;  // "internally tagged enum AgentEvent"
  V T::*variant;
  std::array<std::string_view, N> names;
  // "variant index 0 <= i < N": buffered copies may name the kind by its index.
  std::string_view index_expecting;

  // Index of a tag text: length first, then bytes. N when unknown.
  constexpr size_t lookup(std::string_view s) const {
    for (size_t i = 0; i < N; ++i)
      if (names[i].size() == s.size() && names[i] == s) return i;
    return N;
  }
};

template <class T, class V, class... Names>
constexpr UnionSchema<T, V, sizeof...(Names)> tagged(std::string_view tag, std::string_view expecting,
                                                     V T::*variant, std::string_view index_expecting,
                                                     Names... names) {
  static_assert(std::variant_size_v<V> == sizeof...(Names), "one tag text per alternative");
  return {tag, expecting, variant, {std::string_view(names)...}, index_expecting};
}

// A word enum: an enum class written as one of its words. Declare beside the type:
//   constexpr auto json_words(std::type_identity<Stage>) {
//     return base::json::words<Stage>("dev", "beta", "prod");  // enum values 0, 1, 2
//   }
// Read from the word as a string or from an object with one member, the word, whose value
// is null; an unknown word gives "unknown variant `w`, expected one of `dev`, `beta`, `prod`",
// any other value "expected value".
template <class E, size_t N>
struct WordsSchema {
  std::array<std::string_view, N> names;
};
template <class E, class... Names>
constexpr WordsSchema<E, sizeof...(Names)> words(Names... names) {
  return {{std::string_view(names)...}};
}
template <class E>
concept WordType = std::is_enum_v<E> && requires { json_words(std::type_identity<E>{}); };
template <class E>
inline constexpr auto words_of = json_words(std::type_identity<E>{});
template <class E>
constexpr std::string_view word_of(E e) {
  auto i = static_cast<size_t>(e);
  return i < words_of<E>.names.size() ? words_of<E>.names[i] : std::string_view();
}

template <class T>
concept HasSchema = requires { json_schema(std::type_identity<T>{}); };

template <class T>
inline constexpr auto schema_of = json_schema(std::type_identity<T>{});

template <class S>
struct is_union_schema : std::false_type {};
template <class T, class V, size_t N>
struct is_union_schema<UnionSchema<T, V, N>> : std::true_type {};

template <class T>
concept RecordType = HasSchema<T> && !is_union_schema<std::remove_cv_t<decltype(schema_of<T>)>>::value;
template <class T>
concept UnionType = HasSchema<T> && is_union_schema<std::remove_cv_t<decltype(schema_of<T>)>>::value;

}  // namespace base::json
