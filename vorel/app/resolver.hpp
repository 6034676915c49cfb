// The answer channel of one call from a page. Copies share one state; the
// first `resolve` or `reject`, from any thread, settles the call and later
// ones do nothing. When the last copy goes without an answer the call is
// rejected with the text given at creation, so a page never waits forever.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace vorel {

// What goes back to the page: a JSON text (ok) or an error message.
struct Reply {
  bool ok = false;
  std::string body;
};

class Resolver {
 public:
  using Complete = std::function<void(Reply)>;

  // An empty resolver: answers go nowhere.
  Resolver() = default;
  // `complete` receives the one answer, on the thread that gave it.
  Resolver(Complete complete, std::string unanswered_message);

  // Resolves with a JSON value (key order as the value holds it). True when
  // this call settled it.
  bool resolve(const nlohmann::json& value) const { return settle(Reply{true, dump(value)}); }
  template <typename BasicJson>
    requires nlohmann::detail::is_basic_json<BasicJson>::value
  bool resolve(const BasicJson& value) const {
    return settle(Reply{true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
  }
  // Resolves with a JSON text that the caller has already serialised.
  bool resolve_json_text(std::string json_text) const { return settle(Reply{true, std::move(json_text)}); }
  bool reject(std::string message) const { return settle(Reply{false, std::move(message)}); }

  bool settled() const;

 private:
  static std::string dump(const nlohmann::json& value);
  bool settle(Reply reply) const;

  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace vorel
