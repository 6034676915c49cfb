/*
 * Runs the two parsers on documents built in memory and checks what they return or throw, then the
 * package record's version text and JSON forms. A test supplies a body, repomd() or primary() puts
 * it inside the right root element, and metadata_failure_of turns the outcome into a string, so
 * success and failure are compared alike. The larger tests are tables whose rows carry a `what`
 * text that is printed when a row fails. Two tests look past the results: one at the bytes malloc
 * still holds after repeated parses, one at inotify events on files that a document names.
 */
#include "core/packages/package_repo/metadata.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace core::package_repo {
namespace {

using namespace std::chrono_literals;

// The failure text of a call, or "(no failure)".
template <class F>
std::string metadata_failure_of(F f) {
  // Just MetadataError is turned into text; another exception type passes through and fails the
  // test by itself. A call that throws never reaches its assignment, so a result captured by the
  // lambda keeps the value it had before.
  try {
    f();
  } catch (const MetadataError& e) {
    return e.what();
  }
  return "(no failure)";
}

// The root element is left open here, and repomd() appends its end tag. The `rpm` prefix is
// declared so that a row can use `rpm:location` as a properly namespaced element.
constexpr const char* kRepomdHead =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<repomd xmlns="http://linux.duke.edu/metadata/repo" xmlns:rpm="http://linux.duke.edu/metadata/rpm">
  <revision>1</revision>
)";

// `doctype` goes after the XML declaration.
std::string repomd(const std::string& body, const std::string& doctype = "") {
  // A copy is needed because the doctype is inserted into it.
  std::string head = kRepomdHead;
  // find() gives the position of "?", so adding 2 lands just past "?>". XML wants a document type
  // after the declaration and before the root element, and this is the one place that fits both.
  // An empty doctype leaves the head unchanged.
  head.insert(head.find("?>") + 2, doctype);
  return head + body + "</repomd>\n";
}

// The rows pin down when RepomdReader takes a value and when it stops. In the row with two primary
// entries, the first ends with a checksum but no location, so reading goes on; the second entry's
// checksum is passed over because one is already held, and its location completes the pair:
// "later.gz" with "first".
TEST(ParseRepomd, FindsThePrimaryLocationAndItsChecksum) {
  // This entry stands before the primary one and has the same child elements, so its "fff" and
  // "repodata/f.xml.gz" would show up in the result if the reader ignored the `type` attribute.
  const std::string filelists =
      R"(<data type="filelists"><checksum type="sha256">fff</checksum><location href="repodata/f.xml.gz"/></data>)";
  // The row with `<broken></data>` is not well-formed, yet it must succeed: the primary entry's
  // end tag sets done(), the driver stops the parser there, and run() returns before it looks at
  // well-formedness. A blank checksum also counts as found, because the reader holds an empty
  // string rather than nothing.
  struct Case {
    const char* what;
    std::string xml;
    PrimaryLocation expected;
  } cases[] = {
      {"as createrepo_c writes it",
       repomd(filelists + R"(<data type="primary"><checksum type="sha256">abc</checksum>
            <open-checksum type="sha256">zzz</open-checksum><location href="repodata/abc-primary.xml.gz"/>
            <timestamp>1</timestamp><size>2</size></data>)"),
       {"repodata/abc-primary.xml.gz", "abc"}},
      {"the checksum trimmed",
       repomd(R"(<data type="primary"><checksum type="sha256">  abc  </checksum><location href="p.gz"/></data>)"),
       {"p.gz", "abc"}},
      {"no checksum", repomd(R"(<data type="primary"><location href="p.gz"/></data>)"), {"p.gz", ""}},
      {"an empty checksum is taken as it is",
       repomd(R"(<data type="primary"><checksum type="sha256">   </checksum><location href="p.gz"/></data>)"),
       {"p.gz", ""}},
      {"predefined entities and character references in the checksum",
       repomd(R"(<data type="primary"><checksum>a&amp;b&#x43;&#68;&lt;</checksum><location href="p.gz"/></data>)"),
       {"p.gz", "a&bCD<"}},
      {"an entity of another name vanishes from the checksum",
       repomd(R"(<data type="primary"><checksum>ab&unknown;cd</checksum><location href="p.gz"/></data>)"),
       {"p.gz", "abcd"}},
      {"a declared entity vanishes too",
       repomd(R"(<data type="primary"><checksum>ab&e;cd</checksum><location href="p.gz"/></data>)",
              R"(<!DOCTYPE repomd [<!ENTITY e "INSERTED">]>)"),
       {"p.gz", "abcd"}},
      {"CDATA in the checksum gives nothing",
       repomd(R"(<data type="primary"><checksum>ab<![CDATA[zz]]>cd</checksum><location href="p.gz"/></data>)"),
       {"p.gz", "abcd"}},
      {"the href's predefined entities resolved",
       repomd(R"(<data type="primary"><checksum>c</checksum><location href="a&amp;b.gz"/></data>)"),
       {"a&b.gz", "c"}},
      {"the first primary's checksum with a later primary's location",
       repomd(R"(<data type="primary"><checksum>first</checksum></data>
                 <data type="primary"><checksum>second</checksum><location href="later.gz"/></data>)"),
       {"later.gz", "first"}},
      {"the latest location of one entry",
       repomd(R"(<data type="primary"><location href="a.gz"/><location href="b.gz"/><checksum>c</checksum></data>)"),
       {"b.gz", "c"}},
      {"a complete entry ends the reading: later faults are not seen",
       repomd(R"(<data type="primary"><checksum>c</checksum><location href="p.gz"/></data><broken></data>)"),
       {"p.gz", "c"}},
      {"names are compared with their prefix: rpm:location is not location",
       repomd(R"(<data type="primary"><checksum>c</checksum><rpm:location href="x.gz"/><location href="p.gz"/></data>)"),
       {"p.gz", "c"}},
      {"a location without a checksum, found at the end",
       repomd(R"(<data type="primary"><location href="p.gz"/></data><data type="other"><checksum>o</checksum></data>)"),
       {"p.gz", ""}},
  };
  // These are EXPECT checks, so one failing row does not hide the rows after it.
  for (const auto& c : cases) {
    PrimaryLocation got;
    const std::string failure = metadata_failure_of([&] { got = parse_repomd(c.xml); });
    EXPECT_EQ(failure, "(no failure)") << c.what;
    EXPECT_EQ(got.href, c.expected.href) << c.what;
    EXPECT_EQ(got.checksum, c.expected.checksum) << c.what;
  }
}

// Two kinds of failure are told apart. Well-formed documents without a usable location fail in
// result(), after the whole document was read; malformed ones fail inside run(), with the parser's
// own text after the context.
TEST(ParseRepomd, FailsWithoutAPrimaryLocationOrOnUnreadableXml) {
  // In the row with `</location>` the element arrives as a start and an end event, and
  // RepomdReader takes `href` from the self-closing form alone. In the rows with `&x;` the
  // attribute counts as absent, so the type does not match or the href is not stored.
  const std::string missing = R"(repomd.xml has no <data type="primary"><location>)";
  struct Case {
    const char* what;
    std::string xml;
    std::string failure_prefix;
  } cases[] = {
      {"no primary entry",
       repomd(R"(<data type="other"><checksum>c</checksum><location href="p.gz"/></data>)"), missing},
      {"a data entry without a type", repomd(R"(<data><checksum>c</checksum><location href="p.gz"/></data>)"), missing},
      {"the type holds an unknown entity",
       repomd(R"(<data type="prim&x;ary"><checksum>c</checksum><location href="p.gz"/></data>)"), missing},
      {"the location written with an end tag",
       repomd(R"(<data type="primary"><checksum>c</checksum><location href="p.gz"></location></data>)"), missing},
      {"the href holds an unknown entity",
       repomd(R"(<data type="primary"><checksum>c</checksum><location href="p&x;.gz"/></data>)"), missing},
      {"an empty document", "", "repomd.xml parse: "},
      {"a mismatched end tag",
       repomd(R"(<data type="primary"><checksum>c</location></data>)"), "repomd.xml parse: Opening and ending tag mismatch"},
      {"not XML", "this is not xml", "repomd.xml parse: "},
  };
  for (const auto& c : cases) {
    const std::string failure = metadata_failure_of([&] { parse_repomd(c.xml); });
    EXPECT_TRUE(failure.starts_with(c.failure_prefix)) << c.what << ": " << failure;
    // For this message the full text is known, so a prefix match would be too weak. The other rows
    // end in libxml2's wording, which is compared just as far as the prefix goes.
    if (c.failure_prefix == missing) {
      EXPECT_EQ(failure, missing) << c.what;
    }
  }
  // The reader's own text says where.
  const std::string mismatch = metadata_failure_of([] { parse_repomd("<repomd>\n<data></repomd>"); });
  // The unclosed `<data>` and the end tag that does not match it both stand after the newline, so
  // the second line is the one to be named.
  EXPECT_NE(mismatch.find("line 2"), std::string::npos) << mismatch;
}

// The `packages="1"` count is not read by PrimaryReader, so the same head serves documents with no
// package and with thousands.
constexpr const char* kPrimaryHead =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<metadata xmlns="http://linux.duke.edu/metadata/common" xmlns:rpm="http://linux.duke.edu/metadata/rpm" packages="1">
)";

// Declared entities live in a document the parser makes for them; every
// parse gives it back, however often a feed is read.
TEST(Repomd, DeclaredEntitiesAreFreedWithEachParse) {
  // The entity is 64 KiB so that keeping even one copy per parse would show: 200 parses would hold
  // about 12.5 MiB, far above the 2 MiB allowed below.
  const std::string doc =
      repomd(R"(<data type="primary"><checksum>c&e;</checksum><location href="p.gz"/></data>)",
             "<!DOCTYPE repomd [<!ENTITY e \"" + std::string(64 * 1024, 'x') + "\">]>");
  parse_repomd(doc);  // the parser's own one-time allocations
  // uordblks is glibc's count of allocated bytes not yet freed. It is read after the warm-up
  // parse, so that what the library sets up once is not counted as growth.
  const auto before = mallinfo2().uordblks;
  // The result is checked in the loop too: the reference `&e;` must give nothing, which leaves
  // "c", while the declaration is still parsed each time.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(parse_repomd(doc).checksum, "c") << i;
  const auto after = mallinfo2().uordblks;
  // Both counts are unsigned, so a plain subtraction would wrap to a huge number if less memory
  // were in use afterwards. The conditional turns that case into 0.
  EXPECT_LT(after > before ? after - before : 0, std::size_t{2} << 20) << "bytes kept after 200 parses of a 64 KiB entity";
}

// Works as repomd() does, for the other root element. Because the end tag is always appended, a
// test that needs a document cut short starts from kPrimaryHead instead.
std::string primary(const std::string& body, const std::string& doctype = "") {
  std::string head = kPrimaryHead;
  head.insert(head.find("?>") + 2, doctype);
  return head + body + "</metadata>\n";
}

// A package element of type rpm around `inner`.
std::string rpm(const std::string& inner) { return R"(<package type="rpm">)" + inner + "</package>\n"; }

// The other fields stay empty or absent. Since whole records are compared, a row that expects
// named("n") also proves that nothing else was filled in.
ParsedPackage named(std::string name) {
  ParsedPackage p;
  p.name = std::move(name);
  return p;
}

// However small each entry, a feed makes the program hold a bounded list.
TEST(ParsePrimary, AFeedOfMorePackagesThanTheBoundIsRefused) {
  // Gives `count` minimal packages named p0, p1 and so on. Each has a name because packages
  // without one are dropped and do not count towards the bound.
  const auto feed = [](std::size_t count) {
    std::string body;
    // A rough size per entry that saves regrowing the string; the result does not depend on it.
    body.reserve(count * 48);
    for (std::size_t i = 0; i < count; ++i) body += rpm(fmt::format("<name>p{}</name>", i));
    return primary(body);
  };
  // The bound itself is still allowed. The reader compares the list's size before adding, so the
  // 100000th package finds 99999 held and goes in, while the next one finds 100000 and sets the
  // flag that stops the parser.
  EXPECT_EQ(parse_primary(feed(kMaxFeedPackages)).size(), kMaxFeedPackages);
  try {
    parse_primary(feed(kMaxFeedPackages + 1));
    // Reached when nothing was thrown, which would mean that an oversized feed was accepted.
    ADD_FAILURE() << "read";
  } catch (const MetadataError& e) {
    // The number is written out here, so a change of kMaxFeedPackages has to be made in this text
    // as well.
    EXPECT_STREQ(e.what(), "primary.xml lists more than 100000 packages");
  }
}

// Each row gives a document and the exact list it must produce, order included. The rows cover
// which packages count, how text is gathered around nested elements, how attributes and sizes are
// read, and what XML constructs outside plain elements do.
TEST(ParsePrimary, ReadsEachPackageByTheRules) {
  // The record expected from the first row. The name loses its surrounding blanks, while " 1" and
  // "3.2.1 " keep theirs because attribute values are not trimmed. The description loses its outer
  // newlines but keeps the inner one. The license stays absent although the document has
  // `rpm:license`, since that lies inside `format`.
  ParsedPackage full;
  full.name = "htop";
  full.epoch = " 1";
  full.version = "3.2.1 ";
  full.release = "r0";
  full.arch = "aarch64";
  full.summary = "Process viewer";
  full.description = "An interactive\n process viewer.";
  full.url = "https://htop.dev";
  full.packager = "Jane <jane@example.org>";
  full.size_package = 5609;
  full.size_installed = 12345;

  // Starts from a record that has just a name and lets `change` edit it by reference, so that a
  // row states no more than the fields that differ.
  auto with = [](std::string name, auto change) {
    ParsedPackage p = named(std::move(name));
    change(p);
    return p;
  };

  // Longer than the piece the reader hands libxml2 at a time, so tags
  // straddle the pieces' borders.
  std::string many_body;
  // Filled in the same loop as the document, so package i of the text and record i of the list
  // come from the same numbers.
  std::vector<ParsedPackage> many;
  for (int i = 0; i < 4000; ++i) {
    // For i = 5 this writes name p5, epoch 2, version 5.0, release r2, and sizes 5 and 10. The
    // self-closing `x` inside `format` must not change the nesting depth; otherwise the end tag of
    // `format` would not bring it back to zero and the package would never be closed.
    many_body += rpm(fmt::format(R"(<name>p{0}</name><version epoch="{1}" ver="{0}.0" rel="r{1}"/>)"
                                 R"(<size package="{0}" installed="{2}"/><format><x a="{0}"/></format>)",
                                 i, i % 3, i * 2));
    many.push_back(with(fmt::format("p{}", i), [i](ParsedPackage& p) {
      p.epoch = std::to_string(i % 3);
      p.version = fmt::format("{}.0", i);
      p.release = fmt::format("r{}", i % 3);
      p.size_package = static_cast<std::uint64_t>(i);
      p.size_installed = static_cast<std::uint64_t>(i * 2);
    }));
  }
  const std::string many_xml = primary(many_body);
  // Guards the purpose of the row: after its first 4 bytes the driver hands over pieces of 256
  // KiB, so more than 600 KiB takes at least three of them. Shorter entries could otherwise shrink
  // the document unnoticed.
  EXPECT_GT(many_xml.size(), std::size_t{600} << 10);

  // Two rows show how text is gathered. In `ab<format><x/>cd</format>ef` the block leaves the
  // buffer and the target flag alone, so the name is "abef". In `lost<b>bold</b>after` the start
  // of `b` empties the buffer, its end empties it again and clears the flag, and "after" is not
  // collected, so the summary is empty. The `rpm` package nested in the source package does begin
  // a record, but is dropped for having no name.
  struct Case {
    const char* what;
    std::string xml;
    std::vector<ParsedPackage> expected;
  } cases[] = {
      {"every field, as createrepo_c writes them",
       primary(rpm(R"(
  <name>  htop
  </name>
  <arch>aarch64</arch>
  <version epoch=" 1" ver="3.2.1 " rel="r0"/>
  <checksum type="sha256" pkgid="YES">2baf</checksum>
  <summary>Process viewer</summary>
  <description>
An interactive
 process viewer.
  </description>
  <packager>Jane &lt;jane@example.org&gt;</packager>
  <url>https://htop.dev</url>
  <time file="1" build="2"/>
  <size package="5609" installed="12345" archive="124"/>
  <location href="htop-3.2.1-r0.aarch64.rpm"/>
  <format>
    <rpm:license>GPL-2.0</rpm:license>
    <rpm:provides><rpm:entry name="htop" flags="EQ" epoch="1" ver="3.2.1" rel="r0"/></rpm:provides>
  </format>)")),
       {full}},
      {"two packages in document order, a source package between them skipped with all it holds",
       primary(rpm("<name>b</name>") +
               R"(<package type="src"><name>src</name><package type="rpm"></package></package>)" +
               rpm("<name>a</name>")),
       {named("b"), named("a")}},
      {"a package without type or of another type is skipped",
       primary("<package><name>x</name></package><package type=\"RPM\"><name>y</name></package>"), {}},
      {"a missing or blank name drops the package",
       primary(rpm("<arch>noarch</arch>") + rpm("<name>  </name>") + rpm("<name>kept</name>")), {named("kept")}},
      {"a description in a CDATA section is empty",
       primary(rpm("<name>n</name><description><![CDATA[hidden <b>text</b>]]></description>")), {named("n")}},
      {"the format block is skipped with all its nesting",
       primary(rpm("<name>real</name><format><name>fake</name><a><name>deeper</name><summary>s</summary></a>"
                   "<rpm:license>MIT</rpm:license><version ver=\"9\"/><size package=\"1\"/></format><arch>x</arch>")),
       {with("real", [](ParsedPackage& p) { p.arch = "x"; })}},
      {"text after the format block goes on in the element it interrupted",
       primary(rpm("<name>ab<format><x/>cd</format>ef</name>")), {named("abef")}},
      {"a nested start tag empties the text; its end clears the target",
       primary(rpm("<summary>lost<b>bold</b>after</summary><name>n</name>")), {named("n")}},
      {"url and packager only when not blank",
       primary(rpm("<name>n</name><url>  </url><packager></packager>")), {named("n")}},
      {"version and size only as self-closing tags",
       primary(rpm(R"(<name>n</name><version epoch="1" ver="2" rel="3"></version><size package="1" installed="2"></size>)")),
       {named("n")}},
      {"version attributes each only when present",
       primary(rpm(R"(<name>n</name><version epoch="1" ver="2" rel="3"/><version ver="5"/>)")),
       {with("n", [](ParsedPackage& p) {
         // The second `version` tag has just `ver`, so it replaces 2 with 5 and leaves the epoch
         // and release of the first tag in place.
         p.epoch = "1";
         p.version = "5";
         p.release = "3";
       })}},
      {"sizes: a leading plus, not a number, negative, too large, empty",
       primary(rpm(R"(<name>a</name><size package="x" installed="123"/>)") +
               rpm(R"(<name>b</name><size package="+7" installed="-1"/>)") +
               rpm(R"(<name>c</name><size package="18446744073709551615" installed="18446744073709551616"/>)") +
               rpm(R"(<name>d</name><size package="" installed=" 5"/>)") +
               rpm(R"(<name>e</name><size package="+" installed="0x10"/>)")),
       {with("a", [](ParsedPackage& p) { p.size_installed = 123; }),
        with("b", [](ParsedPackage& p) { p.size_package = 7; }),
        with("c", [](ParsedPackage& p) { p.size_package = 18446744073709551615ull; }), named("d"), named("e")}},
      {"a size read later replaces or clears an earlier one",
       primary(rpm(R"(<name>n</name><size package="1" installed="2"/><size package="z"/>)")),
       {with("n", [](ParsedPackage& p) { p.size_installed = 2; })}},
      {"entities in text: predefined and character references resolved, others dropped",
       primary(rpm("<name>n</name><summary>a &amp; b &lt;c&gt; &quot;&apos; &#x41;&#66; &nope; z</summary>")),
       {with("n", [](ParsedPackage& p) { p.summary = "a & b <c> \"' AB  z"; })}},
      {"an attribute holding an unknown entity is absent; predefined ones are resolved",
       primary(rpm(R"(<name>n</name><version epoch="0" ver="1&nope;" rel="a&amp;b"/>)")),
       {with("n", [](ParsedPackage& p) {
         // `1&nope;` still holds a reference when the value is read, so `ver` counts as absent and
         // the version stays empty. `a&amp;b` arrives from libxml2 as `a&#38;b` and is turned back
         // into "a&b".
         p.epoch = "0";
         p.release = "a&b";
       })}},
      {"an attribute value is normalised",
       primary(rpm("<name>n</name><version ver=\"1\t2\n3\"/>")),
       {with("n", [](ParsedPackage& p) { p.version = "1 2 3"; })}},
      {"names keep their prefix: rpm:name is not name",
       primary(rpm("<rpm:name>wrong</rpm:name><name>right</name>")), {named("right")}},
      {"a prefix nobody declared is no error", primary(rpm("<name>n</name><undeclared:x>y</undeclared:x>")),
       {named("n")}},
      {"a self-closing name gives no name", primary(rpm("<name/>")), {}},
      {"a self-closing package begins nothing", primary(R"(<package type="rpm"/>)" + rpm("<name>n</name>")),
       {named("n")}},
      {"a type given by a DTD default is not read",
       primary("<package><name>n</name></package>", R"(<!DOCTYPE metadata [<!ATTLIST package type CDATA "rpm">]>)"),
       {}},
      {"comments and processing instructions are passed over",
       primary(rpm("<name>a<!-- b -->c<?pi x?>d</name>")), {named("acd")}},
      {"an empty metadata", primary(""), {}},
      {"blanks before the end of a self-closing tag",
       primary(rpm("<name>n</name><version ver=\"2\" rel=\"3\" />\n<size package=\"1\"\n />")),
       {with("n", [](ParsedPackage& p) {
         // on_start knows a self-closing tag by finding "/>" at the parser's position. The blank
         // or newline before it must already be consumed by then, or these tags would be taken for
         // start tags and their attributes ignored.
         p.version = "2";
         p.release = "3";
         p.size_package = 1;
       })}},
      {"a document fed to the parser in several pieces", many_xml, many},
  };
  for (const auto& c : cases) {
    std::vector<ParsedPackage> got;
    const std::string failure = metadata_failure_of([&] { got = parse_primary(c.xml); });
    EXPECT_EQ(failure, "(no failure)") << c.what;
    // ASSERT, because the loop below indexes both lists by the same number and would run past the
    // shorter one.
    ASSERT_EQ(got.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Equality tells an absent size from 0. The row with installed="18446744073709551616", one
      // more than 64 bits can hold, must therefore give no value at all and not a wrapped 0.
      EXPECT_EQ(got[i], c.expected[i]) << c.what << " #" << i << ": got " << got[i].name << " "
                                       << got[i].display_version() << " '" << got[i].summary << "'";
    }
  }
}

// The error is thrown from run(), before the reader's list is asked for, so packages already
// completed are lost with the reader. The first two rows put good packages ahead of the fault to
// show that no partial list comes back.
TEST(ParsePrimary, AReaderErrorDiscardsEverything) {
  struct Case {
    const char* what;
    std::string xml;
    std::string failure_prefix;
  } cases[] = {
      {"a mismatched end tag after good packages", primary(rpm("<name>a</name>") + rpm("<name>b</nme>")),
       "primary.xml parse: Opening and ending tag mismatch: name line "},
      {"cut off inside a package", kPrimaryHead + rpm("<name>a</name>") + "<package type=\"rpm\"><name>b",
       "primary.xml parse: "},
      {"two roots", primary("") + "<metadata/>", "primary.xml parse: Extra content at the end of the document"},
      {"not UTF-8", primary(rpm("<name>\xff\xfe</name>")), "primary.xml parse: "},
      {"a character reference to a character XML forbids", primary(rpm("<name>&#1;</name>")), "primary.xml parse: "},
      {"an unquoted attribute", primary("<package type=rpm><name>a</name></package>"), "primary.xml parse: "},
  };
  // The parsed list is ignored here; what counts is that the call throws and that its text begins
  // with the right context.
  for (const auto& c : cases) {
    const std::string failure = metadata_failure_of([&] { parse_primary(c.xml); });
    EXPECT_TRUE(failure.starts_with(c.failure_prefix)) << c.what << ": " << failure;
  }
}

// An inotify watch on one file: whether anything opened it.
class OpenWatch {
 public:
  explicit OpenWatch(const std::filesystem::path& file) {
    // IN_NONBLOCK makes the read in touched() fail at once when there are no events; without it
    // the test would hang in exactly the case it hopes for.
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    // inotify reports what happens after the watch is added, so the file has to exist and be fully
    // written before this object is made.
    EXPECT_GE(inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_ACCESS), 0);
  }
  // Closing the descriptor also removes its watch.
  ~OpenWatch() { ::close(fd_); }
  bool touched() {
    // The kernel fills the buffer with inotify_event records, hence the alignment. They are not
    // decoded: a positive byte count already means that the file was opened or read. Reading also
    // consumes the events, so a second call would see just newer ones.
    alignas(inotify_event) char buf[4096];
    return ::read(fd_, buf, sizeof buf) > 0;
  }

 private:
  int fd_ = -1;
};

// Nothing a document names is ever opened: not an external general entity,
// not an external DTD, not an external parameter entity, and nothing of
// them reaches the fields.
TEST(ParsePrimary, NeverOpensAFileTheDocumentNames) {
  test_support::TempDir dir;
  const auto secret = dir.path() / "secret.txt";
  const auto dtd = dir.path() / "evil.dtd";
  // The temporary stream is closed at the end of the statement, so the text is on its way to the
  // file and no handle is left open when the watches begin.
  std::ofstream(secret) << "TOP-SECRET";
  std::ofstream(dtd) << "<!ENTITY leaked \"FROM-DTD\">";
  const std::string secret_url = "file://" + secret.string();
  const std::string dtd_url = "file://" + dtd.string();

  // Made after both files were written, since opening them for writing would itself be recorded as
  // a touch.
  OpenWatch secret_watch(secret);
  OpenWatch dtd_watch(dtd);
  // The brackets around each reference separate two outcomes: "[]" means that the text was read
  // and just the reference vanished, while an empty description would mean that the text was lost.
  struct Case {
    const char* what;
    std::string xml;
  } cases[] = {
      {"an external general entity in text",
       primary(rpm("<name>n</name><description>[&x;]</description>"),
               fmt::format(R"(<!DOCTYPE metadata [<!ENTITY x SYSTEM "{}">]>)", secret_url))},
      {"an external DTD", primary(rpm("<name>n</name><description>[&leaked;]</description>"),
                                  fmt::format(R"(<!DOCTYPE metadata SYSTEM "{}">)", dtd_url))},
      {"an external DTD with a public id",
       primary(rpm("<name>n</name><description>[&leaked;]</description>"),
               fmt::format(R"(<!DOCTYPE metadata PUBLIC "-//X//Y" "{}">)", dtd_url))},
  };
  for (const auto& c : cases) {
    std::vector<ParsedPackage> got;
    const std::string failure = metadata_failure_of([&] { got = parse_primary(c.xml); });
    EXPECT_EQ(failure, "(no failure)") << c.what;
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].description, "[]") << c.what;
  }
  // A parameter entity is a reader error (it is never fetched to be known).
  const std::string pe = primary(rpm("<name>n</name><description>[&leaked;]</description>"),
                                 fmt::format(R"(<!DOCTYPE metadata [<!ENTITY % p SYSTEM "{}"> %p;]>)", dtd_url));
  const std::string failure = metadata_failure_of([&] { parse_primary(pe); });
  EXPECT_TRUE(failure.starts_with("primary.xml parse: ")) << failure;
  // The same entity in an attribute leaves the attribute absent.
  const auto in_attribute = parse_primary(primary(rpm(R"(<name>n</name><version ver="[&x;]"/>)"),
                                                  fmt::format(R"(<!DOCTYPE metadata [<!ENTITY x SYSTEM "{}">]>)", secret_url)));
  // The package itself survives; an unreadable attribute costs no more than its own field.
  ASSERT_EQ(in_attribute.size(), 1u);
  EXPECT_EQ(in_attribute[0].version, "");

  // Looked at once, at the end, so the check covers all five parses above, including the one that
  // fails and the one with the entity in an attribute.
  EXPECT_FALSE(secret_watch.touched()) << "the entity's file was opened";
  EXPECT_FALSE(dtd_watch.touched()) << "the DTD was opened";
}

// Declared entities are never expanded: a billion-laughs document reads at
// once with the references dropped; libxml2's own limits stay in force.
TEST(ParsePrimary, ExpandsNoEntityAndKeepsTheReadersLimits) {
  std::string laughs = R"(<!DOCTYPE metadata [<!ENTITY l0 "ha">)";
  // Each level refers four times to the one below, so l1 stands for 4 copies of "ha" and l30 for
  // 4^30, about 10^18. Expanding a single reference would never finish.
  for (int i = 1; i <= 30; ++i) laughs += fmt::format(R"(<!ENTITY l{} "&l{};&l{};&l{};&l{};">)", i, i - 1, i - 1, i - 1, i - 1);
  laughs += "]>";
  std::string refs;
  for (int i = 0; i < 2000; ++i) refs += "&l30;";
  // The first package has the references in text, where on_reference drops them one by one; the
  // second has one in an attribute, where Attributes::get rejects the value. The two paths are
  // separate code, so both are needed.
  const std::string bomb = primary(rpm("<name>n</name><summary>a" + refs + "b</summary>") +
                                       rpm(R"(<name>m</name><version ver="&l30;"/>)"),
                                   laughs);
  std::vector<ParsedPackage> got;
  EXPECT_EQ(metadata_failure_of([&] { got = parse_primary(bomb); }), "(no failure)");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].summary, "ab");
  EXPECT_EQ(got[1].version, "");

  // Without libxml2's huge mode a name past its length limit is a reader
  // error, not work without end.
  const std::string long_name = std::string(60000, 'n');
  // This depends on kParseOptions leaving out XML_PARSE_HUGE, which would raise the limit on
  // names.
  const std::string failure = metadata_failure_of([&] { parse_primary(primary(rpm("<name>n</name><" + long_name + "/>"))); });
  EXPECT_TRUE(failure.starts_with("primary.xml parse: ")) << failure;

  // The push parser keeps no call stack per level: deep nesting inside the
  // format block is only counted.
  std::string deep = "<format>";
  // The depth counter starts at 1 for `format`, climbs to 100001, and is back at 1 before
  // `</format>` brings it to 0. The name after the block is read only if the count comes out
  // exactly even.
  for (int i = 0; i < 100000; ++i) deep += "<d>";
  for (int i = 0; i < 100000; ++i) deep += "</d>";
  deep += "</format>";
  got.clear();
  EXPECT_EQ(metadata_failure_of([&] { got = parse_primary(primary(rpm(deep + "<name>after</name>"))); }), "(no failure)");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "after");
}

TEST(ResolveGeneralRef, GivesCharactersForReferencesAndNothingForOtherNames) {
  // "#x20AC" and "#128512" need three and four UTF-8 bytes. "#xD800" is a surrogate, "#x110000"
  // lies past the last code point, and "#xFFFE" is excluded by XML. "#X41" fails because just a
  // lowercase x marks hexadecimal, "#1a" because digits must fill the whole name, and "#-1"
  // because no sign is accepted.
  struct Case {
    const char* name;
    std::optional<std::string> text;
  } cases[] = {
      {"amp", "&"},        {"lt", "<"},           {"gt", ">"},          {"quot", "\""},      {"apos", "'"},
      {"#65", "A"},        {"#x41", "A"},         {"#x20AC", "\u20AC"}, {"#128512", "\U0001F600"},
      {"#x10FFFF", "\U0010FFFF"},                 {"#9", "\t"},         {"#0", std::nullopt},
      {"#1", std::nullopt}, {"#xD800", std::nullopt}, {"#x110000", std::nullopt}, {"#xFFFE", std::nullopt},
      {"#", std::nullopt}, {"#x", std::nullopt},  {"#X41", std::nullopt}, {"#-1", std::nullopt},
      {"#1a", std::nullopt}, {"AMP", std::nullopt}, {"nbsp", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_general_ref(c.name), c.text) << "&" << c.name << ";";
}

TEST(ParsedPackage, DisplayVersionShowsAnEpochOtherThanZero) {
  // The epoch is compared as text, not as a number, so "00" and " 0" are shown although both look
  // like zero. With all three parts empty the separator alone remains.
  struct Case {
    const char* epoch;
    const char* version;
    const char* release;
    const char* shown;
  } cases[] = {
      {"0", "1.2", "r0", "1.2-r0"}, {"", "1.2", "r0", "1.2-r0"},   {"2", "1.2", "r0", "2:1.2-r0"},
      {"00", "1.2", "r0", "00:1.2-r0"}, {" 0", "1", "2", " 0:1-2"}, {"", "", "", "-"},
  };
  for (const auto& c : cases) {
    ParsedPackage p;
    p.epoch = c.epoch;
    p.version = c.version;
    p.release = c.release;
    EXPECT_EQ(p.display_version(), c.shown) << "epoch '" << c.epoch << "'";
  }
}

TEST(ParsedPackage, ProjectsToTheRowAndTheDetailInTheirJsonForms) {
  ParsedPackage p;
  p.name = "htop";
  p.epoch = "1";
  p.version = "3.2";
  p.release = "r0";
  p.arch = "aarch64";
  p.summary = "viewer";
  p.description = "long";
  p.url = "https://htop.dev";
  p.size_installed = 10;

  // The conversion goes through to_json. ordered_json keeps members in the order they were added,
  // which is what makes comparing the dumped text exact. The epoch has no member of its own and
  // appears just inside display_version.
  const nlohmann::ordered_json row = p.to_feed("base");
  EXPECT_EQ(row.dump(), R"({"name":"htop","version":"3.2","release":"r0","arch":"aarch64","summary":"viewer",)"
                        R"("repo":"base","display_version":"1:3.2-r0"})");

  // The packager, license and package size are unset here and must leave no member behind, not
  // even a null.
  const nlohmann::ordered_json some = p.to_detail("extra");
  EXPECT_EQ(some.dump(), R"({"name":"htop","version":"3.2","release":"r0","arch":"aarch64","summary":"viewer",)"
                         R"("repo":"extra","display_version":"1:3.2-r0","description":"long",)"
                         R"("url":"https://htop.dev","size_installed":10})");

  p.url.reset();
  p.size_installed.reset();
  p.packager = "me";
  // Set by hand, since parse_primary leaves the license absent; this is how its JSON member gets
  // covered.
  p.license = "MIT";
  // The largest 64-bit value must be printed in full, without turning negative or losing digits as
  // a floating-point number would.
  p.size_package = 18446744073709551615ull;
  // Zero is a present value: to_json asks whether the optional holds something, not whether it is
  // nonzero, so the member must appear.
  p.size_installed = 0;
  const nlohmann::ordered_json all = p.to_detail("extra");
  EXPECT_EQ(all.dump(), R"({"name":"htop","version":"3.2","release":"r0","arch":"aarch64","summary":"viewer",)"
                        R"("repo":"extra","display_version":"1:3.2-r0","description":"long","packager":"me",)"
                        R"("license":"MIT","size_installed":0,"size_package":18446744073709551615})");
}

}  // namespace
}  // namespace core::package_repo
