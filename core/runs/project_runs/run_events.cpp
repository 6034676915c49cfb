/*
 * Turns run events into ordered JSON objects for the pages and flattens a CLI status into the
 * text, exit code and error that a status event carries.
 */
#include "core/runs/project_runs/run_events.hpp"

#include <variant>

namespace core::project_runs {
namespace {

// An absent value adds no key at all, not a null. Keys appear in the order they are assigned, so
// moving a call changes the output.
template <class T>
void put_if(nlohmann::ordered_json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const RunStatusEvent& e) {
  j = nlohmann::ordered_json::object();
  j["directory"] = e.directory;
  j["run_id"] = e.run_id;
  j["action"] = e.action;
  j["status"] = e.status;
  j["started_at"] = time::to_rfc3339(e.started_at);
  // The time has to become RFC 3339 text first, so put_if, which stores the value as it is, does
  // not fit here.
  if (e.finished_at) j["finished_at"] = time::to_rfc3339(*e.finished_at);
  put_if(j, "exit_code", e.exit_code);
  put_if(j, "error", e.error);
}

void to_json(nlohmann::ordered_json& j, const RunOutputEvent& e) {
  j = nlohmann::ordered_json::object();
  j["directory"] = e.directory;
  j["run_id"] = e.run_id;
  j["stream"] = e.stream;
  j["text"] = e.text;
  put_if(j, "task_name", e.task_name);
}

void to_json(nlohmann::ordered_json& j, const RunStepEvent& e) {
  j = nlohmann::ordered_json::object();
  j["directory"] = e.directory;
  j["run_id"] = e.run_id;
  j["kind"] = e.kind;
  put_if(j, "name", e.name);
  put_if(j, "label", e.label);
  put_if(j, "status", e.status);
  put_if(j, "message", e.message);
}

StatusFields status_fields(const cli::Status& status) {
  using S = cli::Status;
  if (const auto* s = status.get_if<S::Succeeded>()) return {"succeeded", s->exit_code, std::nullopt};
  if (const auto* f = status.get_if<S::Failed>()) return {"failed", f->exit_code, f->message};
  if (const auto* c = status.get_if<S::Cancelled>()) return {"cancelled", c->exit_code, std::nullopt};
  // A status that holds none of the three finished kinds reads as running.
  return {"running", std::nullopt, std::nullopt};
}

}  // namespace core::project_runs
