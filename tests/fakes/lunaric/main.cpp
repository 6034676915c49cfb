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

using namespace fake_lunaric;

namespace {

std::vector<Command> command_table() {
  std::vector<Command> table;
  for (auto family : {version_commands})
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
