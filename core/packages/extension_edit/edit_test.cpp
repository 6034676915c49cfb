/*
 * Checks the package edit of `lunaric.yaml` from call to written file, by exact bytes, reported
 * line numbers and error text. Most tests are tables of rows handed to one runner, which makes a
 * fresh directory per row, calls write_add there and compares what is left on disk. For an add,
 * the old and the new text are also loaded with yaml-cpp and compared as JSON, so an expected text
 * that reads as the wrong YAML fails too. The YAML check and the read failures stand apart: the
 * first works on strings alone, the second needs things at the path that are not plain text files.
 */
#include "core/packages/extension_edit/edit.hpp"
#include "core/packages/extension_edit/yaml_check.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace core::extension_edit {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::TempDir;

// A YAML document as JSON: scalars as strings, so a comparison sees every
// value as the file spells it.
json as_json(const YAML::Node& n) {
  // A key with nothing after its colon is a Null node and takes the default branch to JSON null.
  // with_entry relies on that to recognise a section, an entry or a `packages` key that is still
  // empty.
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      // Started as an object because a default json is null, which would make an empty mapping
      // `{}` look like a key without a value. emplace leaves a key that is there alone, so of two
      // `app` entries the second is dropped on both sides of the comparison.
      json o = json::object();
      // A repeated key reads as its first occurrence, as the edit finds it.
      for (const auto& kv : n) o.emplace(kv.first.as<std::string>(), as_json(kv.second));
      return o;
    }
    case YAML::NodeType::Sequence: {
      json a = json::array();
      for (const auto& item : n) a.push_back(as_json(item));
      return a;
    }
    case YAML::NodeType::Scalar:
      // Quoting is lost here: `"1"` and `1` compare equal. A change in quoting shows only in the
      // byte comparison made by run.
      return n.as<std::string>();
    default:
      return nullptr;
  }
}

// YAML::Load reads the first document and throws on text it cannot parse. run calls this outside
// its try block, so an add that left a broken file fails the test.
json parse_yaml(const std::string& text) { return as_json(YAML::Load(text)); }

// What a reader of the file must see after an add: the mapping before, with
// one more entry in the target's `packages` mapping.
json with_entry(json doc, const std::string& top, const std::optional<std::string>& entry, const std::string& name,
                const std::string& version) {
  // Points into `doc`, a copy taken by value, so the caller's tree stays as it was. For
  // `runtimes:` with an empty `last:` and package curl at 8, the walk goes from the section to
  // `last` (null, made an object), then to `packages` (created as null, made an object), and ends
  // as {"packages":{"curl":"8"}}.
  json* target = &doc[top];
  if (entry) target = &(*target)[*entry];
  if (target->is_null()) *target = json::object();
  json& packages = (*target)["packages"];
  // Null both when the key was just created by the lookup above and when the file has a bare
  // `packages:` line, so creating a block and filling an empty one share this path.
  if (packages.is_null()) packages = json::object();
  packages[name] = version;
  return doc;
}

// The arguments of write_add without the directory, which run supplies. The three helpers below
// fill it so that a row cannot pair a section with the wrong `check_source`.
struct Call {
  std::string top;
  std::optional<std::string> entry;
  std::string package;
  std::optional<std::string> version;
  bool check_source = false;
};

// No entry name: the `sdk` section holds its `packages` block itself, one level higher than a
// runtime or an extension does.
Call sdk(std::string package, std::optional<std::string> version = std::nullopt) {
  return {"sdk", std::nullopt, std::move(package), std::move(version), false};
}
Call runtime(std::string name, std::string package, std::optional<std::string> version = std::nullopt) {
  return {"runtimes", std::move(name), std::move(package), std::move(version), false};
}
// The one helper that turns `check_source` on. A `source` child makes the edit refuse an
// extension, while the tables expect a runtime or an sdk with such a child to be edited.
Call extension(std::string name, std::string package, std::optional<std::string> version = std::nullopt) {
  return {"extensions", std::move(name), std::move(package), std::move(version), true};
}

struct Case {
  const char* name;
  std::string before;
  Call call;
  std::string after;  // the file's bytes afterwards (== before when nothing is written)
  AddPackageResult result;
  std::string error = {};  // when the call fails
};

// Runs each case on a real file and checks bytes, result, error and (for an
// add) what yaml-cpp reads from the written file.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row keeps rows independent and makes the count of directory entries
    // further down meaningful.
    TempDir dir;
    const auto file = dir.write("lunaric.yaml", c.before);
    std::string error;
    // Stays at its defaults when write_add throws, which is what the refusal rows expect. Only
    // ExtensionEditError is caught; another exception type leaves run and fails the test.
    AddPackageResult result;
    try {
      result = write_add(dir.path(), c.call.top, c.call.entry, c.call.package, c.call.version, c.call.check_source);
    } catch (const ExtensionEditError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(result, c.result);
    const std::string written = TempDir::read(file);
    EXPECT_EQ(written, c.after);
    // The one entry is `lunaric.yaml`. A temporary sibling left behind, after a refusal as much as
    // after an add, would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "a file left over";
    // Without an add the byte comparison has already shown the file unchanged, and some refused
    // texts are not worth reading as a mapping.
    if (!result.added) continue;
    // The expected value needs the same default the edit applies: an absent version or one of
    // three spaces is `*`, while ` 1.0` keeps its leading space.
    const std::string version = effective_version(c.call.version);
    EXPECT_EQ(parse_yaml(written), with_entry(parse_yaml(c.before), c.call.top, c.call.entry, c.call.package, version));
  }
}

TEST(WriteAddTest, AddsOneEntryAndKeepsEveryOtherByte) {
  // The rows fix where a block ends. Trailing blank lines and comments no deeper than the block's
  // key stay below the insertion; a deeper comment belongs to the block and goes above it. A
  // separator is written only when the entry already has something under its key, and a deeper
  // comment counts as something. New items copy the column of the first item, 8 in one row, and
  // use two more than `packages:` when there is none. The 256-byte name is the longest accepted;
  // 257 bytes are refused in a later test.
  run({
      {"creates the block of an extension after its last content line",
       "extensions:\n  app:\n    types: [sysext]\n\n  other:\n",
       extension("app", "curl"),
       "extensions:\n  app:\n    types: [sysext]\n\n    packages:\n      curl: \"*\"\n\n  other:\n",
       {true, 5, 6}},
      {"appends before a comment no deeper than the packages key",
       "sdk:\n  packages:\n    gcc: \"13.1\"\n  # pinned by hand\nruntimes:\n",
       sdk("make"),
       "sdk:\n  packages:\n    gcc: \"13.1\"\n    make: \"*\"\n  # pinned by hand\nruntimes:\n",
       {true, 4, 4}},
      {"a deeper comment stays in the block, blank lines after it",
       "runtimes:\n  base:\n    packages:\n      a: \"1\"\n      # more later\n\n  other:\n",
       runtime("base", "b", "2"),
       "runtimes:\n  base:\n    packages:\n      a: \"1\"\n      # more later\n      b: \"2\"\n\n  other:\n",
       {true, 6, 6}},
      {"the item indentation follows the block's first child",
       "sdk:\n  packages:\n        gcc: \"1\"\n",
       sdk("make", ">= 4.3"),
       "sdk:\n  packages:\n        gcc: \"1\"\n        make: \">= 4.3\"\n",
       {true, 4, 4}},
      {"a packages key followed only by a comment is an empty block",
       "sdk:\n  packages: # none yet\n  other: 1\n",
       sdk("gcc"),
       "sdk:\n  packages: # none yet\n    gcc: \"*\"\n  other: 1\n",
       {true, 3, 3}},
      {"an entry whose key is the last line gets the block at the end, no separator",
       "runtimes:\n  base:\n  last:\n",
       runtime("last", "curl", "8"),
       "runtimes:\n  base:\n  last:\n    packages:\n      curl: \"8\"\n",
       {true, 4, 5}},
      {"an entry with only blank lines and shallow comments below gets no separator",
       "runtimes:\n  base:\n\n  # about other\n  other:\n",
       runtime("base", "curl"),
       "runtimes:\n  base:\n    packages:\n      curl: \"*\"\n\n  # about other\n  other:\n",
       {true, 3, 4}},
      {"a deeper comment under the entry stops the walk back",
       "sdk:\n    # about the sdk\n\nruntimes:\n",
       sdk("gcc"),
       "sdk:\n    # about the sdk\n\n  packages:\n    gcc: \"*\"\n\nruntimes:\n",
       {true, 4, 5}},
      {"the sdk's block ends at the next top-level key",
       "sdk:\n  source: local\n# runtimes follow\nruntimes:\n  base:\n",
       sdk("gcc"),
       "sdk:\n  source: local\n\n  packages:\n    gcc: \"*\"\n# runtimes follow\nruntimes:\n  base:\n",
       {true, 4, 5}},
      {"a runtime with a source child is edited",
       "runtimes:\n  base:\n    source: ../base\n",
       runtime("base", "curl"),
       "runtimes:\n  base:\n    source: ../base\n\n    packages:\n      curl: \"*\"\n",
       {true, 5, 6}},
      {"the first of two extensions of one name is edited",
       "extensions:\n  app:\n    types: [a]\n  app:\n    types: [b]\n",
       extension("app", "curl"),
       "extensions:\n  app:\n    types: [a]\n\n    packages:\n      curl: \"*\"\n  app:\n    types: [b]\n",
       {true, 5, 6}},
      {"a quoted entry name matches",
       "runtimes:\n  \"base\":\n    packages:\n      a: \"1\"\n",
       runtime("base", "b"),
       "runtimes:\n  \"base\":\n    packages:\n      a: \"1\"\n      b: \"*\"\n",
       {true, 5, 5}},
      {"a version of spaces is written as a star",
       "sdk:\n  packages:\n    a: \"1\"\n",
       sdk("b", "   "),
       "sdk:\n  packages:\n    a: \"1\"\n    b: \"*\"\n",
       {true, 4, 4}},
      {"a version with a leading space keeps it",
       "sdk:\n  packages:\n    a: \"1\"\n",
       sdk("b", " 1.0"),
       "sdk:\n  packages:\n    a: \"1\"\n    b: \" 1.0\"\n",
       {true, 4, 4}},
      {"names of every allowed character",
       "sdk:\n  packages:\n    a: \"1\"\n",
       sdk("Lib_x.y+z-1", "1:2.3-r0"),
       "sdk:\n  packages:\n    a: \"1\"\n    Lib_x.y+z-1: \"1:2.3-r0\"\n",
       {true, 4, 4}},
      {"a name of 256 bytes",
       "sdk:\n",
       sdk(std::string(256, 'n')),
       "sdk:\n  packages:\n    " + std::string(256, 'n') + ": \"*\"\n",
       {true, 2, 3}},
  });
}

TEST(WriteAddTest, LineEndingsAndTheFinalLineFeedAreKept) {
  // Without a final line feed the ending goes in front of the new line instead of behind it: `a:
  // "1"` gains one and `b: "*"` ends the file bare. The ending comes from the first line of the
  // file, not from the neighbour, so in the mixed rows an LF block receives a CR LF line and the
  // other way round.
  run({
      {"no final line feed: the new last line has none either",
       "sdk:\n  packages:\n    a: \"1\"",
       sdk("b"),
       "sdk:\n  packages:\n    a: \"1\"\n    b: \"*\"",
       {true, 4, 4}},
      {"no final line feed and a block created at the end",
       "runtimes:\n  base:",
       runtime("base", "b"),
       "runtimes:\n  base:\n    packages:\n      b: \"*\"",
       {true, 3, 4}},
      {"CR LF everywhere: the inserted lines take CR LF",
       "extensions:\r\n  app:\r\n    types: [sysext]\r\n\r\n  other:\r\n",
       extension("app", "curl"),
       "extensions:\r\n  app:\r\n    types: [sysext]\r\n\r\n    packages:\r\n      curl: \"*\"\r\n\r\n  other:\r\n",
       {true, 5, 6}},
      {"CR LF without a final line feed",
       "sdk:\r\n  packages:\r\n    a: \"1\"",
       sdk("b"),
       "sdk:\r\n  packages:\r\n    a: \"1\"\r\n    b: \"*\"",
       {true, 4, 4}},
      {"mixed endings: each line keeps its own, new ones take the first line's",
       "sdk:\r\n  packages:\n    a: \"1\"\n# end\r\n",
       sdk("b"),
       "sdk:\r\n  packages:\n    a: \"1\"\n    b: \"*\"\r\n# end\r\n",
       {true, 4, 4}},
      {"LF first line, CR LF below",
       "sdk:\n  packages:\r\n    a: \"1\"\r\n",
       sdk("b"),
       "sdk:\n  packages:\r\n    a: \"1\"\r\n    b: \"*\"\n",
       {true, 4, 4}},
  });
}

// A listed package is no error: the call returns with `added` false. The first row asks for
// version 2 where 1 is listed and expects 1 to stay, so an add never serves as an update. Keys are
// compared without their quotes, single or double.
TEST(WriteAddTest, AListedPackageLeavesTheFileAsItWas) {
  run({
      {"listed plainly", "sdk:\n  packages:\n    curl: \"1\"\n", sdk("curl", "2"),
       "sdk:\n  packages:\n    curl: \"1\"\n", {}},
      {"listed with a double-quoted key", "runtimes:\n  base:\n    packages:\n      \"curl\": \"*\"\n",
       runtime("base", "curl"), "runtimes:\n  base:\n    packages:\n      \"curl\": \"*\"\n", {}},
      {"listed with a single-quoted key", "sdk:\r\n  packages:\r\n    'curl': x\r\n", sdk("curl"),
       "sdk:\r\n  packages:\r\n    'curl': x\r\n", {}},
  });
}

TEST(WriteAddTest, RefusalsWriteNothing) {
  // Shared by the refusals that end in exactly these words. The inline-value text says `add its
  // packages by hand` and the YAML one `add it by hand`, so those rows spell out their endings.
  const std::string by_hand = " — add packages by hand";
  // Several rows fix which check wins. The source refusal comes even where a `packages` block
  // could take the line, and the list refusal comes before the search for a listed name, or `- c:
  // 1` would pass for package c. `gone:` two levels too deep is not an entry of `runtimes`. In the
  // scalar rows, `make: "*"` below a bare `gcc` would turn that scalar into a key spanning two
  // lines, and the quotes of `c: "*"` would close the note's string early.
  run({
      {"no section", "runtimes:\n  base:\n", sdk("a"), "runtimes:\n  base:\n", {},
       "no top-level `sdk:` block in lunaric.yaml"},
      {"no such runtime", "runtimes:\n  base:\n    x:\n      gone:\n", runtime("gone", "a"),
       "runtimes:\n  base:\n    x:\n      gone:\n", {}, "`gone` not found in `runtimes:`"},
      {"nothing under the section", "runtimes:\n", runtime("base", "a"), "runtimes:\n", {},
       "`base` not found in `runtimes:`"},
      {"an extension written as a flow mapping", "extensions:\n  app: {types: [sysext]}\n", extension("app", "a"),
       "extensions:\n  app: {types: [sysext]}\n", {},
       "`app` has an inline value (`{types: [sysext]}`) — add its packages by hand"},
      {"an sdk with an inline value", "sdk: {}\n", sdk("a"), "sdk: {}\n", {},
       "`sdk` has an inline value (`{}`) — add its packages by hand"},
      {"an externally sourced extension, even with a packages block",
       "extensions:\n  app:\n    source: git\n    packages:\n      a: \"1\"\n", extension("app", "b"),
       "extensions:\n  app:\n    source: git\n    packages:\n      a: \"1\"\n", {},
       "extension `app` is externally sourced (source: block) — its packages can only be changed at the source"},
      {"packages as a flow list", "sdk:\n  packages: [a, b] # two\n", sdk("c"), "sdk:\n  packages: [a, b] # two\n",
       {}, "`packages:` is written inline (`[a, b]`)" + by_hand},
      {"packages as an empty flow mapping", "sdk:\n  packages: {}\n", sdk("c"), "sdk:\n  packages: {}\n", {},
       "`packages:` is written inline (`{}`)" + by_hand},
      {"packages as an indented list", "sdk:\n  packages:\n    - gcc\n    - make\n", sdk("c"),
       "sdk:\n  packages:\n    - gcc\n    - make\n", {}, "`packages:` is written as a list" + by_hand},
      {"packages as a list at the key's column", "runtimes:\n  base:\n    packages:\n    - gcc\n",
       runtime("base", "c"), "runtimes:\n  base:\n    packages:\n    - gcc\n", {},
       "`packages:` is written as a list" + by_hand},
      {"a list with the package's own name is not taken as listed", "sdk:\n  packages:\n    - c: 1\n", sdk("c"),
       "sdk:\n  packages:\n    - c: 1\n", {}, "`packages:` is written as a list" + by_hand},
      {"an entry indented by four", "runtimes:\n  base:\n      image: x\n", runtime("base", "c"),
       "runtimes:\n  base:\n      image: x\n", {}, "`base` indents its keys by 4 columns, not 2" + by_hand},
      {"an sdk indented by four whose packages sit at four", "sdk:\n    packages:\n      gcc: \"1\"\n", sdk("c"),
       "sdk:\n    packages:\n      gcc: \"1\"\n", {}, "`sdk` indents its keys by 4 columns, not 2" + by_hand},
      {"an entry holding a list", "runtimes:\n  base:\n    - a\n", runtime("base", "c"),
       "runtimes:\n  base:\n    - a\n", {}, "`base` holds a list, not keys" + by_hand},
      {"an sdk holding a list at its own column", "sdk:\n- a\n", sdk("c"), "sdk:\n- a\n", {},
       "`sdk` holds a list, not keys" + by_hand},
      // Lines the line model reads as keys while YAML reads a scalar: the
      // insertion would break the file.
      {"packages continuing a plain scalar", "sdk:\n  packages:\n    gcc\n", sdk("make"),
       "sdk:\n  packages:\n    gcc\n", {},
       "adding `make` there would leave lunaric.yaml unreadable as YAML \u2014 add it by hand"},
      {"packages inside a quoted value", "runtimes:\n  base:\n    note: \"first\n    packages:\n    end\"\n",
       runtime("base", "c"), "runtimes:\n  base:\n    note: \"first\n    packages:\n    end\"\n", {},
       "adding `c` there would leave lunaric.yaml unreadable as YAML \u2014 add it by hand"},
      // A name from outside is shown on the refusal's one line.
      {"a runtime name with a line break", "runtimes:\n  base:\n", runtime("a\nb", "c"), "runtimes:\n  base:\n", {},
       "`a\\nb` not found in `runtimes:`"},
  });
}

// yaml-cpp 0.7 reads "," as empty documents without end: the check still
// comes back, and the add goes on as for any text that is not YAML.
TEST(YamlCheckTest, ATextOnWhichTheParserStopsReadingDoesNotParse) {
  EXPECT_FALSE(parses_as_yaml(","));
  // The same text the edit at the end of this test produces, so there neither the old nor the new
  // text parses.
  EXPECT_FALSE(parses_as_yaml(",\nsdk:\n  packages:\n    curl: \"*\"\n"));
  // Empty documents in themselves are valid, so a stream of them must still pass; only input on
  // which the reader makes no headway counts as unreadable.
  EXPECT_TRUE(parses_as_yaml("---\n---\n---\n"));
  EXPECT_TRUE(parses_as_yaml("a: 1\n---\nb: 2\n...\n"));
  // Does not parse even before the edit. The refusal for breaking the YAML applies only to a text
  // that was readable first, so this add must go through.
  const std::string before = ",\nsdk:\n";
  const Outcome outcome = edit_text(before, "sdk", std::nullopt, "curl", "*", false);
  EXPECT_TRUE(outcome.result.added);
  // `sdk:` is the last line, so both new lines go in at the end, after byte 7, and the stray comma
  // is kept.
  EXPECT_EQ(outcome.apply(before), ",\nsdk:\n  packages:\n    curl: \"*\"\n");
}

TEST(WriteAddTest, NamesAndVersionsThatWouldBreakTheLineAreRefused) {
  const std::string before = "sdk:\n  packages:\n    a: \"1\"\n";
  // The fixed tail of the message; each row adds the name as shown to the user, which can differ
  // from the name as given.
  const std::string name_rule =
      ": use letters, digits, \".\", \"_\", \"+\" or \"-\", starting with a letter or digit (at most 256 bytes)";
  const std::string version_rule =
      ": a version may not hold a double quote, a backslash, a control character or a line break";
  run({
      {"a line break in the name", before, sdk("b\nsdk: x"), before, {},
       "invalid package name `b\\nsdk: x`" + name_rule},
      {"a colon and space", before, sdk("b: c"), before, {}, "invalid package name `b: c`" + name_rule},
      {"a quote", before, sdk("b\""), before, {}, "invalid package name `b\"`" + name_rule},
      {"a leading dash", before, sdk("-b"), before, {}, "invalid package name `-b`" + name_rule},
      {"a leading dot", before, sdk(".b"), before, {}, "invalid package name `.b`" + name_rule},
      {"empty", before, sdk(""), before, {}, "invalid package name ``" + name_rule},
      {"a non-ASCII letter", before, sdk("\xc3\xa9t\xc3\xa9"), before, {},
       "invalid package name `\xc3\xa9t\xc3\xa9`" + name_rule},
      {"257 bytes", before, sdk(std::string(257, 'n')), before, {},
       "invalid package name `" + std::string(64, 'n') + "\u2026`" + name_rule},
      {"a quote in the version", before, sdk("b", "1\" x: \"2"), before, {},
       "invalid version `1\" x: \"2`" + version_rule},
      {"a backslash", before, sdk("b", "1\\"), before, {}, "invalid version `1\\`" + version_rule},
      {"a line break", before, sdk("b", "1\n    c: 2"), before, {}, "invalid version `1\\n    c: 2`" + version_rule},
      {"a tab inside", before, sdk("b", "1\t2"), before, {}, "invalid version `1\\t2`" + version_rule},
      {"a NUL", before, sdk("b", std::string("1\0", 2)), before, {}, "invalid version `1\\u{0}`" + version_rule},
      {"DEL", before, sdk("b", "1\x7f"), before, {}, "invalid version `1\\u{7f}`" + version_rule},
      {"NEL", before, sdk("b", "1\xc2\x85"), before, {}, "invalid version `1\\u{85}`" + version_rule},
      {"a line separator", before, sdk("b", "1\xe2\x80\xa8"), before, {},
       "invalid version `1\\u{2028}`" + version_rule},
      {"not UTF-8", before, sdk("b", "1\xff"), before, {}, "invalid version `1\\u{fffd}`" + version_rule},
  });
}

TEST(WriteAddTest, ReadFailuresNameThePath) {
  // Hides the outer Case inside this test: these rows need a function to set up the path, since a
  // directory, a FIFO or a link cannot be given as file text.
  struct Case {
    const char* name;
    // Returns void, which ASSERT_EQ in the FIFO row requires. A failed assertion there leaves only
    // the lambda; the loop goes on and then finds no file. Opening a FIFO for reading normally
    // waits for a writer, so a reader that did this would hang the test. The oversized file is 5
    // bytes over the limit: `sdk:` with its line feed, then kProjectFileMax bytes of `#`.
    std::function<void(const TempDir&)> make;  // puts something at lunaric.yaml
    std::string reason;
  } cases[] = {
      {"missing", [](const TempDir&) {}, "No such file or directory (os error 2)"},
      {"a directory", [](const TempDir& d) { fs::create_directory(d / "lunaric.yaml"); },
       "Is a directory (os error 21)"},
      {"a FIFO, without waiting for a writer",
       [](const TempDir& d) { ASSERT_EQ(::mkfifo((d / "lunaric.yaml").c_str(), 0600), 0); }, "not a regular file"},
      {"not UTF-8", [](const TempDir& d) { d.write("lunaric.yaml", "sdk:\n  packages:\n    a: \"\xff\"\n"); },
       "stream did not contain valid UTF-8"},
      {"over 16 MiB",
       [](const TempDir& d) { d.write("lunaric.yaml", "sdk:\n" + std::string(kProjectFileMax, '#')); },
       "file too large (more than 16 MiB)"},
      {"a dangling link", [](const TempDir& d) { fs::create_symlink(d / "gone.yaml", d / "lunaric.yaml"); },
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.make(dir);
    try {
      write_add(dir.path(), "sdk", std::nullopt, "b", std::nullopt, false);
      // Needed because a call that returns normally would otherwise skip the catch block and let
      // the row pass.
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const ExtensionEditError& e) {
      // The message names `lunaric.yaml` itself even for the dangling link, not the missing file
      // the link points to.
      EXPECT_EQ(std::string(e.what()), "read " + (dir / "lunaric.yaml").string() + ": " + c.reason) << c.name;
    }
    // Matters for the dangling link, where a write through the link would create its target; in
    // the other rows nothing refers to this name.
    EXPECT_FALSE(fs::exists(dir / "gone.yaml")) << c.name;
  }
}

}  // namespace
}  // namespace core::extension_edit
