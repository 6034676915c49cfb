/*
 * Exercises the allow list from outside, checking both what a list holds in memory and the exact
 * bytes it leaves on disk. Tests that touch files run in a fixture that owns a temporary directory
 * and points HOME and XDG_CONFIG_HOME into it, so the user's real configuration stays out of
 * reach. Lists are flattened to text, one entry per line, and compared with expected strings,
 * while coroutine changes are run to their end with `finish` or spawned on the runtime's executor.
 * Loads that might hang, and the write made under a system call filter, go through `run_limited`,
 * which hands back an answer or the reason there is none.
 */
#include "core/devices/allow_list/allow_list.hpp"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/foundation/base/error.hpp"
#include "core/foundation/base/file.hpp"
#include "support/env.hpp"
#include "support/rt_test.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace core::allow_list {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::finish;

// "0955:7023 Jetson ..." per entry, "1234:0002 ''" for an empty label, the
// key alone for none; one entry per line.
std::string describe(const std::vector<Entry>& list) {
  std::string out;
  for (const auto& e : list) {
    out += e.hex_vid_pid();
    // An absent label and an empty one must stay distinct here, since the label rules and the file
    // format treat them differently. Labels are not escaped, so one that ends in a newline shows
    // up as an extra blank line in the expected text.
    if (e.label) out += e.label->empty() ? std::string(" ''") : " " + *e.label;
    out += "\n";
  }
  return out;
}

// Sorted by (vid, pid), so 0a5c comes before 1d6b, unlike in the built-in table. The migration
// test also cuts this string at its first newline to get the seeds without 0955:7023, so that
// entry has to stay first.
const std::string kSeeds =
    "0955:7023 Jetson AGX Orin Recovery (APX)\n"
    "0955:7321 Jetson initrd-flash gadget\n"
    "0955:7523 Jetson Orin Nano DevKit Recovery (APX)\n"
    "0a5c:0104 Raspberry Pi rpiboot multi-function (mass-storage)\n"
    "0a5c:2710 Raspberry Pi 3 USB boot\n"
    "0a5c:2711 Raspberry Pi 4 USB boot\n"
    "0a5c:2712 Raspberry Pi 5 USB boot\n"
    "0a5c:2763 Raspberry Pi Zero / 3 USB boot\n"
    "0a5c:2764 Raspberry Pi CM4 USB mass-storage\n"
    "1d6b:0104 Linux multifunction gadget (Jetson initrd-flash UMS)\n";

// The seeds as the file holds them, byte for byte.
const std::string kSeedsFile = R"~({
  "version": 4,
  "entries": [
    {
      "vid": "0x0955",
      "pid": "0x7023",
      "label": "Jetson AGX Orin Recovery (APX)"
    },
    {
      "vid": "0x0955",
      "pid": "0x7321",
      "label": "Jetson initrd-flash gadget"
    },
    {
      "vid": "0x0955",
      "pid": "0x7523",
      "label": "Jetson Orin Nano DevKit Recovery (APX)"
    },
    {
      "vid": "0x0a5c",
      "pid": "0x0104",
      "label": "Raspberry Pi rpiboot multi-function (mass-storage)"
    },
    {
      "vid": "0x0a5c",
      "pid": "0x2710",
      "label": "Raspberry Pi 3 USB boot"
    },
    {
      "vid": "0x0a5c",
      "pid": "0x2711",
      "label": "Raspberry Pi 4 USB boot"
    },
    {
      "vid": "0x0a5c",
      "pid": "0x2712",
      "label": "Raspberry Pi 5 USB boot"
    },
    {
      "vid": "0x0a5c",
      "pid": "0x2763",
      "label": "Raspberry Pi Zero / 3 USB boot"
    },
    {
      "vid": "0x0a5c",
      "pid": "0x2764",
      "label": "Raspberry Pi CM4 USB mass-storage"
    },
    {
      "vid": "0x1d6b",
      "pid": "0x0104",
      "label": "Linux multifunction gadget (Jetson initrd-flash UMS)"
    }
  ]
}
)~";

// The members depend on their order: file_ and aside_ are built from dir_, so dir_ must be
// declared before them. Each test gets a fresh fixture and starts with no configuration directory.
class AllowListFile : public ::testing::Test {
 protected:
  AllowListFile() {
    env_.set("HOME", (dir_ / "home").string());
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
  }

  // None stands for anything that is not a regular file, a missing path included, so one
  // comparison can check both that a file exists and what it holds. An empty file gives an empty
  // string, not none.
  std::optional<std::string> read(const fs::path& p) const {
    if (!fs::is_regular_file(p)) return std::nullopt;
    return test_support::TempDir::read(p);
  }

  test_support::TempDir dir_;
  test_support::ScopedEnv env_;
  fs::path file_ = dir_ / "config/lunaric/usb_allowlist.json";
  fs::path aside_ = dir_ / "config/lunaric/usb_allowlist.json.bak";
};

TEST(AllowListIds, HexIdsParseAndPrintAsTheFileAndThePagesWriteThem) {
  // An id of {} means the text must be refused, which is not the same as the id 0 that "0" gives.
  // The range is checked on the value and not on the length: "0000000ffff" is 0xffff, while
  // "10000" is 65536 and does not fit in 16 bits. The prefix comes off before the sign, so
  // "0x+955" is accepted, but a second prefix or sign is not.
  struct Case {
    const char* text;
    std::optional<std::uint16_t> id;
  } cases[] = {
      {"0955", 0x0955},   {"0x0955", 0x0955}, {"955", 0x0955},   {"+955", 0x0955},     {"000955", 0x0955},
      {"0x+955", 0x0955}, {"FfFf", 0xffff},   {"0", 0},          {"0000000ffff", 0xffff},
      {"0X0955", {}},     {"10000", {}},      {"0x10000", {}},   {"", {}},             {"0x", {}},
      {"+", {}},          {"-", {}},          {"-1", {}},        {" 0955", {}},        {"0955 ", {}},
      {"0x0x1", {}},      {"++1", {}},        {"g", {}},         {"12\xef\xbc\x91", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hex_u16(c.text), c.id) << '"' << c.text << '"';

  // Short ids are padded and upper-case input comes out in lower case: 0x0a prints as 000a and
  // 0xBEEF as beef.
  EXPECT_EQ((Entry{std::nullopt, 0x0955, 0x7523}.hex_vid_pid()), "0955:7523");
  EXPECT_EQ((Entry{std::nullopt, 0x0a, 0xBEEF}.hex_vid_pid()), "000a:beef");
  EXPECT_EQ(describe(seed_entries()), kSeeds);
}

// Table order matters apart from sorted order: it runs 2712, 2711, 2710 for one vendor and puts
// 1d6b before 0a5c, while seed_entries() returns the same ten products sorted.
TEST(AllowListIds, TheBuiltInTableListsEachVendorsProductsInTableOrder) {
  std::string table;
  for (const auto& vendor : wildcard_expansion())
    for (const auto& p : vendor.products) table += fmt::format("{:04x}:{:04x} {}\n", vendor.vid, p.pid, p.label);
  EXPECT_EQ(table,
            "0955:7023 Jetson AGX Orin Recovery (APX)\n"
            "0955:7321 Jetson initrd-flash gadget\n"
            "0955:7523 Jetson Orin Nano DevKit Recovery (APX)\n"
            "1d6b:0104 Linux multifunction gadget (Jetson initrd-flash UMS)\n"
            "0a5c:2712 Raspberry Pi 5 USB boot\n"
            "0a5c:2711 Raspberry Pi 4 USB boot\n"
            "0a5c:2710 Raspberry Pi 3 USB boot\n"
            "0a5c:2763 Raspberry Pi Zero / 3 USB boot\n"
            "0a5c:2764 Raspberry Pi CM4 USB mass-storage\n"
            "0a5c:0104 Raspberry Pi rpiboot multi-function (mass-storage)\n");
}

// The version decides what load adds. Below 3, the seeds are merged in and entries already present
// win, so "later" survives in the version 2 case. In version 1, the vendor-only entry expands
// first, so the built-in label for 0955:7023 beats "later". Version 3 gains only 0955:7523. From
// version 4 on nothing is added, so an empty list stays empty.
TEST_F(AllowListFile, LoadingMigratesOldFormatsAndKeepsUnusableFilesAside) {
  const char* kUntouched = "(not rewritten)";
  // Each row gives the list in memory, the file afterwards and whether the old content moved to
  // the .bak file. The two results can differ: sorting and dropping duplicates do not cause a
  // rewrite, and neither does an invalid entry in a version 5 file, whereas an invalid entry in a
  // version 4 file does. A migrated file is rewritten without a backup; only content that cannot
  // be parsed is set aside.
  struct Case {
    const char* what;
    std::optional<std::string> content;  // nothing: no file
    std::string list;
    std::string file;                    // kUntouched: the content as it was
    bool set_aside = false;              // the old content is in the .bak file
  } cases[] = {
      {"no file", std::nullopt, kSeeds, kSeedsFile},
      {"an empty file", "", kSeeds, kSeedsFile, true},
      {"invalid JSON", "{\"version\": 4, \"entries\": [", kSeeds, kSeedsFile, true},
      {"anything after the document", R"({"version":4,"entries":[]} x)", kSeeds, kSeedsFile, true},
      {"a vid written as a number", R"({"version":4,"entries":[{"vid":2389,"pid":"0x7023"}]})", kSeeds, kSeedsFile,
       true},
      {"a version written as null", R"({"version":null,"entries":[]})", kSeeds, kSeedsFile, true},
      {"no entries", R"({"version":4})", kSeeds, kSeedsFile, true},
      {"a known key twice", R"({"version":4,"version":4,"entries":[]})", kSeeds, kSeedsFile, true},
      {"a known key twice in an entry", R"({"version":4,"entries":[{"vid":"1","vid":"2","pid":"3"}]})", kSeeds,
       kSeedsFile, true},
      {"no version: version 0", R"({"entries": []})", kSeeds, kSeedsFile},
      {"version 4, empty", R"({"version":4,"entries":[]})", "", kUntouched},
      {"version 3, empty", R"({"version":3,"entries":[]})", "0955:7523 Jetson Orin Nano DevKit Recovery (APX)\n",
       R"~({
  "version": 4,
  "entries": [
    {
      "vid": "0x0955",
      "pid": "0x7523",
      "label": "Jetson Orin Nano DevKit Recovery (APX)"
    }
  ]
}
)~"},
      {"version 1: a vendor alone stands for its known products, with their labels",
       R"({"version":1,"entries":[{"vid":"0955","label":"mine"},{"vid":"0955","pid":"7023","label":"later"},
           {"vid":"0x1234","label":"not a known vendor"}]})",
       kSeeds, kSeedsFile},
      {"version 2: a vendor alone is dropped",
       R"({"version":2,"entries":[{"vid":"0955","label":"mine"},{"vid":"0955","pid":"7023","label":"later"}]})",
       "0955:7023 later\n" + kSeeds.substr(kSeeds.find('\n') + 1),
       R"~({
  "version": 4,
  "entries": [
    {
      "vid": "0x0955",
      "pid": "0x7023",
      "label": "later"
    },
)~" + kSeedsFile.substr(kSeedsFile.find("    {\n      \"vid\": \"0x0955\",\n      \"pid\": \"0x7321\""))},
      {"version 3: ids in any accepted form, empty and escaped labels",
       R"({"version":3,"entries":[{"vid":"0xBEEF","pid":"+1","label":""},
           {"vid":"1","pid":"0x0002","label":"a\"b\\c\u00e9\n"}]})",
       "0001:0002 a\"b\\c\u00e9\n\n0955:7523 Jetson Orin Nano DevKit Recovery (APX)\nbeef:0001 ''\n",
       R"~({
  "version": 4,
  "entries": [
    {
      "vid": "0x0001",
      "pid": "0x0002",
      "label": "a\"b\\c)~"
       "\u00e9"
       R"~(\n"
    },
    {
      "vid": "0x0955",
      "pid": "0x7523",
      "label": "Jetson Orin Nano DevKit Recovery (APX)"
    },
    {
      "vid": "0xbeef",
      "pid": "0x0001"
    }
  ]
}
)~"},
      {"version 4, an invalid pid and a null one are dropped from the file too",
       R"({"version":4,"entries":[{"vid":"0x0955","pid":"*"},{"vid":"0x1234","pid":"0x5678","label":null},
           {"vid":"0x0955","pid":null},{"vid":"zz","pid":"1"}]})",
       "1234:5678\n",
       R"~({
  "version": 4,
  "entries": [
    {
      "vid": "0x1234",
      "pid": "0x5678"
    }
  ]
}
)~"},
      {"version 5, an invalid pid is dropped in memory only",
       R"({"version":5,"entries":[{"vid":"0x0955","pid":"*"},{"vid":"0x1234","pid":"0x5678"}]})", "1234:5678\n",
       kUntouched},
      {"version 4, a pair twice keeps the first, unsorted entries are sorted, unknown keys ignored",
       R"({"version":4,"x":1,"x":[2],"entries":[{"vid":"0x1234","pid":"0x0001","label":"first","y":0,"y":0},
           {"vid":"0x0001","pid":"0x0001"},{"vid":"1234","pid":"1","label":"second"}]})",
       "0001:0001\n1234:0001 first\n", kUntouched},
      {"version 9, every entry valid", R"({"version":9,"entries":[{"vid":"0x0002","pid":"0x0001"}]})",
       "0002:0001\n", kUntouched},
  };
  for (const auto& c : cases) {
    // Removes what the previous case left behind, above all its .bak file, which would otherwise
    // fail the aside check of the next case.
    fs::remove_all(dir_ / "config");
    if (c.content) dir_.write("config/lunaric/usb_allowlist.json", *c.content);
    const auto list = AllowList::load(file_);
    EXPECT_EQ(describe(list->entries()), c.list) << c.what;
    // For kUntouched the expected bytes are the input itself, so even a rewrite that only changed
    // the formatting would be caught.
    EXPECT_EQ(read(file_), c.file == kUntouched ? c.content : c.file) << c.what;
    EXPECT_EQ(read(aside_), c.set_aside ? c.content : std::nullopt) << c.what;
    EXPECT_FALSE(fs::exists(dir_ / "config/lunaric/usb_allowlist.json.tmp")) << c.what;
  }
}

TEST_F(AllowListFile, AFileThatCannotBeReadIsSetAsideWithoutHangingTheLoad) {
  // This document would load as an empty list, so seeing the seeds in the answer shows that it was
  // not taken from the special file. The size passed along with it is one byte over the settings
  // file limit.
  const std::string valid = R"({"version":4,"entries":[]})";
  for (const auto& kind : test_support::special_files(core::file::kSettingsFileMax + 1, valid)) {
    fs::remove_all(dir_ / "config");
    kind.make(file_);
    auto run = test_support::run_limited([&] {
      // The load runs under run_limited because opening or reading a special file, such as a FIFO
      // without a writer, can block forever. A load that hangs then fails this one kind instead of
      // stalling the whole test run.
      const auto list = AllowList::load(file_);
      // symlink_status looks at the name itself and does not follow links, so a dangling link that
      // was moved aside still counts as present.
      return fmt::format("{}aside: {}", describe(list->entries()), fs::exists(fs::symlink_status(aside_)));
    });
    EXPECT_EQ(run.answer, kSeeds + "aside: true") << kind.name << ": " << run.failure;
    EXPECT_EQ(read(file_), kSeedsFile) << kind.name;
  }

  // Where the unusable file cannot be moved aside, it is left as it is.
  fs::remove_all(dir_ / "config");
  dir_.write("config/lunaric/usb_allowlist.json", "{ the user's list");
  // Makes the .bak name a directory with something in it, so renaming a regular file over it
  // fails. The list is still seeded in memory, but writing the seeds would destroy the only copy
  // of the user's content, so the file must keep its old bytes.
  dir_.write("config/lunaric/usb_allowlist.json.bak/occupied", "");
  EXPECT_EQ(describe(AllowList::load(file_)->entries()), kSeeds);
  EXPECT_EQ(read(file_), "{ the user's list");
}

TEST_F(AllowListFile, TheDefaultFileFollowsTheConfigurationDirectory) {
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> xdg;
    std::string path;
  } cases[] = {
      {"/h", "/x/cfg", "/x/cfg/lunaric/usb_allowlist.json"},
      {"/h", std::nullopt, "/h/.config/lunaric/usb_allowlist.json"},
      {"/h", "relative", "/h/.config/lunaric/usb_allowlist.json"},
      {"/h", "", "/h/.config/lunaric/usb_allowlist.json"},
  };
  // A relative or empty XDG_CONFIG_HOME counts as not set, and the path falls back to .config
  // under HOME. Both variables are set or cleared for each case, so no value leaks in from the one
  // before.
  for (const auto& c : cases) {
    c.home ? env_.set("HOME", *c.home) : env_.unset("HOME");
    c.xdg ? env_.set("XDG_CONFIG_HOME", *c.xdg) : env_.unset("XDG_CONFIG_HOME");
    EXPECT_EQ(AllowList::default_file_path(), fs::path(c.path)) << c.path;
  }
  // Without HOME, the user database names the home directory.
  env_.set("HOME", "").unset("XDG_CONFIG_HOME");
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(AllowList::default_file_path(), fs::path(pw->pw_dir) / ".config/lunaric/usb_allowlist.json");
}

// Whether the receiver is told of a change within a short wait.
bool notified(rt::Watch<std::vector<Entry>>::Receiver& rx) {
  // The lambda captures nothing and takes the receiver as a parameter, because a coroutine does
  // not keep its lambda's captures alive. The reference stays valid since `finish` waits for the
  // result. A timeout yields an empty result, which is read as no change.
  return finish([](rt::Watch<std::vector<Entry>>::Receiver& r) -> rt::Task<bool> {
    auto got = co_await rt::with_timeout(test_support::kQuiet, r.changed());
    co_return got.has_value();
  }(rx));
}

// The cases form one sequence, each starting from the list the previous one left. A label only
// fills a gap: "set" goes onto 1234:0001, which had none, and "also" replaces the empty label of
// 1234:0002, but "new" does not replace "Orin". Adding "" to an entry without a label is no
// change, while a new entry keeps the "" it was given.
TEST_F(AllowListFile, ChangesFollowTheLabelRulesAndWriteOnlyRealChanges) {
  dir_.write("config/lunaric/usb_allowlist.json",
             R"({"version":4,"entries":[{"vid":"0955","pid":"7023","label":"Orin"},{"vid":"1234","pid":"1"},
                 {"vid":"1234","pid":"2","label":""}]})");
  const auto list = AllowList::load(file_);
  auto rx = list->subscribe();
  enum Op { Add, Remove };
  struct Case {
    Op op;
    std::uint16_t vid, pid;
    std::optional<std::string> label;
    bool changed;
    std::string after;
  } cases[] = {
      {Add, 0x0955, 0x7023, "new", false, "0955:7023 Orin\n1234:0001\n1234:0002 ''\n"},
      {Add, 0x0955, 0x7023, std::nullopt, false, "0955:7023 Orin\n1234:0001\n1234:0002 ''\n"},
      {Add, 0x1234, 0x0001, "", false, "0955:7023 Orin\n1234:0001\n1234:0002 ''\n"},
      {Add, 0x1234, 0x0001, "set", true, "0955:7023 Orin\n1234:0001 set\n1234:0002 ''\n"},
      {Add, 0x1234, 0x0002, "also", true, "0955:7023 Orin\n1234:0001 set\n1234:0002 also\n"},
      {Add, 0x0001, 0xffff, "", true, "0001:ffff ''\n0955:7023 Orin\n1234:0001 set\n1234:0002 also\n"},
      {Add, 0x1234, 0x0000, std::nullopt, true,
       "0001:ffff ''\n0955:7023 Orin\n1234:0000\n1234:0001 set\n1234:0002 also\n"},
      {Remove, 0x5555, 0x5555, std::nullopt, false,
       "0001:ffff ''\n0955:7023 Orin\n1234:0000\n1234:0001 set\n1234:0002 also\n"},
      {Remove, 0x1234, 0x0001, std::nullopt, true, "0001:ffff ''\n0955:7023 Orin\n1234:0000\n1234:0002 also\n"},
  };
  for (const auto& c : cases) {
    const auto what = fmt::format("{} {:04x}:{:04x} {}", c.op == Add ? "add" : "remove", c.vid, c.pid,
                                  c.label ? "'" + *c.label + "'" : "none");
    // Plants a marker so that any write shows. Changes start from the list in memory, so the
    // marker's content does not disturb them, and a real change replaces it whole.
    dir_.write("config/lunaric/usb_allowlist.json", "untouched");
    const bool changed =
        finish(c.op == Add ? list->add(c.vid, c.pid, c.label) : list->remove(c.vid, c.pid));
    EXPECT_EQ(changed, c.changed) << what;
    EXPECT_EQ(describe(list->entries()), c.after) << what;
    // Asked in every case, because a notification left unconsumed would be reported by the next
    // case, where no change may be due.
    EXPECT_EQ(notified(rx), c.changed) << what;
    if (!c.changed) {
      EXPECT_EQ(read(file_), "untouched") << what;
      continue;
    }
    // The file holds the list; an empty label is left out of it.
    auto on_disk = list->entries();
    for (auto& e : on_disk)
      if (e.label && e.label->empty()) e.label.reset();
    EXPECT_EQ(describe(AllowList::load(file_)->entries()), describe(on_disk)) << what;
  }
  // The last case is a removal that did write, so the file now holds the final list and not the
  // marker.
  EXPECT_EQ(read(file_), R"~({
  "version": 4,
  "entries": [
    {
      "vid": "0x0001",
      "pid": "0xffff"
    },
    {
      "vid": "0x0955",
      "pid": "0x7023",
      "label": "Orin"
    },
    {
      "vid": "0x1234",
      "pid": "0x0000"
    },
    {
      "vid": "0x1234",
      "pid": "0x0002",
      "label": "also"
    }
  ]
}
)~");
}

TEST_F(AllowListFile, WithoutAFileTheListLivesInMemory) {
  const auto list = AllowList::load(std::nullopt);
  EXPECT_EQ(describe(list->entries()), kSeeds);
  EXPECT_TRUE(finish(list->remove(0x0955, 0x7023)));
  EXPECT_FALSE(list->contains(0x0955, 0x7023));
  EXPECT_TRUE(list->contains(0x0955, 0x7321));
  // The environment points into this directory too, so a list that fell back to the default path
  // would leave something here.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

// Starts 64 adds and the removal of each seed without waiting in between. Every one is a real
// change and must return true. If two changes worked from the same old list, the later write would
// lose an entry or bring a removed seed back.
TEST_F(AllowListFile, ConcurrentChangesAllLand) {
  const auto list = AllowList::load(file_);
  constexpr int kAdds = 64;
  std::vector<std::future<bool>> done;
  for (int i = 0; i < kAdds; ++i)
    done.push_back(boost::asio::co_spawn(rt::executor(), list->add(0x4000, static_cast<std::uint16_t>(i), "board"),
                                         boost::asio::use_future));
  for (const auto& seed : seed_entries())
    done.push_back(boost::asio::co_spawn(rt::executor(), list->remove(seed.vid, seed.pid), boost::asio::use_future));
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
  // Sorting makes the expected text independent of the order in which the changes land: the pids
  // run from 0000 to 003f. Loading the file again shows that the last write held the complete
  // list.
  std::string expected;
  for (int i = 0; i < kAdds; ++i) expected += fmt::format("4000:{:04x} board\n", i);
  EXPECT_EQ(describe(list->entries()), expected);
  EXPECT_EQ(describe(AllowList::load(file_)->entries()), expected);
  EXPECT_FALSE(fs::exists(dir_ / "config/lunaric/usb_allowlist.json.tmp"));
}

TEST_F(AllowListFile, AFailedWriteChangesNothingAndSaysWhy) {
  // A regular file stands where the parent directory should be, so the load finds nothing to read
  // and every write fails. The list is still usable, holding the seeds in memory.
  dir_.write("config/blocker", "a file where a directory should be");
  const auto path = dir_ / "config/blocker/usb_allowlist.json";
  const auto list = AllowList::load(path);
  ASSERT_EQ(describe(list->entries()), kSeeds);
  auto rx = list->subscribe();

  // Returns the error text, or a fixed phrase if the change went through, so that success and
  // failure are compared the same way. Exceptions of other types are not caught and fail the test.
  const auto failure = [](rt::Task<bool> change) -> std::string {
    try {
      finish(std::move(change));
    } catch (const core::Error& e) {
      return e.what();
    }
    return "no failure";
  };
  EXPECT_EQ(failure(list->add(0x0001, 0x0002, "x")), "write allow list: File exists (os error 17)");
  EXPECT_EQ(failure(list->remove(0x0955, 0x7023)), "write allow list: File exists (os error 17)");
  EXPECT_EQ(describe(list->entries()), kSeeds);
  EXPECT_FALSE(notified(rx));
  // 0955:7023 already has a label, so "x" is ignored and the change ends before the write that
  // would have failed.
  EXPECT_EQ(failure(list->add(0x0955, 0x7023, "x")), "no failure") << "an unchanged list writes nothing";
}

// The temporary file is synced before it replaces the list: with syncing
// made to fail, the write fails and the old file stands.
TEST_F(AllowListFile, TheNewFileIsSyncedBeforeItReplacesTheOldOne) {
  dir_.write("config/lunaric/usb_allowlist.json", "old");
  auto run = test_support::run_limited([&]() -> std::string {
    // The filter loads the system call number and compares it twice. A match on fsync skips two
    // instructions and a match on fdatasync skips one, and both land on the last statement, which
    // returns EIO. All other calls reach the ALLOW before it, so opening and writing the temporary
    // file still work. Adding or moving a statement means recounting these jumps.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fsync, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fdatasync, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    // Without privileges, the kernel accepts a filter only once no_new_privs is set, so the order
    // of the two calls matters. An installed filter cannot be removed, so it has to stay confined
    // to the run_limited call.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      return "no filter: " + os_error_text(errno);
    try {
      persist_to(file_, seed_entries());
      return "written";
    } catch (const core::Error& e) {
      return e.what();
    }
  });
  // Where the system does not permit filters the test is skipped, since nothing would make the
  // sync fail. A run that gave no answer goes on to the comparison below and fails there with its
  // reason.
  if (run.answer && run.answer->starts_with("no filter")) GTEST_SKIP() << *run.answer;
  // persist_to throws the bare I/O text; the "write allow list: " prefix seen in the failed write
  // test appears only when the change goes through add or remove.
  EXPECT_EQ(run.answer, "Input/output error (os error 5)") << run.failure;
  EXPECT_EQ(read(file_), "old");

  // The same write without the filter succeeds, which shows that the failed sync alone kept the
  // old file in place.
  persist_to(file_, seed_entries());
  EXPECT_EQ(read(file_), kSeedsFile);
}

}  // namespace
}  // namespace core::allow_list
