// "app": who the application is.
#include "vorel/plugins/plugin.hpp"

namespace vorel {

namespace {

class AppPlugin : public Plugin {
 public:
  std::string_view name() const override { return "app"; }

  // Known commands answer at once from the application's context and never look at `call.args`. An
  // unknown one returns false with the resolver untouched, so the caller can still refuse the
  // call.
  bool handle(PluginInvocation& call) override {
    const auto& id = call.app.context().identity;
    if (call.command == "name")
      call.resolver.resolve(id.product_name);
    else if (call.command == "version")
      call.resolver.resolve(id.version);
    else if (call.command == "identifier")
      call.resolver.resolve(id.identifier);
    else if (call.command == "vorel_version")
      call.resolver.resolve(std::string(kVersion));
    else
      return false;
    return true;
  }
};

}  // namespace

std::shared_ptr<Plugin> app_plugin() { return std::make_shared<AppPlugin>(); }

}  // namespace vorel
