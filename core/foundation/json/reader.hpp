// Typed reading of a parsed value, failing with serde's texts (error.hpp).
//
//   json::ObjectReader r(value, "struct Settings");  // invalid type unless an object
//   s.name = r.required<std::string>("name");                  // missing field `name`
//   s.port = r.optional<std::uint16_t>("port").value_or(80);   // absent: default; null: error
//   s.token = r.required<std::optional<std::string>>("token"); // absent or null: nullopt
//   s.level = r.required<LogLevel>("level");                   // with a Reader<LogLevel>
//
// Reader<T>::read(value) converts one value. It exists for bool, std::string,
// integers (range checked: "invalid value: integer `-1`, expected u32"),
// double, std::optional, std::vector, std::map<std::string, T> and
// nlohmann::json; a type adds its own by specializing Reader, and an enum
// named by a table does it in one line with read_enum. Members not asked for
// are ignored; the first failing request is the error.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/foundation/json/error.hpp"

namespace core::json {

template <class T>
struct Reader;

template <class T>
T read(const nlohmann::json& value) {
  return Reader<T>::read(value);
}

template <>
struct Reader<bool> {
  static bool read(const nlohmann::json& v) {
    if (!v.is_boolean()) throw invalid_type(v, "a boolean");
    return v.get<bool>();
  }
};

template <>
struct Reader<std::string> {
  static std::string read(const nlohmann::json& v) {
    if (!v.is_string()) throw invalid_type(v, "a string");
    return v.get_ref<const std::string&>();
  }
};

// i32, u64, ...: the names serde gives the integer types.
template <std::integral T>
  requires(!std::same_as<T, bool>)
struct Reader<T> {
  static T read(const nlohmann::json& v) {
    const std::string what = fmt::format("{}{}", std::is_signed_v<T> ? 'i' : 'u', sizeof(T) * 8);
    if (v.is_number_unsigned()) {
      if (const auto n = v.get<std::uint64_t>(); std::in_range<T>(n)) return static_cast<T>(n);
      throw invalid_value(v, what);
    }
    if (v.is_number_integer()) {
      if (const auto n = v.get<std::int64_t>(); std::in_range<T>(n)) return static_cast<T>(n);
      throw invalid_value(v, what);
    }
    throw invalid_type(v, what);
  }
};

template <>
struct Reader<double> {
  static double read(const nlohmann::json& v) {
    if (!v.is_number()) throw invalid_type(v, "f64");
    return v.get<double>();
  }
};

template <>
struct Reader<nlohmann::json> {
  static nlohmann::json read(const nlohmann::json& v) { return v; }
};

// null is absent; anything else must be a T.
template <class T>
struct Reader<std::optional<T>> {
  static std::optional<T> read(const nlohmann::json& v) {
    if (v.is_null()) return std::nullopt;
    return Reader<T>::read(v);
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static std::vector<T> read(const nlohmann::json& v) {
    if (!v.is_array()) throw invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(Reader<T>::read(item));
    return out;
  }
};

template <class T>
struct Reader<std::map<std::string, T>> {
  static std::map<std::string, T> read(const nlohmann::json& v) {
    if (!v.is_object()) throw invalid_type(v, "a map");
    std::map<std::string, T> out;
    for (const auto& [name, item] : v.items()) out.emplace(name, Reader<T>::read(item));
    return out;
  }
};

// The index of the name a unit variant is written with: a string, or serde's
// other form, an object with that one name and a null value. Otherwise
// "unknown variant `x`, expected ..." or an invalid type ("string or map").
std::size_t read_variant(const nlohmann::json& v, std::span<const std::string_view> names);

// For an enum whose enumerator with value i is written as names[i]:
//   template <> struct json::Reader<Level> {
//     static Level read(const nlohmann::json& v) { return json::read_enum<Level>(v, kLevelNames); }
//   };
template <class E, std::size_t N>
E read_enum(const nlohmann::json& v, const std::array<std::string_view, N>& names) {
  return static_cast<E>(read_variant(v, names));
}

template <class E, std::size_t N>
std::string_view enum_name(E value, const std::array<std::string_view, N>& names) {
  return names.at(static_cast<std::size_t>(value));
}

namespace detail {
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
}  // namespace detail

// The members of one object, read by name. Holds a reference: the value must
// outlive the reader.
class ObjectReader {
 public:
  // `expected` names what the value should have been ("struct DesktopState").
  explicit ObjectReader(const nlohmann::json& value, std::string_view expected = "a map");
  ObjectReader(nlohmann::json&&, std::string_view = {}) = delete;

  // The member, or nullptr.
  const nlohmann::json* find(std::string_view name) const;

  // Absent fails with "missing field `name`", except for a std::optional T,
  // which is then nullopt (as it is for null).
  template <class T>
  T required(std::string_view name) const {
    if (const auto* v = find(name)) return Reader<T>::read(*v);
    if constexpr (detail::is_optional<T>) {
      return std::nullopt;
    } else {
      throw missing_field(name);
    }
  }

  // nullopt when absent; a present member must be a T (null included).
  template <class T>
  std::optional<T> optional(std::string_view name) const {
    if (const auto* v = find(name)) return Reader<T>::read(*v);
    return std::nullopt;
  }

 private:
  const nlohmann::json& value_;
};

}  // namespace core::json
