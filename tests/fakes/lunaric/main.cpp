// A stand-in for the product CLI `lunaric`, for tests and benchmarks. It
// answers like the real program where the tests need it, and otherwise does
// what the test's scenario tells it.
//
// FAKE_LUNARIC_SCENARIO=FILE names the scenario: settings that vary the
// built-in commands, and script sections that answer instead of them. Unset
// or empty, the built-in commands answer with their defaults. No other
// variable changes what the stand-in does.
//
// Scenario files: one instruction per line, the instruction's word, one
// space, then its argument taken verbatim to the end of the line. Leading
// blanks are skipped; blank lines and lines starting with "#" are ignored.
//
// Settings: `set NAME` (a flag) or `set NAME VALUE`, each name at most once,
// all before the first `when`. Each command family declares its own (see
// dispatch.hpp); any other name is an error.
//
//   set record FILE       append one JSON line per invocation to FILE:
//                         {"program","args","cwd","env","pid"}; "env" holds
//                         every LUNARIC_* variable that is set and each name
//                         listed in
//   set record.env A,B    (null when unset).
//   set version X.Y.Z     `--version` prints "lunaric X.Y.Z" (default 0.40.0).
//   set version.output T  `--version` prints T instead, escapes decoded (as in
//                         `out`) and no line feed added; T may be empty.
//   set version.stderr    `--version` writes to stderr, not stdout.
//   set version.exit N    `--version` exits with N.
//   set version.delay-ms N
//                         `--version` sleeps N ms first.
//
// VM commands. Their files live in $HOME/.lunaric/vm ("/" when HOME is
// unset): qemu.pid, qmp.sock, qga.sock, qga.pid, qga-state/, the launch logs
// qemu.log and qga.log, and artifact-dir.
//   vm start [--vm-source DIR]    prints "[n/4] ..." progress lines, writes DIR
//                                 and a line feed to artifact-dir, launches
//                                 `qemu-system-x86_64 -machine none -nodefaults
//                                 -display none -qmp unix:<dir>/qmp.sock,
//                                 server=on,wait=off -pidfile <dir>/qemu.pid
//                                 -daemonize` (a QEMU without a guest that
//                                 answers QMP as running) and, when installed,
//                                 a host `qemu-ga -m unix-listen` on qga.sock
//                                 (pid in qga.pid; a failing agent only warns).
//                                 Exits 0 once qemu.pid names a live process
//                                 and qmp.sock exists. "Error: ..." on stderr
//                                 and exit 1 when a live QEMU is already named
//                                 by qemu.pid, QEMU fails or is not up in time.
//   vm stop                       ends the guest agent and QEMU (SIGTERM, then
//                                 SIGKILL after the grace time), removes
//                                 qemu.pid, qga.pid and both sockets; prints
//                                 "VM is not running" and exits 0 when nothing
//                                 runs. Zombies count as ended.
//   vm reset --yes                replaces var.btrfs with a fresh sparse image
//                                 of 8 GiB (a temporary sibling, then a
//                                 rename), prints "[n/3] ..." progress lines
//                                 and exits 0. "Error: ..." on stderr and
//                                 exit 1 (vm.exit) while qemu.pid names a live
//                                 process. Without --yes: "refusing to reset
//                                 without --yes" on stderr, exit 2.
//   Any other argument is a usage error (exit 2). A script section for
//   `when vm start` (or a default section) still answers instead.
//   set vm.start.fail T       `vm start` fails with "Error: T" at once,
//   set vm.stop.fail T        `vm stop` likewise; nothing is touched.
//   set vm.exit N             exit code of every VM "Error:" (default 1).
//   set vm.start.delay-ms N   sleep before launching QEMU (after the
//                             already-running check).
//   set vm.stop.delay-ms N    sleep before stopping.
//   set vm.start.timeout-ms N limit for QEMU's launch and for qemu.pid and
//                             qmp.sock to appear (15000).
//   set vm.stop.grace-ms N    time between SIGTERM and SIGKILL (3000).
//   set vm.stop.leave-qemu    `vm stop` removes the files and says "VM
//                             stopped" but leaves QEMU running.
//   set vm.no-qga             no guest agent.
//   set vm.qemu PROG          the emulator to launch (qemu-system-x86_64,
//                             looked up on PATH); e.g. `false` makes the
//                             launch fail.
//   set vm.qemu-ga PROG       the guest agent (/usr/sbin/qemu-ga); one that is
//                             not executable means none.
//   set vm.ssh-server PROG    the VM's ssh server: `vm start` runs
//                             `PROG start <vm dir>` after the guest agent (it
//                             writes ssh-port and ssh-key), `vm stop` runs
//                             `PROG stop <vm dir>` first; e.g.
//                             tests/support/vm-sshd.sh. A failure warns.
//   set reset.delay.ms N      `vm reset --yes` sleeps N ms first.
//   set reset.exit N          `vm reset --yes` then prints an "Error:" line
//                             and exits with N, touching nothing.
//
// The VM image's update check.
//   vm update --check --output json
//       prints the check's reply on one line and exits 0; by default an
//       update on offer: {"remote":"2025.02.1","channel":"stable",
//       "installed":"2025.01.3","released_at":"2025-02-10T08:30:00Z",
//       "update_available":true}. Another argument shape: "error: ..." on
//       stderr and exit 2.
//   set vm.check.json J       the reply is J (one JSON value, checked) and a
//                             line feed.
//   set vm.check.output T     prints T instead of the reply, escapes decoded
//                             (as in `out`), no line feed added; T may be empty.
//   set vm.check.stderr T     first writes T to stderr, escapes decoded, no
//                             line feed added.
//   set vm.check.exit N       exits with N after printing.
//   set vm.check.delay-ms N   sleeps N ms first.
//
// The VM image's update.
//   vm update --yes --output json
//       prints one JSON event per line: {"event":"step","message":M}, then
//       per file i of N {"event":"download_started","file":F,"index":i,
//       "total":N,"size":S}, {"event":"download_progress","file":F,
//       "bytes":B,"total":S} per chunk of 1 MiB, {"event":
//       "download_completed","file":F,"index":i,"total":N}, and last
//       {"event":"completed","version":V}; exits 0. Another argument shape:
//       "error: ..." on stderr and exit 2.
//   set vm.update.files N     N files (2).
//   set vm.update.chunks N    progress events per file (3).
//   set vm.update.line-ms N   pause after every line (0).
//   set vm.update.wait-file F after the first line, waits until F exists
//                             (a minute at most, then "Error: ..." and exit 1).
//   set vm.update.stop-vm     then ends the VM's QEMU and guest agent (their
//                             pid files and qmp.sock removed), as an update
//                             that leaves the VM stopped.
//   set vm.update.exit N      a non-zero N: after the downloads
//                             {"event":"error","message":T} and "Error: T"
//                             on stderr, exit N; T is
//   set vm.update.error T     (default "could not replace the VM image").
//   set vm.update.version V   the completed version (2025.02.1).
//
// The CLI's own upgrade.
//   upgrade --no-tui          prints "Checking for a newer lunaric" and
//                             "lunaric is up to date", exits 0.
//   set upgrade.stdout T      prints T instead, escapes decoded (as in `out`).
//   set upgrade.stderr T      then writes T to stderr, escapes decoded.
//   set upgrade.exit N        exits with N.
//   set upgrade.delay-ms N    sleeps N ms first.
//
// VM configuration keys: runtime.cpus (4 until set), runtime.memory_mib (4096)
// and idle.hibernate_after_secs (60), kept in
// $HOME/.lunaric/fake-cli/vm-config.json.
//   vm config get KEY --output json   prints {"key":"KEY","value":N} and exits 0.
//   vm config set KEY N               stores N (an unsigned 32-bit decimal) and
//                                     exits 0.
//   An unknown key, another argument shape or a bad value: "error: ..." on
//   stderr and exit 2.
//   set config.get.exit N     `vm config get` prints its reply, then exits N.
//   set config.set.exit N     `vm config set` stores nothing and exits N.
//   set config.delay.ms N     both sleep N ms before answering.
//   set config.get.output T   `vm config get` prints T instead of its reply,
//                             escapes decoded (as in `out`), no line feed added.
//
// Project configuration, read from FILE or lunaric.yaml in the working
// directory (an error naming the file and exit 1 when it cannot be read).
//   config show [--config FILE] --output json
//       prints the configuration reply (pretty JSON and a line feed): the
//       members name, distro {release, channel}, default_target,
//       supported_targets, runtimes [{name, target, target_board, version,
//       signing_enabled}], provision_profiles and connect {org, project},
//       each only when the file has it (runtimes and provision_profiles
//       always, [] when absent).
//   config show --detail [--config FILE] --output json
//       prints the project detail: runtimes [{name, node_path "runtimes.N",
//       extensions [{name, enabled, defined, node_path "extensions.E" or
//       null}], packages}], extensions [{name, node_path, types, packages,
//       enable_services, used_by_runtimes}] and sdk {image, packages} (null
//       without an sdk section).
//   The YAML read: "key: value" lines nested by indentation (spaces);
//   values are plain, "double-quoted" or 'single-quoted' scalars or flow
//   lists [a, b]; "- item" lines make a list of scalars; "#" starts a
//   comment. The keys used are the reply's own: name, distro (release,
//   channel), default_target, supported_targets ("*", one name or a list),
//   runtimes (a mapping of names to target, target_board, version,
//   signing_enabled "true", extensions and packages; or a list of names),
//   provision_profiles, connect (org, project), extensions (a mapping of
//   names to types, packages, enable_services) and sdk (image, packages). A
//   runtime's extensions are a list of names (enabled) or a mapping of
//   names to true or false. Other keys are ignored; a line the subset
//   cannot read is an error (exit 1). Another argument shape: exit 2.
//   set config.show.exit N     `config show` prints its reply, then exits N.
//   set config.show.delay.ms N `config show` sleeps N ms first.
//   set config.show.output T   `config show` prints T instead of its reply,
//                              escapes decoded (as in `out`), no line feed
//                              added; the project file is not read.
//   set config.show.detail-member NAME
//                              the --detail reply is wrapped as {"NAME": ...}.
//
// Projects.
//   init ROOT --name NAME --output json [--reference R] [--target T]
//                             creates ROOT/NAME (and missing parents) with a
//                             lunaric.yaml of "name: NAME" (and
//                             "default_target: T" with --target), prints
//                             {"name","path"[,"reference"]} on one line and
//                             exits 0. "Error: ..." on stderr and exit 1
//                             when ROOT/NAME exists (links not followed).
//   clean DIR --force         removes DIR/.lunaric-state (any kind; absent
//                             is fine) and exits 0.
//   clean DIR --skip-volumes --unlock --config FILE --target T
//                             (the options in any order) prints "Released
//                             build lock for T" and "Kept the volumes of
//                             DIR" and exits 0; nothing is touched.
//   Another argument shape: "error: ..." on stderr and exit 2.
//   set init.delay.ms N       `init` sleeps N ms first;
//   set clean.delay.ms N      `clean` likewise.
//   set init.exit N           a non-zero N: `init` creates nothing, prints
//   set clean.exit N          its `.output` (when set) and exits N; `clean`
//                             likewise removes nothing.
//   set init.output T         printed in place of the reply (for `clean`:
//   set clean.output T        after its work), escapes decoded (as in
//                             `out`), no line feed added.
//   set unlock.exit N         a non-zero N: the unlocking `clean` prints
//                             "Error: cannot release the build lock for T"
//                             on stderr and exits N.
//
// Project runs: each action prints its progress as JSON event lines on
// stdout, one object per line, mixed with plain text lines:
//   {"event":"task_registered","name":S,"label":L}  every step, up front;
//   {"event":"step","name":S,"status":"running"}     then per step in turn,
//   {"event":"output","name":S,"line":TEXT}          a line or two,
//   {"event":"step","name":S,"status":"success"}     after step-ms;
// a plain "[i/n] LABEL" line before each step, a "warning: ..." line on
// stderr after the first, and a last plain line saying it is done; exit 0.
// A failing run prints the failing step's running event and first output,
// then {"event":"step_error","name":S,"message":M}, {"event":"step","name":
// S,"status":"failed"}, {"event":"error","message":M} and "ERROR: M" on
// stderr. FILE is the project file (the YAML subset above); one that cannot
// be read or parsed fails the run that way, with exit 1, before any step.
// SIGINT prints "Interrupted" on stderr and exits 130 at once.
//   install --config FILE --target T --output json [--runtime R]
//       steps sdk, sources, packages, state; on success leaves its state in
//       DIR/.lunaric-state/install.json (DIR: FILE's directory).
//   build --config FILE --target T --output json [--runtime R] [-e EXT]
//       steps sdk, "ext build E" for each enabled extension of the runtime,
//       "runtime build R", image. The runtime is R, else the first of FILE
//       whose target is T, else FILE's first (a runtime FILE does not
//       describe has no extensions). With -e: the one step "ext build EXT".
//   deploy RUNTIME -d root@HOST[:PORT] --output json [--target T]
//          [--connect-sign]
//       steps connect, sign (with --connect-sign), verify, upload, activate.
//       PORT: 1 to 65535, an optional "+" and leading zeros allowed.
//   connect upload RUNTIME -C FILE --output json [--version V] [--target T]
//          [--publish] [--deploy-cohort C [--deploy-activate]]
//       steps package, upload, publish (with --publish), deploy (with a
//       cohort), activate (with --deploy-activate).
//   connect deploy --runtime ID --cohort ID -C FILE --output json [--org O]
//          [--project P] [--activate] [--name N]
//       steps resolve, deploy, activate (with --activate).
//   The options go in any order, each at most once; a missing one, an
//   unknown one or a bad value: "error: ..." on stderr and exit 2.
//   Settings, for A in install, build, deploy, connect.upload and
//   connect.deploy:
//   set A.exit N              a non-zero N: the run fails at its middle step
//                             (index steps/2) and exits N.
//   set A.step-ms N           pause of each step between running and
//                             success (150).
//   set A.steps N             N steps: the action's own, cut or padded with
//                             "stage-<i>" steps.
//   set A.lines N             N more lines during the first step, alternately
//                             an "output" event and a plain line, written in
//                             blocks of about a megabyte (a million take well
//                             under a second).
//   set deploy.reject-signature
//                             deploy without --connect-sign fails at its
//                             verify step with "signature verification
//                             failed: ..." (exit 1 unless deploy.exit).
//
// Provisioning profiles, read from FILE (the YAML subset above).
//   provision --list --config FILE --target T --output json
//       prints {"profiles":[{"name":P,"fields":[]},...],"default":P0}
//       (pretty JSON and a line feed): one profile per name under
//       provision_profiles, in order, "default" naming the first (left out
//       when there is none). The target is required but not looked at. An
//       error naming FILE and exit 1 when it cannot be read or parsed;
//       another argument shape: exit 2.
//   set provision.exit N      `provision` prints its reply, then exits N.
//   set provision.delay.ms N  `provision` sleeps N ms first.
//   set provision.output T    `provision` prints T instead of its reply,
//                             escapes decoded (as in `out`), no line feed
//                             added; FILE is not read.
//
// Provisioning, an interactive program for a terminal:
//   provision --target T [--runtime R] [--profile P] [--env NAME=VALUE]...
//       (without --list) prints a banner naming T, R, P and every NAME=VALUE
//       in the order given, then asks like a shell's `read -p` (the prompt
//       without a line feed, one line read from stdin, echo left to the
//       terminal): "Device to flash [/dev/sdX]: " (empty: /dev/sdX) and
//       "Proceed? [y/N] ". Answering y or yes prints "Flashing DEVICE…",
//       progress redrawn in place with carriage returns, a coloured check
//       mark line and "Provisioned.", and exits 0. Any other answer, or the
//       end of stdin, prints "Aborted by user." and exits 1. SIGINT (Ctrl-C
//       on its terminal) prints "^C Interrupted" on stderr and exits 130.
//       A missing --target, an unknown argument or an --env without
//       NAME=: exit 2.
//   set provision.run.exit N  after the progress, "ERROR: ..." on stderr and
//                             exit N.
//   set provision.run.ms N    pause after each progress redraw (100).
//   set provision.run.no-prompt
//                             no questions: straight to the progress.
//
// Cloud service (connect). The credentials file is $XDG_CONFIG_HOME (when
// absolute) or $HOME/.config, then lunaric-connect/credentials.json; it is
// replaced whole (a fresh 0600 temporary beside it, synced, renamed; the
// directory made 0700 when missing). Options go in any order, each once; a
// missing or unknown one, or a value beginning with "-": "error: ..." on
// stderr and exit 2. Failures of the command itself print
// {"event":"error","message":M} on stdout and "Error: M" on stderr, exit 1.
//   connect auth login --output json
//       prints the connect.login.stdout and .stderr texts (when set), then
//       {"event":"login_url","url":U} and {"event":"info","message":...};
//       waits as the settings say; adds (or replaces) the profile
//       {api_url, user {email, name}, organization_id, access_token,
//       refresh_token, expires_at} to the file (other profiles and keys
//       kept), makes it the default_profile, prints
//       {"event":"complete","profile":P,"email":E} and exits 0.
//   connect auth logout --output json
//       removes the default_profile's entry from profiles (the name stays,
//       so no profile is active) and exits 0; without a file it prints an
//       info event and exits 0.
//   connect orgs list --output json
//   connect projects list --org O --output json
//   connect cohorts list --org O --project P --output json
//   connect runtimes list --org O --project P --output json
//       print {"organizations"|"projects"|"cohorts"|"runtimes": LIST}
//       (pretty JSON and a line feed; the member left out when the fixture
//       has none). The built-in fixture: one organisation org_fake_1 "Fake
//       Org" without a role, one project prj_fake_1 "Fake Project", cohorts
//       coh_fake_beta "Beta" and coh_fake_prod "Production", runtimes
//       rt_fake_1 (1.0.0, display "1.0.0 (build 1)", ready) and rt_fake_2
//       (1.1.0, no display version, processing). An O or P that the
//       fixture's list does not hold fails with "organization 'O' not
//       found" or "project 'P' not found".
//   connect init --org O --project P -r R -C FILE --output json [--cohort C]
//       replaces the top-level connect block of FILE (the YAML subset
//       above) with "connect:" and its org and project (double-quoted), in
//       its place or at the end, the rest of the file untouched; prints an
//       info event and {"event":"linked","org","project","runtime"
//       [,"cohort"]}; exits 0.
//   connect clean -r R -C FILE --output json
//       removes that block; prints {"event":"unlinked","runtime":R}.
//       Both fail when FILE cannot be read or parsed, or when FILE has
//       runtimes and R is not one of them.
//   set connect.login.url U        the address announced (default
//                                  https://connect.lunaric.example/device?code=FAKE-1234).
//   set connect.login.stdout T     written before the login_url line,
//   set connect.login.stderr T     escapes decoded (as in `out`), no line
//                                  feed added: plain text, "error" lines...
//   set connect.login.wait-file F  after the info line, waits until F exists
//                                  (exit 1 when F's directory disappears).
//   set connect.login.hang         then sleeps five minutes and exits 1.
//   set connect.login.delay.ms N   then sleeps N ms.
//   set connect.login.fail T       then fails with T (exit connect.login.exit,
//   set connect.login.exit N       default 1); the file is not touched.
//   set connect.login.profile P    the profile written (default),
//   set connect.login.email E      its user's e-mail (dev@example.com),
//   set connect.login.name N       name (Dev User),
//   set connect.login.org ID       organization_id (org_fake_1), or null
//   set connect.login.no-org       with this flag,
//   set connect.login.api-url U    api_url (https://api.connect.lunaric.example).
//   set connect.logout.exit N      a non-zero N: "Error: sign-out failed" on
//                                  stderr and exit N, nothing touched.
//   set connect.logout.delay.ms N  sleep first.
//   set connect.fixture FILE       the listings answer from FILE, a JSON
//                                  object with any of the four members.
//   set connect.list.delay.ms N    the listings sleep first.
//   set connect.init.exit N        a non-zero N: `connect init` touches
//   set connect.init.output T      nothing, prints T on stdout and
//   set connect.init.stderr T      T on stderr (escapes decoded, no line
//                                  feed added) and exits N. With 0, .output
//                                  replaces the reply of a success.
//   set connect.init.delay.ms N    sleep first.
//   set connect.clean.exit N, .output T, .stderr T, .delay.ms N
//                                  the same for `connect clean`.
//
// Script sections:
//
//   when WORD...     starts a section that applies when the arguments begin
//                    with these words; the first such section wins. Lines
//                    before the first `when` (other than settings) form the
//                    default section, used when no `when` applies. With
//                    neither, the built-in commands answer.
//   out TEXT         TEXT and a line feed on stdout; TEXT may hold \\ \n \r
//   err TEXT         \t \0 \e \xHH. `err` writes to stderr.
//   out-raw TEXT     the same without the line feed.
//   err-raw TEXT
//   bytes HEX        raw bytes on stdout, e.g. "bytes ff fe 0a".
//   err-bytes HEX    the same on stderr.
//   repeat N LEN     N lines of LEN bytes each ("line <i> " then dots) on
//                    stdout, written in large blocks.
//   err-repeat N LEN the same on stderr.
//   sleep MS         sleep MS milliseconds.
//   exit N           end now with exit code N (the end of a section is 0).
//   raise SIG        send SIG (name such as KILL, INT, TERM, or a number) to
//                    itself.
//   sigint trap N    on SIGINT exit at once with code N;
//   sigint ignore    ignore SIGINT; `sigint default` restores it.
//   sigterm ...      the same three forms for SIGTERM.
//   pid FILE         write its process id to FILE (whole, through a rename).
//   spawn-child FILE fork a grandchild in the same process group that sleeps
//                    (five minutes at most) holding stdout and stderr open;
//                    its pid goes to FILE when one is given.
//   touch FILE       create FILE (empty), e.g. to tell the test a point was
//   wait-file FILE   reached; `wait-file` waits until FILE exists (and exits
//                    with 1 when FILE's directory disappears first).
//   cat              copy stdin to stdout until its end.
//
// A scenario that cannot be read or holds a bad line (an unknown instruction
// or setting, a bad value) makes the stand-in say so on stderr, naming the
// line, and exit with 99 before doing anything else.
#include <string>
#include <vector>

#include "config_command.hpp"
#include "connect_command.hpp"
#include "dispatch.hpp"
#include "io.hpp"
#include "project_command.hpp"
#include "provision_command.hpp"
#include "record.hpp"
#include "run_command.hpp"
#include "scenario.hpp"
#include "version_command.hpp"
#include "vm_command.hpp"
#include "vm_config_command.hpp"
#include "upgrade_command.hpp"
#include "vm_update_apply_command.hpp"
#include "vm_update_command.hpp"

using namespace fake_lunaric;

namespace {

// Every family's commands and settings, in one table each.
struct Registry {
  std::vector<Command> commands;
  std::vector<Setting> settings;
};

Registry registry() {
  Registry r;
  for (auto family : {record_family, version_family, vm_family, vm_config_family, vm_update_family, vm_update_apply_family, upgrade_family, config_family,
                      project_family, provision_family, run_family, connect_family}) {
    auto f = family();
    for (auto& c : f.commands) r.commands.push_back(std::move(c));
    for (auto& s : f.settings) r.settings.push_back(std::move(s));
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  Args args(argv + 1, argv + argc);
  try {
    auto table = registry();
    Scenario scenario;
    if (auto path = env("FAKE_LUNARIC_SCENARIO"); path && !path->empty())
      scenario = Scenario::load(*path, table.settings);
    record_invocation(argc > 0 ? argv[0] : "", args, scenario.settings());
    if (auto code = scenario.run_for(args)) return *code;
    return dispatch(table.commands, args, scenario.settings());
  } catch (const UsageError& e) {
    write_all(2, std::string("fake lunaric: ") + e.what() + "\n");
    return 99;
  }
}
