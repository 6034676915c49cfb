/*
 * Gives a run's Status its name and its JSON object, which holds only the fields that the current
 * alternative has.
 */
#include "core/services/cli/status.hpp"

#include <nlohmann/json.hpp>

namespace core::cli {

namespace {
nlohmann::json code(const std::optional<int>& c) { return c ? nlohmann::json(*c) : nlohmann::json(nullptr); }
}  // namespace

const char* Status::kind() const {
  // Follows the order of the variant's alternatives: index 2, Failed, gives "failed". Change both
  // together.
  static constexpr const char* kinds[] = {"running", "succeeded", "failed", "cancelled"};
  return kinds[value.index()];
}

void to_json(nlohmann::json& j, const Status& s) {
  j = nlohmann::json::object();
  j["kind"] = s.kind();
  if (auto v = s.get_if<Status::Succeeded>()) {
    j["exit_code"] = v->exit_code;
  } else if (auto v = s.get_if<Status::Failed>()) {
    j["exit_code"] = code(v->exit_code);
    j["message"] = v->message;
  } else if (auto v = s.get_if<Status::Cancelled>()) {
    j["exit_code"] = code(v->exit_code);
  }
}

}  // namespace core::cli
