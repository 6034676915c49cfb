// Writing a record as a JSON object, member by member in the order written
// (the record's declaration order); the counterpart of ObjectReader.
//
//   void to_json(nlohmann::ordered_json& j, const Entry& e) {
//     json::ObjectWriter(j)
//         .member("id", e.id)                       // any value with a JSON form
//         .member("cpus", e.cpus)                   // a std::optional: null when empty
//         .member("at", e.at, time::to_rfc3339)     // written as to_rfc3339(e.at)
//         .optional("target", e.target)             // left out when empty
//         .flag("ephemeral", e.ephemeral);          // true, or left out
//   }
//
// A value is written through its to_json (a nested view becomes a nested
// object); a double that is not finite is written as null.
#pragma once

#include <concepts>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace core::json {

namespace detail {
template <class T>
inline constexpr bool is_optional_value = false;
template <class T>
inline constexpr bool is_optional_value<std::optional<T>> = true;

nlohmann::ordered_json number(double value);

template <class T>
nlohmann::ordered_json value_of(const T& value) {
  if constexpr (std::floating_point<T>) {
    return number(static_cast<double>(value));
  } else {
    return nlohmann::ordered_json(value);
  }
}
}  // namespace detail

// Fills one object. Holds a reference: `out` must outlive the writer.
class ObjectWriter {
 public:
  // Makes `out` an empty object (written as {} if nothing is added).
  explicit ObjectWriter(nlohmann::ordered_json& out);

  // Always written: as(value); a std::optional is as(*value), or null when empty.
  template <class T, class As = std::identity>
  ObjectWriter& member(std::string_view name, const T& value, As as = {}) {
    if constexpr (detail::is_optional_value<T>) {
      return put(name, value ? detail::value_of(std::invoke(as, *value)) : nlohmann::ordered_json(nullptr));
    } else {
      return put(name, detail::value_of(std::invoke(as, value)));
    }
  }

  // Written as as(*value) when it holds one (an empty string too), left out when empty.
  template <class T, class As = std::identity>
  ObjectWriter& optional(std::string_view name, const std::optional<T>& value, As as = {}) {
    if (value) put(name, detail::value_of(std::invoke(as, *value)));
    return *this;
  }

  // Written as true when set, left out when false.
  ObjectWriter& flag(std::string_view name, bool set);

 private:
  ObjectWriter& put(std::string_view name, nlohmann::ordered_json value);

  nlohmann::ordered_json& out_;
};

}  // namespace core::json
