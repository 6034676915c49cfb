// Objects the application registers once and looks up by type from any
// thread (commands find their module's state this way).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>

namespace vorel {

// Thrown by `state<T>()` when nothing of type T was registered. The text
// names the type as the compiler spells it.
class StateNotManaged : public std::runtime_error {
 public:
  explicit StateNotManaged(const std::type_info& type);
  const std::string& type_name() const { return type_name_; }

 private:
  std::string type_name_;
};

std::string demangled_name(const std::type_info& type);

class StateMap {
 public:
  // Registers `value` under T. A second registration of the same type keeps
  // the first and returns false.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return items_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  // The object registered under T, or nullptr.
  template <typename T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mu_);
    auto it = items_.find(std::type_index(typeid(T)));
    if (it == items_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The object registered under T; throws StateNotManaged when there is none.
  template <typename T>
  std::shared_ptr<T> get() const {
    auto value = try_get<T>();
    if (!value) throw StateNotManaged(typeid(T));
    return value;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> items_;
};

}  // namespace vorel
