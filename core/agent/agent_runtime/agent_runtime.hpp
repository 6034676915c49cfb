// The agent runtime: a Node.js executable and the Claude Code adapter package
// staged among the application's resources, so the local Claude Code adapter
// runs without a Node.js installation on the host. Found once at start-up and
// fixed for the life of the process; without it, local adapters run through npx.
//
//   auto runtime = agent_runtime::init(resource_dir);   // once, at start-up
//   log(agent_runtime::startup_message(runtime));
//   ... agent_runtime::get() ...                        // anywhere later, never blocks
//
// A runtime is a directory `agent-runtime` holding a directory node_modules
// and a regular file manifest.json, with an executable regular file
// lunaric-node (or lunaric-node-{target triple}) in one of the directories
// searched. Every test here is made without following symbolic links: a link
// in place of any of them does not count. Nothing here fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace core::agent_runtime {

struct BundledRuntime {
  std::filesystem::path node_path;  // the Node.js executable
  std::filesystem::path root;       // the runtime directory `agent-runtime`

  // root/node_modules/`relative` when that is a regular file (a link is not).
  // Nothing for an absolute entry, one starting with ".", or one holding "..".
  std::optional<std::filesystem::path> entry(std::string_view relative) const;

  bool operator==(const BundledRuntime&) const = default;
};

// The first of lunaric-node, lunaric-node-aarch64-apple-darwin,
// -x86_64-apple-darwin, -x86_64-unknown-linux-gnu, -aarch64-unknown-linux-gnu
// in `dir` that is a regular file with an execute bit (owner, group or other).
std::optional<std::filesystem::path> node_in_dir(const std::filesystem::path& dir);

// The runtime of node_in_dir(node_dir) and `runtime_dir`, when both qualify.
std::optional<BundledRuntime> runtime_in(const std::filesystem::path& node_dir,
                                         const std::filesystem::path& runtime_dir);

// The search, first found wins:
//   executable in .../Contents/MacOS/: runtime Contents/Resources/agent-runtime
//     with node in Contents/Helpers/NodeRuntime.app/Contents/MacOS, then
//     beside the executable;
//   resource directory given: runtime {resources}/agent-runtime with node in
//     the resource directory, then in {resources}/binaries, then beside the
//     executable.
std::optional<BundledRuntime> resolve_with(const std::optional<std::filesystem::path>& executable,
                                           const std::optional<std::filesystem::path>& resource_dir);

// The first call runs resolve_with with this process's executable (none when
// it cannot be told) and stores the result, found or not; every call returns
// the stored result. Concurrent first callers wait for the one search.
std::optional<BundledRuntime> init(const std::optional<std::filesystem::path>& resource_dir);

// The stored result; nothing before init or when init found nothing.
std::optional<BundledRuntime> get();

// The start-up line for the event log: "agent runtime: bundled node at {path}"
// or "agent runtime: no bundled runtime staged; local adapters fall back to npx".
std::string startup_message(const std::optional<BundledRuntime>& runtime);

// What root/manifest.json says of the staged versions.
struct RuntimeManifest {
  std::optional<std::string> node_version;     // node_version
  std::optional<std::string> adapter_version;  // adapter_version

  bool operator==(const RuntimeManifest&) const = default;
};

// Each member only when it is a JSON string; both absent when the file is
// missing, not a regular file, over 64 KiB, or not one JSON object.
RuntimeManifest read_manifest(const BundledRuntime& runtime);

// A path as text, each byte sequence that is not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace core::agent_runtime
