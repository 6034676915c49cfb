/*
 * Checks the argument lists built from run requests, the refusals thrown as RunError, and the
 * merging of stored and requested provisioning values. Most tests walk a table: each row holds an
 * input and either the expected arguments or the expected error text, and a loop runs the function
 * under test on it. For argument lists, a refusal is first folded into the same list form as a
 * success, so one comparison serves both. The order of arguments and the wording of refusals are
 * both part of what is pinned. The provisioning tests work on a settings file in a temporary
 * directory, which must be written before the merge reads it.
 */
#include "core/runs/project_runs/run_args.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/projects/projects/project_settings.hpp"
#include "support/temp_dir.hpp"

namespace core::project_runs {
namespace {

using Args = std::vector<std::string>;

// The arguments, or "error: " and the refusal's text.
template <class F>
Args outcome(F&& build) {
  // Catches RunError and nothing else, so another exception type escapes and fails the test
  // instead of being compared as text. A refusal becomes a list of one string, which lets a table
  // row state it in the same field as real arguments.
  try {
    return build();
  } catch (const RunError& e) {
    return {std::string("error: ") + e.what()};
  }
}

// Joins with a bar so a mismatch prints as one readable line. An empty argument stays visible as
// two bars in a row: "--target", "", "--output" shows as [--target||--output]. An argument that
// itself held a bar would look like two, so keep bars out of the tables.
std::string show(const Args& args) { return fmt::format("[{}]", fmt::join(args, "|")); }

// The optional fields stay at their defaults, so a row built from this alone shows what happens
// when nothing but the directory is given.
ActionRequest request(ProjectAction action) { return ActionRequest{.directory = "/p/demo", .action = action}; }

// Unlock is expected as a "clean" command with --skip-volumes and --unlock, while clean itself
// takes the bare directory and --force and drops the target. Provision and the two connect actions
// are refused whatever the request holds, because they are started another way.
TEST(BuildArgs, ListsEachActionsArguments) {
  struct Case {
    const char* name;
    ActionRequest request;
    Args expected;
  };
  // Builds a row's request from the common one and lets the row change just the fields it is
  // about. The change runs last, so it can replace the directory too, as the trailing separator
  // rows do.
  const auto with = [](ProjectAction action, auto&& change) {
    auto r = request(action);
    change(r);
    return r;
  };
  const Case cases[] = {
      {"install", with(ProjectAction::Install, [](auto& r) { r.target = "qemux86-64"; }),
       {"install", "--config", "/p/demo/lunaric.yaml", "--target", "qemux86-64", "--output", "json"}},
      {"install ignores the extension, profile, device and env",
       with(ProjectAction::Install,
            [](auto& r) {
              r.target = "qemux86-64";
              // Of the extras set here, the runtime is the one that reaches the expected list; the
              // extension, profile, device, signing flag and env leave no trace.
              r.runtime = "dev";
              r.extension = "ext1";
              r.profile = "p";
              r.device = "host";
              r.connect_sign = true;
              r.env = {{"A", "1"}};
            }),
       {"install", "--config", "/p/demo/lunaric.yaml", "--target", "qemux86-64", "--output", "json", "--runtime", "dev"}},
      {"install passes an empty target on", with(ProjectAction::Install, [](auto& r) { r.target = ""; }),
       {"install", "--config", "/p/demo/lunaric.yaml", "--target", "", "--output", "json"}},
      {"install without target", request(ProjectAction::Install), {"error: target is required for install/build"}},
      {"build with runtime and extension",
       with(ProjectAction::Build,
            [](auto& r) {
              r.target = "qemux86-64";
              r.runtime = "dev";
              r.extension = "ext1";
            }),
       {"build", "--config", "/p/demo/lunaric.yaml", "--target", "qemux86-64", "--output", "json", "--runtime", "dev",
        "-e", "ext1"}},
      {"build with an empty runtime and extension",
       with(ProjectAction::Build,
            [](auto& r) {
              r.target = "qemux86-64";
              // An empty runtime or extension counts as absent and its option is dropped. The
              // target is treated differently for install: the row with an empty target expects
              // --target followed by an empty argument, and only an absent target is refused.
              r.runtime = "";
              r.extension = "";
            }),
       {"build", "--config", "/p/demo/lunaric.yaml", "--target", "qemux86-64", "--output", "json"}},
      {"build of a directory with a trailing separator",
       with(ProjectAction::Build,
            [](auto& r) {
              // The config path must come out the same as without the trailing slash. The clean
              // row with this directory expects the slash kept, since there the directory is
              // passed on unchanged.
              r.directory = "/p/demo/";
              r.target = "t";
            }),
       {"build", "--config", "/p/demo/lunaric.yaml", "--target", "t", "--output", "json"}},
      {"build without target", with(ProjectAction::Build, [](auto& r) { r.runtime = "dev"; }),
       {"error: target is required for install/build"}},
      {"deploy with everything",
       with(ProjectAction::Deploy,
            [](auto& r) {
              r.runtime = "dev";
              r.device = "10.0.0.5:2222";
              r.target = "qemux86-64";
              r.connect_sign = true;
            }),
       {"deploy", "dev", "-d", "root@10.0.0.5:2222", "--output", "json", "--target", "qemux86-64", "--connect-sign"}},
      {"deploy with an empty target",
       with(ProjectAction::Deploy,
            [](auto& r) {
              r.runtime = "dev";
              r.device = "my-board";
              // For deploy an empty target leaves the option out, unlike install, which passes the
              // empty value on.
              r.target = "";
            }),
       {"deploy", "dev", "-d", "root@my-board", "--output", "json"}},
      {"deploy without runtime and device", request(ProjectAction::Deploy), {"error: runtime is required for deploy"}},
      {"deploy with an empty runtime",
       with(ProjectAction::Deploy,
            [](auto& r) {
              // Empty and absent runtimes get the same refusal. The row before this one lacks both
              // runtime and device and expects the runtime text, which fixes the order of the two
              // checks.
              r.runtime = "";
              r.device = "host";
            }),
       {"error: runtime is required for deploy"}},
      {"deploy without device", with(ProjectAction::Deploy, [](auto& r) { r.runtime = "dev"; }),
       {"error: device address is required for deploy"}},
      {"deploy with an empty device",
       with(ProjectAction::Deploy,
            [](auto& r) {
              r.runtime = "dev";
              // An empty device is refused as missing, before the address check could answer with
              // its own "empty or too long" text.
              r.device = "";
            }),
       {"error: device address is required for deploy"}},
      {"deploy with a bad device",
       with(ProjectAction::Deploy,
            [](auto& r) {
              r.runtime = "dev";
              // The underscore makes the host invalid; the row shows that building deploy
              // arguments runs the address check and lets its refusal through.
              r.device = "bad_host";
            }),
       {"error: invalid device address: \"bad_host\""}},
      {"clean", with(ProjectAction::Clean, [](auto& r) { r.target = "t"; }), {"clean", "/p/demo", "--force"}},
      {"clean keeps the directory as given", with(ProjectAction::Clean, [](auto& r) { r.directory = "/p/demo/"; }),
       {"clean", "/p/demo/", "--force"}},
      {"unlock", with(ProjectAction::Unlock, [](auto& r) { r.target = "qemux86-64"; }),
       {"clean", "/p/demo", "--skip-volumes", "--unlock", "--config", "/p/demo/lunaric.yaml", "--target", "qemux86-64"}},
      {"unlock without target", request(ProjectAction::Unlock), {"error: target is required for unlock"}},
      {"provision", with(ProjectAction::Provision, [](auto& r) { r.target = "t"; }),
       {"error: provision must use the provisioning terminal"}},
      {"connect upload", with(ProjectAction::ConnectUpload, [](auto& r) { r.target = "t"; }),
       {"error: connect-upload must use start_run_with_args directly"}},
      {"connect fleet deploy", request(ProjectAction::ConnectFleetDeploy),
       {"error: connect-fleet-deploy must use start_run_with_args directly"}},
  };
  for (const auto& c : cases) {
    // The name printed on failure identifies the row, and since EXPECT_EQ does not stop the test,
    // the remaining rows still run.
    EXPECT_EQ(show(outcome([&] { return build_args(c.request); })), show(c.expected)) << c.name;
  }
}

// A port is split off and checked before the host: ":0" is refused for its port, ":22" for its
// empty host. "fe80::1:22" is refused as an address, quoted whole, and not as a bad port, so the
// split is not at the first colon.
TEST(BuildArgs, ChecksTheDeviceAddress) {
  const std::string label63(63, 'a');
  // Host names allow 63 characters in a label and 253 in all. Three labels of 63, three dots and a
  // last label of 61 make 189 + 3 + 61 = 253, the longest accepted host.
  const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'd');
  // The last label grows to 62, still a valid length, so this host can fail on its total length
  // alone.
  const std::string host254 = host253 + "d";
  // One trailing dot is accepted, two are not. Ports may carry a single plus sign or a leading
  // zero, and must lie between 1 and 65535. Refusals quote the input with quotes, backslashes and
  // line feeds escaped, while bytes of a non-ASCII letter appear unchanged.
  struct Case {
    std::string device;
    std::string error;  // empty: accepted
  } cases[] = {
      {"board.local.", ""},
      {"my-board", ""},
      {"192.168.1.20", ""},
      {"host:22", ""},
      {"10.0.0.5:2222", ""},
      {"host:+22", ""},
      {"host:022", ""},
      {"host:65535", ""},
      {"a1-b2.C3", ""},
      {label63, ""},
      {host253, ""},
      {host253 + ":22", ""},
      {"fe80::1:22", "invalid device address: \"fe80::1:22\""},
      {"-board", "invalid device address: \"-board\""},
      {"board-", "invalid device address: \"board-\""},
      {"a..b", "invalid device address: \"a..b\""},
      {"bad_host", "invalid device address: \"bad_host\""},
      {"bad_host:22", "invalid device address: \"bad_host:22\""},
      {".", "invalid device address: \".\""},
      {"a.b..", "invalid device address: \"a.b..\""},
      {label63 + "a", "invalid device address: \"" + label63 + "a\""},
      {"h\xc3\xa9te", "invalid device address: \"h\xc3\xa9te\""},
      {"say\"hi\\", "invalid device address: \"say\\\"hi\\\\\""},
      {"host:0", "invalid device port: \"0\""},
      {"host:", "invalid device port: \"\""},
      {"host:70000", "invalid device port: \"70000\""},
      {"host:65536", "invalid device port: \"65536\""},
      {"host:+", "invalid device port: \"+\""},
      {"host:-", "invalid device port: \"-\""},
      {"host:-22", "invalid device port: \"-22\""},
      {"host:++22", "invalid device port: \"++22\""},
      {"host:2 2", "invalid device port: \"2 2\""},
      {"host:22\n", "invalid device port: \"22\\n\""},
      {":0", "invalid device port: \"0\""},
      {":22", "device address is empty or too long"},
      {host254, "device address is empty or too long"},
      {host254 + ":22", "device address is empty or too long"},
  };
  for (const auto& c : cases) {
    // Starts empty for every row, so an accepted address compares equal to the empty expectation,
    // and an address wrongly accepted shows up as an empty text against the expected refusal.
    std::string error;
    try {
      check_device_address(c.device);
    } catch (const RunError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.device;
  }
}

TEST(BuildArgs, ConfigPathJoinsWithoutADoubledSeparator) {
  EXPECT_EQ(config_path("/p/demo"), "/p/demo/lunaric.yaml");
  EXPECT_EQ(config_path("/p/demo/"), "/p/demo/lunaric.yaml");
  EXPECT_EQ(config_path("/"), "/lunaric.yaml");
  // The byte 0xFF is not valid UTF-8 and comes out as U+FFFD, the three bytes EF BF BD, so the
  // resulting argument is valid UTF-8 text.
  EXPECT_EQ(config_path("/p/d\xffmo"), "/p/d\xef\xbf\xbdmo/lunaric.yaml");
}

TEST(ProvisionEnv, RequestValuesOverrideTheProfilesStoredValues) {
  test_support::TempDir dir;
  projects::ProjectSelection selection;
  selection.provision_options = std::map<std::string, std::map<std::string, std::string>>{
      {"dev", {{"A", "1"}, {"B", "2"}}}, {"prod", {{"Z", "9"}}}};
  // The merge is given just a directory and finds the stored values there, so this write has to
  // come before the calls below.
  projects::project_settings::write(dir.path(), selection);
  const std::string directory = dir.path().string();
  using Map = std::map<std::string, std::string>;
  // B collides with a stored value of "dev" and C is new, so one request exercises both replacing
  // and adding.
  const std::vector<std::pair<std::string, std::string>> request = {{"B", "3"}, {"C", "4"}};

  // A=1 comes from the profile, B=3 replaces the stored 2, and C=4 is added. Z belongs to "prod"
  // and must not appear.
  EXPECT_EQ(merged_provision_env(directory, "dev", request), (Map{{"A", "1"}, {"B", "3"}, {"C", "4"}}));
  // Without a profile no stored values are used, and the request stands alone.
  EXPECT_EQ(merged_provision_env(directory, std::nullopt, request), (Map{{"B", "3"}, {"C", "4"}}));
  // Profile names are matched with case: "Dev" finds nothing stored under "dev", and that is not
  // an error.
  EXPECT_EQ(merged_provision_env(directory, "Dev", request), (Map{{"B", "3"}, {"C", "4"}}));
  // When the request repeats a name the later value wins, so A ends as "y"; B keeps its stored 2.
  EXPECT_EQ(merged_provision_env(directory, "dev", {{"A", "x"}, {"A", "y"}}), (Map{{"A", "y"}, {"B", "2"}}));
}

TEST(ProvisionEnv, AnUnreadableSettingsFileCountsAsHoldingNothing) {
  test_support::TempDir dir;
  // The key occurs twice, first with a value for "dev" and then empty. The expected map holds just
  // the request's C, so the A from the first occurrence must not leak in.
  dir.write(".lunaric-desktop.json", R"({"provisionOptions": {"dev": {"A": "1"}}, "provisionOptions": {}})");
  EXPECT_EQ(merged_provision_env(dir.path().string(), "dev", {{"C", "4"}}),
            (std::map<std::string, std::string>{{"C", "4"}}));
  // A directory that does not exist gives an empty map and no exception.
  EXPECT_EQ(merged_provision_env((dir / "missing").string(), "dev", {}), (std::map<std::string, std::string>{}));
}

// Field names are the profile's own ("wifi.ssid" among them); only what
// "--env NAME=VALUE" cannot carry back is refused.
TEST(ProvisionEnv, NamesAndValuesMustSurviveTheEnvArgument) {
  using namespace std::string_literals;
  // A name may not be empty or hold "=" or NUL, while a value may hold "=", as in _x with "a=b".
  // The s suffix matters: "A\0B"s keeps all three characters, where a plain literal would end at
  // the NUL. The last row has two bad entries and expects the text for K, so pairs are checked in
  // order and the first bad one is reported.
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string error;  // empty: accepted
  } cases[] = {
      {{}, ""},
      {{{"A", "1"}, {"_x", "a=b"}, {"PATH_2", ""}, {"lower", " "}}, ""},
      {{{"wifi.ssid", "home"}, {"1A", "1"}, {"A-B", "1"}, {"A B", "1"}, {"\xc3\x89T\xc3\x89", "1"}, {"--flag", "x"}},
       ""},
      {{{"", "1"}}, "invalid environment variable name \"\""},
      {{{"A=B", "1"}}, "invalid environment variable name \"A=B\""},
      {{{"A\0B"s, "1"}}, "invalid environment variable name \"A\\0B\""},
      {{{"OK", "1"}, {"K", "a\0b"s}, {"=", "1"}}, "invalid value of environment variable \"K\": it holds a NUL byte"},
  };
  for (const auto& c : cases) {
    std::string error;
    try {
      check_env_names(c.env);
    } catch (const RunError& e) {
      error = e.what();
    }
    // Rows have no name, so the last variable's name labels a failure. The empty check is needed
    // because back() on an empty vector is undefined.
    EXPECT_EQ(error, c.error) << (c.env.empty() ? "(none)" : c.env.back().first);
  }
}

TEST(ConnectArgs, UploadArguments) {
  // The runtime is trimmed of Unicode spaces too, here U+00A0, U+3000 and U+2003, but the version
  // keeps its spaces. The literal is split before "dev" because the hex escape would otherwise
  // swallow the letters d and e. After trimming, a leading dash is refused, since the runtime is a
  // positional argument and would read as an option. Activation is passed on only along with a
  // non-empty cohort.
  struct Case {
    const char* name;
    ConnectUploadRequest request;
    Args expected;
  } cases[] = {
      {"plain", {.directory = "/p/demo", .runtime = "dev"},
       {"connect", "upload", "dev", "-C", "/p/demo/lunaric.yaml", "--output", "json"}},
      {"runtime trimmed, trailing separator", {.directory = "/p/demo/", .runtime = " \t\xc2\xa0" "dev\xe3\x80\x80 "},
       {"connect", "upload", "dev", "-C", "/p/demo/lunaric.yaml", "--output", "json"}},
      {"everything",
       {.directory = "/p/demo",
        .runtime = "dev",
        .version = " 1.2 ",
        .target = "qemux86-64",
        .publish = true,
        .deploy_cohort = "beta",
        .deploy_activate = true},
       {"connect", "upload", "dev", "-C", "/p/demo/lunaric.yaml", "--output", "json", "--version", " 1.2 ", "--target",
        "qemux86-64", "--publish", "--deploy-cohort", "beta", "--deploy-activate"}},
      {"empty optional values left out",
       {.directory = "/p/demo", .runtime = "dev", .version = "", .target = "", .deploy_cohort = "", .deploy_activate = true},
       {"connect", "upload", "dev", "-C", "/p/demo/lunaric.yaml", "--output", "json"}},
      {"activate without cohort", {.directory = "/p/demo", .runtime = "dev", .deploy_activate = true},
       {"connect", "upload", "dev", "-C", "/p/demo/lunaric.yaml", "--output", "json"}},
      {"cohort without activate", {.directory = "/p/demo", .runtime = "dev", .publish = true, .deploy_cohort = "beta"},
       {"connect", "upload", "dev", "-C", "/p/demo/lunaric.yaml", "--output", "json", "--publish", "--deploy-cohort",
        "beta"}},
      {"empty runtime", {.directory = "/p/demo", .runtime = ""},
       {"error: connect upload: a runtime is required, but the runtime argument was empty"}},
      {"blank runtime", {.directory = "/p/demo", .runtime = " \n\xe2\x80\x83"},
       {"error: connect upload: a runtime is required, but the runtime argument was empty"}},
      {"runtime like an option", {.directory = "/p/demo", .runtime = "  --help "},
       {"error: connect upload: invalid runtime name \"--help\""}},
      {"runtime like a short option, quoted", {.directory = "/p/demo", .runtime = "-d\"x\\"},
       {"error: connect upload: invalid runtime name \"-d\\\"x\\\\\""}},
      {"dash inside a runtime is fine", {.directory = "/p/demo", .runtime = "dev-2"},
       {"connect", "upload", "dev-2", "-C", "/p/demo/lunaric.yaml", "--output", "json"}},
  };
  for (const auto& c : cases) {
    // Refusals carry the "connect upload: " prefix after the "error: " that outcome adds.
    EXPECT_EQ(show(outcome([&] { return connect_upload_args(c.request); })), show(c.expected)) << c.name;
  }
}

TEST(ConnectArgs, FleetDeployArguments) {
  // The ten fixed arguments come first and the optional ones follow in a set order. Both ids are
  // trimmed before the emptiness check, so a blank id is refused like an empty one; with both
  // missing, the runtime id is reported.
  struct Case {
    const char* name;
    ConnectFleetDeployRequest request;
    Args expected;
  } cases[] = {
      {"the ten fixed arguments", {.directory = "/p/demo", .runtime_id = "rt1", .cohort_id = "c1"},
       {"connect", "deploy", "--runtime", "rt1", "--cohort", "c1", "-C", "/p/demo/lunaric.yaml", "--output", "json"}},
      {"everything, ids trimmed",
       {.directory = "/p/demo",
        .org = "acme",
        .project = "demo",
        .runtime_id = " rt1 ",
        .cohort_id = "\tc1\n",
        .activate = true,
        .name = "first"},
       {"connect", "deploy", "--runtime", "rt1", "--cohort", "c1", "-C", "/p/demo/lunaric.yaml", "--output", "json",
        "--org", "acme", "--project", "demo", "--activate", "--name", "first"}},
      {"empty optional values left out",
       {.directory = "/p/demo", .org = "", .project = "", .runtime_id = "rt1", .cohort_id = "c1", .name = ""},
       {"connect", "deploy", "--runtime", "rt1", "--cohort", "c1", "-C", "/p/demo/lunaric.yaml", "--output", "json"}},
      {"both ids empty", {.directory = "/p/demo", .runtime_id = " ", .cohort_id = ""},
       {"error: connect deploy: a runtime id is required, but the runtime_id argument was empty"}},
      {"cohort id empty", {.directory = "/p/demo", .runtime_id = "rt1", .cohort_id = "  "},
       {"error: connect deploy: a cohort id is required, but the cohort_id argument was empty"}},
  };
  for (const auto& c : cases) {
    // The lambda holds the row by reference, which is fine because outcome calls it before
    // returning.
    EXPECT_EQ(show(outcome([&] { return connect_fleet_deploy_args(c.request); })), show(c.expected)) << c.name;
  }
}

}  // namespace
}  // namespace core::project_runs
