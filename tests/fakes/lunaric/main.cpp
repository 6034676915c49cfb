// A stand-in for the product CLI `lunaric`, for tests and benchmarks. It
// answers like the real program where the tests need it, and otherwise does
// what the test's environment tells it.
//
// Environment
//   FAKE_LUNARIC_RECORD=FILE      append one JSON line per invocation to FILE:
//                                 {"program","args","cwd","env","pid"}; "env"
//                                 holds every LUNARIC_* variable that is set
//                                 and each name listed in
//   FAKE_LUNARIC_RECORD_ENV=A,B   (null when unset).
//   FAKE_LUNARIC_SCRIPT=FILE      run the script FILE (below) when one of its
//                                 sections applies to the arguments.
//   FAKE_LUNARIC_VERSION=X.Y.Z    `--version` prints "lunaric X.Y.Z" (default
//                                 0.40.0).
//   FAKE_LUNARIC_VERSION_OUTPUT=T `--version` prints T instead, escapes
//                                 decoded (as in `out`) and no line feed added.
//   FAKE_LUNARIC_VERSION_STDERR=1 `--version` writes to stderr, not stdout.
//   FAKE_LUNARIC_VERSION_EXIT=N   `--version` exits with N.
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
//   Any other argument is a usage error (exit 2). A script section for
//   `when vm start` (or a default section) still answers instead.
//   FAKE_LUNARIC_VM_START_FAIL=T  `vm start` fails with "Error: T" at once,
//   FAKE_LUNARIC_VM_STOP_FAIL=T   `vm stop` likewise; nothing is touched.
//   FAKE_LUNARIC_VM_EXIT=N        exit code of every VM "Error:" (default 1).
//   FAKE_LUNARIC_VM_START_DELAY_MS=N  sleep before launching QEMU (after the
//                                 already-running check).
//   FAKE_LUNARIC_VM_STOP_DELAY_MS=N   sleep before stopping.
//   FAKE_LUNARIC_VM_START_TIMEOUT_MS=N limit for QEMU's launch and for
//                                 qemu.pid and qmp.sock to appear (15000).
//   FAKE_LUNARIC_VM_STOP_GRACE_MS=N time between SIGTERM and SIGKILL (3000).
//   FAKE_LUNARIC_VM_STOP_LEAVE_QEMU=1 `vm stop` removes the files and says
//                                 "VM stopped" but leaves QEMU running.
//   FAKE_LUNARIC_VM_NO_QGA=1      no guest agent.
//   FAKE_LUNARIC_QEMU=PROG        the emulator to launch (qemu-system-x86_64,
//                                 looked up on PATH); e.g. `false` makes the
//                                 launch fail.
//   FAKE_LUNARIC_QEMU_GA=PROG     the guest agent (/usr/sbin/qemu-ga); one that
//                                 is not executable means none.
//
// Scripts: one instruction per line, the instruction's word, one space, then
// its argument taken verbatim to the end of the line. Leading blanks are
// skipped; blank lines and lines starting with "#" are ignored.
//
//   when WORD...     starts a section that applies when the arguments begin
//                    with these words; the first such section wins. Lines
//                    before the first `when` form the default section, used
//                    when no `when` applies. With neither, the built-in
//                    commands answer.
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
//   wait-file FILE   reached; `wait-file` waits until FILE exists.
//   cat              copy stdin to stdout until its end.
//
// A script that cannot be read or holds a bad line makes the stand-in say so
// on stderr and exit with 99 before doing anything else.
#include <string>
#include <vector>

#include "dispatch.hpp"
#include "io.hpp"
#include "record.hpp"
#include "script.hpp"
#include "version_command.hpp"
#include "vm_command.hpp"

using namespace fake_lunaric;

namespace {

std::vector<Command> command_table() {
  std::vector<Command> table;
  for (auto family : {version_commands, vm_commands})
    for (auto& c : family()) table.push_back(std::move(c));
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  Args args(argv + 1, argv + argc);
  record_invocation(argc > 0 ? argv[0] : "", args);
  try {
    if (auto script_path = env("FAKE_LUNARIC_SCRIPT"); script_path && !script_path->empty()) {
      auto script = Script::load(*script_path);
      if (auto code = script.run_for(args)) return *code;
    }
    return dispatch(command_table(), args);
  } catch (const UsageError& e) {
    write_all(2, std::string("fake lunaric: ") + e.what() + "\n");
    return 99;
  }
}
