#include "core/packages/extension_edit/yaml_check.hpp"

#include <cstddef>
#include <sstream>
#include <string>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

namespace core::extension_edit {

namespace {

// Takes every event and keeps none: only whether the parse ends well counts.
class Ignore final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

}  // namespace

bool parses_as_yaml(std::string_view text) {
  std::istringstream in{std::string(text)};
  try {
    YAML::Parser parser(in);
    Ignore ignore;
    // yaml-cpp 0.7 hands out empty documents forever, reading nothing more,
    // on some texts that are not YAML ("," alone). Each document after the
    // first takes a "---" or "..." marker, so more documents than bytes
    // means it is stuck.
    for (std::size_t documents = 0; parser.HandleNextDocument(ignore);) {
      if (++documents > text.size() + 1) return false;
    }
    return true;
  } catch (const YAML::Exception&) {
    return false;
  }
}

}  // namespace core::extension_edit
