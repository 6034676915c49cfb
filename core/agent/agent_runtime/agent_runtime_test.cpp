/*
 * Checks the runtime search, entry lookup, manifest reading and start-up line against real files
 * in temporary directories. Most tests walk a table: each case gets a new directory, sets up its
 * files there, and has its result compared with a wanted value, mostly as text relative to the
 * tree. Tables hold relative paths because the temporary root is known only at run time. The init
 * test differs, as it works on state shared by the whole process: its first check needs that
 * nothing has called init before it.
 */
#include "core/agent/agent_runtime/agent_runtime.hpp"

#include <sys/stat.h>

#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace core::agent_runtime {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Builds a directory tree in a temporary directory, by relative paths.
class Tree {
 public:
  // The methods are const although they write to the disk, since the object itself does not
  // change; that lets the case functions take a const Tree&.
  fs::path operator/(const std::string& rel) const { return tmp_ / rel; }
  const fs::path& root() const { return tmp_.path(); }

  // The mode is set by chmod after the write, so the bits are exactly those asked for, whatever
  // the umask. Returns the full path, which callers pass on as a link target.
  fs::path file(const std::string& rel, mode_t mode = 0644, std::string_view content = "x") const {
    fs::path p = tmp_.write(rel, content);
    ::chmod(p.c_str(), mode);
    return p;
  }
  // The script is not run by these tests; its type and its 0755 mode are what the search looks at.
  fs::path node(const std::string& rel) const { return file(rel, 0755, "#!/bin/sh\n"); }
  fs::path dir(const std::string& rel) const {
    fs::create_directories(tmp_ / rel);
    return tmp_ / rel;
  }
  fs::path link(const std::string& rel, const fs::path& target) const {
    // create_symlink does not make missing parent directories, so they come first.
    fs::create_directories((tmp_ / rel).parent_path());
    fs::create_symlink(target, tmp_ / rel);
    return tmp_ / rel;
  }
  // A complete runtime directory: node_modules and manifest.json.
  fs::path runtime(const std::string& rel) const {
    dir(rel + "/node_modules");
    file(rel + "/manifest.json", 0644, R"({"node_version":"v22.11.0","adapter_version":"0.16.2"})");
    return tmp_ / rel;
  }

 private:
  TempDir tmp_;
};

// The found node's file name relative to the tree, or "none".
std::string found(const Tree& t, const std::optional<fs::path>& p) {
  // lexically_relative works on the text alone and leaves links unresolved, so a path reached
  // through a link would show as the link. fs::relative would resolve it and hide the difference.
  return p ? p->lexically_relative(t.root()).string() : "none";
}
// Joins node and root, as in "bin/lunaric-node | rt", so one comparison checks both halves of the
// result.
std::string found(const Tree& t, const std::optional<BundledRuntime>& r) {
  return r ? found(t, r->node_path) + " | " + found(t, r->root) : "none";
}

TEST(AgentRuntimeNode, TakesTheFirstExecutableRegularFileWithoutFollowingLinks) {
  struct Case {
    const char* what;
    std::function<void(const Tree&)> make;
    const char* want;
  };
  const Case cases[] = {
      {"nothing there", [](const Tree&) {}, "none"},
      {"lunaric-node", [](const Tree& t) { t.node("d/lunaric-node"); }, "d/lunaric-node"},
      {"the plain name comes first",
       [](const Tree& t) {
         // The name with the triple is made first, so a search that went by creation order would
         // give the wrong one.
         t.node("d/lunaric-node-aarch64-apple-darwin");
         t.node("d/lunaric-node");
       },
       "d/lunaric-node"},
      {"the triples in their fixed order",
       [](const Tree& t) {
         // Made in the reverse of the search order. Of the five names the first two are missing,
         // so the third, x86_64-apple-darwin, wins.
         t.node("d/lunaric-node-aarch64-unknown-linux-gnu");
         t.node("d/lunaric-node-x86_64-unknown-linux-gnu");
         t.node("d/lunaric-node-x86_64-apple-darwin");
       },
       "d/lunaric-node-x86_64-apple-darwin"},
      {"the last triple", [](const Tree& t) { t.node("d/lunaric-node-aarch64-unknown-linux-gnu"); },
       "d/lunaric-node-aarch64-unknown-linux-gnu"},
      {"without an execute bit the next name is tried",
       [](const Tree& t) {
         // A regular file of the preferred name with mode 0644 must be passed over without ending
         // the search.
         t.file("d/lunaric-node", 0644);
         t.node("d/lunaric-node-x86_64-unknown-linux-gnu");
       },
       "d/lunaric-node-x86_64-unknown-linux-gnu"},
      {"a link to an executable is not taken",
       [](const Tree& t) {
         // The link points at a real executable, so a test that followed links would accept it.
         // The second file shows that the search goes on past the link.
         t.link("d/lunaric-node", t.node("elsewhere/node"));
         t.node("d/lunaric-node-aarch64-unknown-linux-gnu");
       },
       "d/lunaric-node-aarch64-unknown-linux-gnu"},
      {"only a link", [](const Tree& t) { t.link("d/lunaric-node", t.node("elsewhere/node")); }, "none"},
      {"a directory is not a file", [](const Tree& t) { t.dir("d/lunaric-node"); }, "none"},
      {"group execute bit only", [](const Tree& t) { t.file("d/lunaric-node", 0610); }, "d/lunaric-node"},
      {"other execute bit only", [](const Tree& t) { t.file("d/lunaric-node", 0601); }, "d/lunaric-node"},
      {"a name the search does not know", [](const Tree& t) { t.node("d/lunaric-node-riscv64gc-unknown-linux-gnu"); },
       "none"},
  };
  for (const auto& c : cases) {
    Tree t;
    // Made for every case, so that "nothing there" means an empty directory and not a missing one.
    t.dir("d");
    c.make(t);
    EXPECT_EQ(found(t, node_in_dir(t / "d")), c.want) << c.what;
  }
}

// Each case starts from a complete runtime and spoils at most one part, so a "none" can be put
// down to that part alone. The "complete" case proves that the starting state itself qualifies.
TEST(AgentRuntimeSearch, RuntimeNeedsEachPartAsItsOwnKindOfFile) {
  struct Case {
    const char* what;
    std::function<void(const Tree&)> make;
    bool found;
  };
  const Case cases[] = {
      {"complete", [](const Tree&) {}, true},
      {"no manifest.json", [](const Tree& t) { fs::remove(t / "rt/manifest.json"); }, false},
      {"manifest.json a directory",
       [](const Tree& t) {
         // The file has to go first, as create_directories cannot make a directory where a regular
         // file stands.
         fs::remove(t / "rt/manifest.json");
         t.dir("rt/manifest.json");
       },
       false},
      {"manifest.json a link",
       [](const Tree& t) {
         fs::remove(t / "rt/manifest.json");
         // The target is a regular file that would qualify by itself, so the link is the sole
         // reason for refusal.
         t.link("rt/manifest.json", t.file("elsewhere/manifest.json"));
       },
       false},
      {"no node_modules", [](const Tree& t) { fs::remove(t / "rt/node_modules"); }, false},
      {"node_modules a file",
       [](const Tree& t) {
         // fs::remove deletes a directory only when it is empty; this works because Tree::runtime
         // puts nothing into node_modules.
         fs::remove(t / "rt/node_modules");
         t.file("rt/node_modules");
       },
       false},
      {"node_modules a link",
       [](const Tree& t) {
         fs::remove(t / "rt/node_modules");
         t.link("rt/node_modules", t.dir("elsewhere/node_modules"));
       },
       false},
      {"no node", [](const Tree& t) { fs::remove(t / "bin/lunaric-node"); }, false},
  };
  for (const auto& c : cases) {
    Tree t;
    t.node("bin/lunaric-node");
    t.runtime("rt");
    // Runs after the complete set-up, since the cases remove or replace parts of it.
    c.make(t);
    EXPECT_EQ(found(t, runtime_in(t / "bin", t / "rt")), c.found ? "bin/lunaric-node | rt" : "none") << c.what;
  }
  // Kept out of the table because there rt is already a real directory when a case runs. real-rt
  // is complete, and its parts can be reached through the link, so just the test of runtime_dir
  // itself can refuse it.
  Tree t;
  t.node("bin/lunaric-node");
  t.link("rt", t.runtime("real-rt"));
  EXPECT_EQ(found(t, runtime_in(t / "bin", t / "rt")), "none") << "the runtime directory a link";
}

TEST(AgentRuntimeSearch, ResolvesFromTheResourceDirectoryOrTheBundle) {
  struct Case {
    const char* what;
    std::function<void(const Tree&)> make;
    // Need not exist on disk: resolve_with uses only its parent path, and no case creates
    // lunaric-desktop. An empty optional stands for an executable that is not known.
    std::optional<std::string> executable;  // relative to the tree
    std::optional<std::string> resources;   // relative to the tree
    const char* want;
  };
  const Case cases[] = {
      {"node in the resource directory",
       [](const Tree& t) {
         t.runtime("res/agent-runtime");
         t.node("res/lunaric-node");
       },
       "app/bin/lunaric-desktop", "res", "res/lunaric-node | res/agent-runtime"},
      {"node in binaries",
       [](const Tree& t) {
         t.runtime("res/agent-runtime");
         t.node("res/binaries/lunaric-node-x86_64-unknown-linux-gnu");
       },
       "app/bin/lunaric-desktop", "res", "res/binaries/lunaric-node-x86_64-unknown-linux-gnu | res/agent-runtime"},
      {"node beside the executable",
       [](const Tree& t) {
         t.runtime("res/agent-runtime");
         t.node("app/bin/lunaric-node");
       },
       "app/bin/lunaric-desktop", "res", "app/bin/lunaric-node | res/agent-runtime"},
      {"the resource directory before binaries before the executable's",
       [](const Tree& t) {
         // All three node places are filled, in the reverse of the search order, so the answer
         // shows the priority and not the order of creation.
         t.runtime("res/agent-runtime");
         t.node("app/bin/lunaric-node");
         t.node("res/binaries/lunaric-node");
         t.node("res/lunaric-node");
       },
       "app/bin/lunaric-desktop", "res", "res/lunaric-node | res/agent-runtime"},
      {"binaries before the executable's",
       [](const Tree& t) {
         t.runtime("res/agent-runtime");
         t.node("app/bin/lunaric-node");
         t.node("res/binaries/lunaric-node");
       },
       "app/bin/lunaric-desktop", "res", "res/binaries/lunaric-node | res/agent-runtime"},
      {"no executable known",
       [](const Tree& t) {
         // Without an executable the place beside it drops out, while both places under the
         // resource directory are still searched.
         t.runtime("res/agent-runtime");
         t.node("res/binaries/lunaric-node");
       },
       std::nullopt, "res", "res/binaries/lunaric-node | res/agent-runtime"},
      {"no resource directory: nothing outside a bundle",
       [](const Tree& t) {
         // Runtime and node are complete beside the executable, yet outside a bundle that
         // directory is searched for a node only, and only when a resource directory is given.
         t.runtime("app/bin/agent-runtime");
         t.node("app/bin/lunaric-node");
       },
       "app/bin/lunaric-desktop", std::nullopt, "none"},
      {"no runtime staged", [](const Tree& t) { t.node("res/lunaric-node"); }, "app/bin/lunaric-desktop", "res",
       "none"},
      {"bundle: the helper's node first",
       [](const Tree& t) {
         // Both node places of the bundle are filled and share one runtime directory, so the
         // choice is between the nodes alone.
         t.runtime("L.app/Contents/Resources/agent-runtime");
         t.node("L.app/Contents/Helpers/NodeRuntime.app/Contents/MacOS/lunaric-node");
         t.node("L.app/Contents/MacOS/lunaric-node");
       },
       "L.app/Contents/MacOS/lunaric-desktop", std::nullopt,
       "L.app/Contents/Helpers/NodeRuntime.app/Contents/MacOS/lunaric-node | L.app/Contents/Resources/agent-runtime"},
      {"bundle: node beside the executable",
       [](const Tree& t) {
         // "res" is given but not created; the bundle answers before it is looked at.
         t.runtime("L.app/Contents/Resources/agent-runtime");
         t.node("L.app/Contents/MacOS/lunaric-node-aarch64-apple-darwin");
       },
       "L.app/Contents/MacOS/lunaric-desktop", "res",
       "L.app/Contents/MacOS/lunaric-node-aarch64-apple-darwin | L.app/Contents/Resources/agent-runtime"},
      {"bundle without a runtime: the resource directory is searched next",
       [](const Tree& t) {
         // The bundle has a node but no Resources/agent-runtime, so both bundle attempts fail. The
         // search then takes the runtime from res, finds no node in res or res/binaries, and comes
         // back to the node beside the executable.
         t.node("L.app/Contents/MacOS/lunaric-node");
         t.runtime("res/agent-runtime");
       },
       "L.app/Contents/MacOS/lunaric-desktop", "res", "L.app/Contents/MacOS/lunaric-node | res/agent-runtime"},
      {"a directory named macos is no bundle",
       [](const Tree& t) {
         // The layout is complete apart from the case of the directory name. The name is compared
         // as text, so the outcome is the same on a file system that ignores case.
         t.runtime("L.app/Contents/Resources/agent-runtime");
         t.node("L.app/Contents/macos/lunaric-node");
       },
       "L.app/Contents/macos/lunaric-desktop", std::nullopt, "none"},
  };
  for (const auto& c : cases) {
    Tree t;
    c.make(t);
    std::optional<fs::path> exe, res;
    // Left empty when the case has none, which is different from passing an empty path.
    if (c.executable) exe = t / *c.executable;
    if (c.resources) res = t / *c.resources;
    EXPECT_EQ(found(t, resolve_with(exe, res)), c.want) << c.what;
  }
}

TEST(AgentRuntimeEntry, FindsOnlyPlainRelativeRegularFiles) {
  Tree t;
  t.node("bin/lunaric-node");
  t.runtime("rt");
  t.file("rt/node_modules/pkg/dist/index.js");
  // Lies just outside node_modules, so "../top.js" names a real file and is refused for its "..",
  // not because nothing is there.
  t.file("rt/top.js");
  // Points at a file that entry accepts by its own name, which leaves the link as the reason for
  // refusal.
  t.link("rt/node_modules/pkg/link.js", t / "rt/node_modules/pkg/dist/index.js");
  const BundledRuntime runtime{t / "bin/lunaric-node", t / "rt"};
  struct Case {
    // A std::string and not a const char*, because the absolute case is put together from the
    // temporary root at run time.
    std::string entry;
    const char* want;
  };
  const Case cases[] = {
      {"pkg/dist/index.js", "rt/node_modules/pkg/dist/index.js"},
      {"pkg/./dist/index.js", "rt/node_modules/pkg/./dist/index.js"},
      {"pkg//dist/index.js", "rt/node_modules/pkg//dist/index.js"},
      {"./pkg/dist/index.js", "none"},
      {"../top.js", "none"},
      {"pkg/../pkg/dist/index.js", "none"},
      {"pkg/dist/..", "none"},
      {(t / "rt/node_modules/pkg/dist/index.js").string(), "none"},
      {"/pkg/dist/index.js", "none"},
      {".", "none"},
      {"", "none"},
      {"pkg/dist", "none"},
      {"pkg/link.js", "none"},
      {"pkg/missing.js", "none"},
  };
  for (const auto& c : cases) {
    auto got = runtime.entry(c.entry);
    // Compared as strings, since two paths that differ only in a doubled slash compare equal as
    // fs::path. This pins down that entry returns "pkg//dist" and "pkg/./dist" as they were given,
    // without normalising them.
    const std::string want = c.want == std::string_view("none") ? "none" : (t.root() / c.want).string();
    EXPECT_EQ(got ? got->string() : "none", want) << c.entry;
  }
}

TEST(AgentRuntimeManifest, ReadsTextVersionsAndNothingElse) {
  struct Case {
    const char* what;
    const char* text;  // nullptr: no file
    // Empty braces mean both versions absent. For a member named twice even the first value must
    // not come through.
    RuntimeManifest want;
  };
  const Case cases[] = {
      {"both", R"({"node_version":"v22.11.0","adapter_version":"0.16.2","x":1})", {"v22.11.0", "0.16.2"}},
      {"no adapter_version", R"({"node_version":"v22.11.0"})", {"v22.11.0", std::nullopt}},
      {"versions that are not texts", R"({"node_version":22,"adapter_version":null})", {}},
      {"not JSON", R"({"node_version":"v22")", {}},
      {"not an object", R"(["v22"])", {}},
      {"a member named twice", R"({"node_version":"a","node_version":"b"})", {}},
      {"no file", nullptr, {}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    // With no text the rt directory is not written either. The node path need not exist, as
    // read_manifest uses only root.
    if (c.text) tmp.write("rt/manifest.json", c.text);
    EXPECT_EQ(read_manifest(BundledRuntime{tmp / "node", tmp / "rt"}), c.want) << c.what;
  }
}

TEST(AgentRuntimeManifest, FilesThatAreNotDataGiveNoVersionsWithoutHanging) {
  TempDir tmp;
  const BundledRuntime runtime{tmp / "node", tmp / "rt"};
  const std::string content = R"({"node_version":"v22.11.0"})";
  // The size is one byte over the 65,536-byte cap. The content is a valid manifest, so reading it
  // would answer "v22.11.0" and not "absent".
  for (const auto& kind : test_support::special_files((std::size_t{64} << 10) + 1, content)) {
    kind.make(tmp / "rt/manifest.json");
    // The read goes through run_limited so that one that blocks shows up as a failed case with its
    // reason in run.failure.
    auto run = test_support::run_limited([&] { return read_manifest(runtime).node_version.value_or("absent"); });
    EXPECT_EQ(run.answer, "absent") << kind.name << ": " << run.failure;
  }
  // Spaces after the object are valid JSON whitespace. The content is 27 bytes, so 65,509 spaces
  // bring the file to exactly 65,536, the largest size that is still read.
  tmp.write("rt/manifest.json", content + std::string((std::size_t{64} << 10) - content.size(), ' '));
  EXPECT_EQ(read_manifest(runtime).node_version, "v22.11.0") << "exactly at the cap";
}

TEST(AgentRuntimeLog, StartUpLineNamesTheNodeOrTheFallback) {
  EXPECT_EQ(startup_message(std::nullopt),
            "agent runtime: no bundled runtime staged; local adapters fall back to npx");
  EXPECT_EQ(startup_message(BundledRuntime{"/opt/lunaric/lunaric-node", "/opt/lunaric/agent-runtime"}),
            "agent runtime: bundled node at /opt/lunaric/lunaric-node");
  // The byte C3 opens a two-byte UTF-8 sequence, but the slash after it cannot continue one. So
  // that single byte becomes U+FFFD (EF BF BD) and the slash stays.
  EXPECT_EQ(startup_message(BundledRuntime{"/opt/l\xc3/lunaric-node", "/opt/l\xc3/agent-runtime"}),
            "agent runtime: bundled node at /opt/l\xEF\xBF\xBD/lunaric-node");
}

// The only test that calls init: its result is fixed for the process.
TEST(AgentRuntimeInit, FirstSearchIsStoredAndSharedByConcurrentCallers) {
  EXPECT_EQ(get(), std::nullopt) << "nothing before init";
  Tree t;
  constexpr int kCallers = 8;
  std::vector<fs::path> resources;
  // Each caller gets a complete runtime of its own, so separate searches would give different
  // answers and equal results point to one shared search.
  for (int i = 0; i < kCallers; ++i) {
    const std::string res = "res" + std::to_string(i);
    t.runtime(res + "/agent-runtime");
    t.node(res + "/lunaric-node");
    resources.push_back(t / res);
  }
  // Sized before the threads start: each thread writes its own element, and nothing moves the
  // storage under them.
  std::vector<std::optional<BundledRuntime>> results(kCallers);
  std::vector<std::thread> callers;
  // i is captured by value because the loop goes on changing it. The rest is captured by reference
  // and outlives the threads, which are joined before the results are read.
  for (int i = 0; i < kCallers; ++i) callers.emplace_back([&, i] { results[i] = init(resources[i]); });
  for (auto& c : callers) c.join();

  // An ASSERT, since results[0] is dereferenced further down. Which caller's directory won is left
  // open; the others are compared with this result.
  ASSERT_TRUE(results[0].has_value());
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
  EXPECT_EQ(get(), results[0]);

  // Complete as well, so a second search would succeed and return these paths instead of the
  // stored ones.
  Tree other;
  other.runtime("res/agent-runtime");
  other.node("res/lunaric-node");
  EXPECT_EQ(init(other / "res"), results[0]) << "a later call does not search again";
  EXPECT_EQ(init(std::nullopt), results[0]);
  // Deletes the runtime directory on disk; get hands out the stored paths without testing them
  // again.
  fs::remove_all(results[0]->root);
  EXPECT_EQ(get(), results[0]) << "a runtime removed later is not noticed";
}

}  // namespace
}  // namespace core::agent_runtime
