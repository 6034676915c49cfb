/*
 * Answers the pages' commands that read or change the stored agent settings. Commands that read
 * files work out the configuration directory first and then read inside `spawn_blocking`, which
 * keeps file access off the coroutine executor. Commands that change something parse their
 * argument, build an apply context, await the apply and rethrow its `ApplyError` as a
 * `CommandError`. Changes to the in-VM agent's settings are answered with a view built after the
 * apply, so the parts taken from disk are current.
 */
#include "agent/agent/settings_commands.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>

#include "agent/agent/apply.hpp"
#include "core/agent/agent_adapters/agent_adapters.hpp"
#include "core/agent/agent_runtime/agent_runtime.hpp"
#include "core/agent/agent_settings/settings_sections.hpp"
#include "core/foundation/base/text.hpp"
#include "core/foundation/json/error.hpp"
#include "core/foundation/json/reader.hpp"
#include "foundation/pal/fs_paths.hpp"
#include "chat/tessarine/chat_events.hpp"

namespace app::agent {

namespace rt = core::rt;
namespace adapters = core::agent_adapters;
namespace sections = core::agent_settings;
using core::agent_settings::AgentSettings;
using core::agent_settings::LunaricMcpSettings;
using core::agent_settings::TessarineSettings;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

struct ProviderOption {
  const char* key;
  const char* label;
};

// Rows reach the page in this order. The table is only an offer: input is not checked against it,
// and a provider outside it can still have a model catalogue.
constexpr std::array<ProviderOption, 7> kProviders{{
    {"anthropic", "Anthropic"},
    {"openai", "OpenAI"},
    {"openai-codex", "OpenAI Codex"},
    {"openrouter", "OpenRouter"},
    {"google", "Google"},
    {"deepseek", "DeepSeek"},
    {"ollama", "Ollama (local)"},
}};

// The order is part of the input format: element i of an array argument is taken as key i, so
// moving a name changes the meaning of array input.
constexpr std::array<const char*, 7> kInputKeys{"enabled", "provider", "model", "apiKey", "baseUrl",
                                                "confirmHighRisk", "lunaricMcp"};
constexpr std::array<const char*, 2> kMcpInputKeys{"enabled", "localPath"};

// An argument given as an array of its values, as the object of `keys`.
template <std::size_t N>
json as_object(const json& value, const std::array<const char*, N>& keys) {
  // Values that are not arrays pass through untouched, leaving any complaint about their type to
  // the reader.
  if (!value.is_array()) return value;
  // A longer array is refused: three values for the two keys of `kMcpInputKeys` give "invalid
  // length 3, expected fewer elements in array".
  if (value.size() > N)
    throw core::json::Error(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
  json object = json::object();
  // A shorter array fills only the leading keys. With two values for `kInputKeys`, `enabled` and
  // `provider` are set and the reader then reports `model` as missing.
  for (std::size_t i = 0; i < value.size(); ++i) object[keys[i]] = value[i];
  return object;
}

// Text that is there and not empty; nothing otherwise.
std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::filesystem::path config_dir() { return pal::FsPaths().config_dir(); }

// The apply's context; its failure as the command's.
ApplyContext context_of(const commands::Call& call) {
  // Translating the failure here lets the callers keep their own try blocks around the awaited
  // apply alone.
  try {
    return apply_context(tessarine::chat_app_of(call.app));
  } catch (const ApplyError& e) {
    throw commands::CommandError(e.what());
  }
}

rt::Task<ordered_json> get_agent_runtime_status(commands::Call) {
  auto read = [] {
    const auto runtime = core::agent_runtime::get();
    // All keys are put in first, so the page gets the same members in the same order with or
    // without a runtime, and unknown values arrive as null.
    ordered_json out = {{"bundled", false}, {"node_path", nullptr}, {"node_version", nullptr}, {"adapter_version", nullptr}};
    if (!runtime) return out;
    const auto manifest = core::agent_runtime::read_manifest(*runtime);
    out["bundled"] = true;
    out["node_path"] = core::agent_runtime::path_text(runtime->node_path);
    // A runtime can be present while its manifest lacks a version; `bundled` is then true and that
    // version stays null.
    if (manifest.node_version) out["node_version"] = *manifest.node_version;
    if (manifest.adapter_version) out["adapter_version"] = *manifest.adapter_version;
    return out;
  };
  co_return co_await rt::spawn_blocking(read);
}

rt::Task<ordered_json> list_agent_adapters(commands::Call) {
  ordered_json out = ordered_json::array();
  for (const auto& row : adapters::all()) out.push_back(row);
  co_return out;
}

rt::Task<ordered_json> get_agent_backend_label(commands::Call) {
  auto read = [dir = config_dir()] {
    // A local adapter is labelled by its display name alone, and the in-VM agent's section is then
    // not read.
    const auto& row = adapters::for_backend(sections::read_agent(dir).backend);
    if (row.kind == adapters::AdapterKind::LocalSubprocess) return std::string(row.display_name);
    const TessarineSettings settings = sections::read_tessarine(dir);
    // Gives for example "anthropic: claude-sonnet-4-6"; an empty model leaves the colon and space
    // at the end.
    return fmt::format("{}: {}", settings.provider, settings.model);
  };
  co_return co_await rt::spawn_blocking(read);
}

rt::Task<ordered_json> get_agent_backend_settings(commands::Call) {
  auto read = [dir = config_dir()] { return ordered_json(sections::read_agent(dir)); };
  co_return co_await rt::spawn_blocking(read);
}

rt::Task<ordered_json> get_agent_settings(commands::Call) {
  // `build_view` reads a file too, so the whole view is built on the blocking side.
  auto read = [dir = config_dir()] { return build_view(sections::read_tessarine(dir), dir); };
  co_return co_await rt::spawn_blocking(read);
}

rt::Task<ordered_json> set_agent_backend_settings(commands::Call call) {
  // A bad argument throws here, before a context is made or anything is applied.
  auto settings = call.args.required<AgentSettings>("settings");
  auto ctx = context_of(call);
  try {
    // `ctx` and `settings` live in this coroutine's frame, so they outlast the awaited apply even
    // where it refers to them.
    auto applying = apply_backend_settings(ctx, settings);
    co_await std::move(applying);
  } catch (const ApplyError& e) {
    throw commands::CommandError(e.what());
  }
  // The answer is the parsed input, not a second read of the file.
  co_return ordered_json(settings);
}

rt::Task<ordered_json> set_agent_model(commands::Call call) {
  auto model = call.args.required<std::string>("model");
  auto ctx = context_of(call);
  // Declared outside the try because the view needs it afterwards. A failed apply leaves by
  // exception, so the value is set wherever it is dereferenced.
  std::optional<TessarineSettings> saved;
  try {
    auto applying = set_agent_model_inner(ctx, std::move(model));
    saved = co_await std::move(applying);
  } catch (const ApplyError& e) {
    throw commands::CommandError(e.what());
  }
  // Built from the settings the apply returned rather than from the `model` argument.
  auto view = [settings = *saved, dir = ctx.config_dir] { return build_view(settings, dir); };
  co_return co_await rt::spawn_blocking(view);
}

rt::Task<ordered_json> set_agent_settings(commands::Call call) {
  auto input = call.args.required<AgentSettingsInput>("settings");
  auto ctx = context_of(call);
  try {
    // `lunaric_mcp` is empty when the page sent no such section, and the stored one is then kept.
    auto applying = apply_tessarine_settings(ctx, input.settings, input.lunaric_mcp);
    co_await std::move(applying);
  } catch (const ApplyError& e) {
    throw commands::CommandError(e.what());
  }
  // This must follow the apply: the agent's settings come from the input, but the `lunaric_mcp`
  // part is read from disk and would otherwise show the old state.
  auto view = [settings = input.settings, dir = ctx.config_dir] { return build_view(settings, dir); };
  co_return co_await rt::spawn_blocking(view);
}

constexpr commands::Command kSettingsCommands[] = {
    {.name = "get_agent_runtime_status", .task = get_agent_runtime_status},
    {.name = "list_agent_adapters", .task = list_agent_adapters},
    {.name = "get_agent_backend_label", .task = get_agent_backend_label},
    {.name = "get_agent_backend_settings", .task = get_agent_backend_settings},
    {.name = "get_agent_settings", .task = get_agent_settings},
    {.name = "set_agent_backend_settings", .task = set_agent_backend_settings},
    {.name = "set_agent_model", .task = set_agent_model},
    {.name = "set_agent_settings", .task = set_agent_settings},
};

}  // namespace

ordered_json build_view(const TessarineSettings& settings, const std::filesystem::path& dir) {
  ordered_json providers = ordered_json::array();
  // The full table goes into every view, whichever provider is stored.
  for (const auto& p : kProviders) providers.push_back({{"key", p.key}, {"label", p.label}});
  return ordered_json{
      {"settings", ordered_json(settings)},
      {"lunaric_mcp", ordered_json(sections::read_lunaric_mcp(dir))},
      {"providers", std::move(providers)},
      {"model_catalog", ordered_json(tessarine::provider_models(settings.provider))},
      {"default_model_hint", std::string(sections::default_model_hint(settings.provider))},
  };
}

AgentSettingsInput read_settings_input(const json& value) {
  // A named local, so that the normalized object lives as long as the reader working on it.
  const json object = as_object(value, kInputKeys);
  core::json::ObjectReader r(object, "struct AgentSettingsInput");
  AgentSettingsInput input;
  // Fields are read in this order, so with several missing the first one here is the one reported.
  input.settings.enabled = r.required<bool>("enabled");
  input.settings.provider = r.required<std::string>("provider");
  // Provider and model are kept exactly as sent: " gpt-5 " keeps its spaces and an empty model is
  // accepted.
  input.settings.model = r.required<std::string>("model");
  input.settings.api_key = non_empty(r.required<std::optional<std::string>>("apiKey"));
  input.settings.base_url = non_empty(r.required<std::optional<std::string>>("baseUrl"));
  input.settings.confirm_high_risk = r.required<bool>("confirmHighRisk");
  // Null counts as absent. Any other value must be a complete section, so a missing `enabled`
  // inside it fails the whole input.
  if (const json* mcp = r.find("lunaricMcp"); mcp && !mcp->is_null()) {
    const json mcp_object = as_object(*mcp, kMcpInputKeys);
    core::json::ObjectReader m(mcp_object, "struct LunaricMcpInput");
    LunaricMcpSettings settings;
    settings.enabled = m.required<bool>("enabled");
    if (auto path = m.required<std::optional<std::string>>("localPath")) {
      // " /src/mcp " becomes "/src/mcp", while "  " becomes empty and leaves the path unset.
      std::string trimmed(core::text::trim_white_space(*path));
      if (!trimmed.empty()) settings.local_path = std::move(trimmed);
    }
    // Assigned even when no path was given, which tells the apply that the page did send a
    // section.
    input.lunaric_mcp = std::move(settings);
  }
  return input;
}

commands::CommandList settings_commands() { return kSettingsCommands; }

}  // namespace app::agent

