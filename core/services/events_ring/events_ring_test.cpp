/*
 * Exercises EventsRing through its public calls: entries go in by push or emit, and the tests
 * compare what comes out of the in-memory ring (tail), of subscribed receivers (drain) and of the
 * log file. Small helpers turn entries, receivers and files into plain strings for those
 * comparisons. A receiver must be subscribed and a log path set before the push that is to reach
 * them, because neither is given earlier entries. The rotation tests first fill the log to a
 * chosen size, so that a single short push decides whether the numbered generations move.
 */
#include "core/services/events_ring/events_ring.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/foundation/json/write.hpp"
#include "core/foundation/base/text.hpp"
#include "core/foundation/uuid/uuid.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace core::events_ring {
namespace {

namespace fs = std::filesystem;
using models::LogCategory;
using models::LoggedEvent;
using models::LogLevel;
using test_support::TempDir;

// Each call takes a new id and the current time, so two entries with the same message still
// produce different log lines. A test that compares file content must keep the pushed object and
// render that one with line_of.
LoggedEvent entry(std::string message, LogCategory category = LogCategory::Vm, LogLevel level = LogLevel::Info,
                  bool ephemeral = false) {
  return LoggedEvent{uuid::new_v4(), time::now(), category, level, std::move(message), ephemeral};
}

// Keeps the order it is given: newest first for the result of tail, whereas drain yields oldest
// first.
std::vector<std::string> messages(const std::vector<LoggedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.message);
  return out;
}

// Everything the receiver holds now: messages, and lag reports as "<lagged N>".
std::vector<std::string> drain(EventsRing::Receiver& rx) {
  std::vector<std::string> out;
  while (auto r = rx.try_recv()) {
    if (auto* e = std::get_if<LoggedEvent>(&*r)) {
      out.push_back(e->message);
    } else if (auto* lag = std::get_if<rt::Lagged>(&*r)) {
      // The report keeps its place in the sequence, so a test sees where the gap lies as well as
      // its size.
      out.push_back(fmt::format("<lagged {}>", lag->missed));
    } else {
      out.push_back("<closed>");
    }
  }
  return out;
}

// The ordered JSON type keeps the members in the order they were written, which makes a
// byte-for-byte comparison with the file possible. The line feed is part of the result, so sizes
// taken from it count that byte too.
std::string line_of(const LoggedEvent& e) { return json::compact(nlohmann::ordered_json(e)) + "\n"; }

// An entry whose log line (line feed included) is exactly `bytes` long.
LoggedEvent entry_with_line_length(std::size_t bytes) {
  LoggedEvent e = entry("");
  // Measured with an empty message on the same object that is returned, so id and timestamp are
  // already fixed. The letter m needs no JSON escape and adds exactly one byte: if the bare line
  // took 150 bytes, a request for 200 would append 50 letters.
  const std::size_t bare = line_of(e).size();
  if (bytes < bare) throw std::invalid_argument("line too short for an entry");
  e.message.assign(bytes - bare, 'm');
  return e;
}

// Content of `n` bytes that ends in a line feed, like a log that was cut off.
std::string filler(std::size_t n, char c = 'f') {
  std::string s(n, c);
  // The last character is overwritten rather than appended, so the size stays n: filler(4) gives
  // "fff" and a line feed. Calling back() on an empty string is undefined, hence the check for
  // zero.
  if (n > 0) s.back() = '\n';
  return s;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Only text closed by a line feed counts as a line. "a\nb" yields "a" and then "b<no line
  // feed>", so a half-written last line cannot pass for a whole one.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  if (start != text.size()) out.push_back(text.substr(start) + "<no line feed>");
  return out;
}

// What is at `p`, without following a link: enough to tell whether anything
// touched it.
std::string describe(const fs::path& p) {
  struct stat st {};
  // With stat in place of lstat, a dangling link would be reported as missing and a link to a file
  // as that file, and a replaced link would go unnoticed.
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  if (S_ISLNK(st.st_mode)) return "link to " + fs::read_symlink(p).string();
  if (S_ISDIR(st.st_mode)) return "directory";
  return "file " + TempDir::read(p);
}

// The number goes after the full name, so events.log becomes events.log.1; the .log extension
// stays.
fs::path gen(const fs::path& base, int n) { return base.string() + "." + std::to_string(n); }

// ---------------------------------------------------------------- the ring

TEST(EventsRingMemory, KeepsTheNewestEntriesUpToItsCapacity) {
  struct Case {
    const char* name;
    std::size_t capacity;
    int pushes;
    std::size_t limit;
    std::vector<std::string> newest_first;
  };
  // Messages are numbered from m0. With capacity 3 and 7 pushes, m0 to m3 have been dropped and
  // tail begins at m6. The wrapped cases matter because the newest entry may then sit anywhere in
  // the storage.
  const Case cases[] = {
      {"capacity 0 keeps one entry", 0, 2, 10, {"m1"}},
      {"a full ring drops its oldest", 3, 7, 10, {"m6", "m5", "m4"}},
      {"a partly filled ring", 3, 2, 10, {"m1", "m0"}},
      {"limit 0 is taken as 1", 5, 4, 0, {"m3"}},
      {"limit below the number held", 5, 4, 2, {"m3", "m2"}},
      {"limit 0 on a wrapped ring", 2, 5, 0, {"m4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ring = EventsRing::with_cap(c.capacity);
    for (int i = 0; i < c.pushes; ++i) ring->push(entry(fmt::format("m{}", i)));
    EXPECT_EQ(messages(ring->tail(c.limit)), c.newest_first);
  }
  // The raised minimum is visible in capacity() too, not just in how many entries survive.
  EXPECT_EQ(EventsRing::with_cap(0)->capacity(), 1u);
}

TEST(EventsRingMemory, DefaultRingHolds2000AndLosesTheFirstOf2001) {
  auto ring = EventsRing::create();
  EXPECT_EQ(ring->capacity(), 2000u);
  // One push more than fits: m0 is dropped, m1 becomes the oldest, and position i of the result
  // must hold m(2000 - i).
  for (int i = 0; i < 2001; ++i) ring->emit(LogCategory::Projects, LogLevel::Info, fmt::format("m{}", i));

  const auto all = ring->tail(2000);
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.front().message, "m2000");
  EXPECT_EQ(all.back().message, "m1");
  // A limit above the number held returns what there is.
  EXPECT_EQ(ring->tail(5000).size(), 2000u);
  // Newest first throughout, none skipped.
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i].message, fmt::format("m{}", 2000 - i));
}

TEST(EventsRingMemory, TailFiltersByCategoryAndMinimumLevelBeforeCounting) {
  auto ring = EventsRing::create();
  ring->push(entry("vm-info", LogCategory::Vm, LogLevel::Info));
  ring->push(entry("usb-warn", LogCategory::Usb, LogLevel::Warn));
  ring->push(entry("vm-error", LogCategory::Vm, LogLevel::Error));

  struct Case {
    std::size_t limit;
    std::optional<LogCategory> category;
    std::optional<LogLevel> min_level;
    std::vector<std::string> expected;
  };
  // The limit counts matches, not entries looked at. With limit 1 and category Usb the newest
  // entry is vm-error; if the limit were applied before the filter, the result would be empty
  // instead of usb-warn. A limit of 0 still acts as 1 when a filter is set.
  const Case cases[] = {
      {5, LogCategory::Vm, LogLevel::Warn, {"vm-error"}},
      {5, std::nullopt, LogLevel::Warn, {"vm-error", "usb-warn"}},
      {5, std::nullopt, LogLevel::Info, {"vm-error", "usb-warn", "vm-info"}},
      {5, LogCategory::Vm, std::nullopt, {"vm-error", "vm-info"}},
      {5, LogCategory::Usb, LogLevel::Error, {}},
      {5, LogCategory::Agent, std::nullopt, {}},
      {1, LogCategory::Usb, std::nullopt, {"usb-warn"}},
      {0, std::nullopt, LogLevel::Warn, {"vm-error"}},
      {1, LogCategory::Vm, LogLevel::Info, {"vm-error"}},
      {2, std::nullopt, std::nullopt, {"vm-error", "usb-warn"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit << ", category "
                                      << (c.category ? models::name_of(*c.category) : "-") << ", min_level "
                                      << (c.min_level ? models::name_of(*c.min_level) : "-"));
    EXPECT_EQ(messages(ring->tail(c.limit, c.category, c.min_level)), c.expected);
  }
}

TEST(EventsRingMemory, EmitMakesAFreshPersistentEntry) {
  auto ring = EventsRing::create();
  // The two clock readings enclose the three emits, so each timestamp has to lie between them. The
  // comparisons below allow equality because the clock need not advance between calls.
  const auto before = time::now();
  ring->emit(LogCategory::Agent, LogLevel::Error, "from a literal");
  ring->emit(LogCategory::Updates, LogLevel::Warn, std::string_view("from a view"));
  ring->emit(LogCategory::Auth, LogLevel::Info, std::string("from a string"));
  const auto after = time::now();

  const auto got = ring->tail(10);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(messages(got), (std::vector<std::string>{"from a string", "from a view", "from a literal"}));
  EXPECT_EQ(got[2].category, LogCategory::Agent);
  EXPECT_EQ(got[2].level, LogLevel::Error);
  EXPECT_EQ(got[1].category, LogCategory::Updates);
  EXPECT_EQ(got[1].level, LogLevel::Warn);
  // A set swallows duplicates, so a reused id would leave fewer than three elements.
  std::set<std::string> ids;
  for (const auto& e : got) {
    EXPECT_FALSE(e.ephemeral);
    ASSERT_EQ(e.id.size(), 36u);
    // In the 36-character text form of a UUID, index 14 is the first character after the second
    // hyphen and holds the version; 4 stands for a random one.
    EXPECT_EQ(e.id[14], '4') << e.id;
    EXPECT_LE(before, e.timestamp);
    EXPECT_LE(e.timestamp, after);
    ids.insert(e.id);
  }
  EXPECT_EQ(ids.size(), 3u);
}

// A caller's text may be anything up to what a tool call carries: the ring
// keeps a bounded start of it, cut where a character ends, and says so.
TEST(EventsRingMemory, CutsALongMessageAtACharacterWithAMark) {
  const std::string euro = "\u20ac";  // three bytes
  struct Case {
    const char* name;
    std::string message;
  } cases[] = {
      {"at the limit", std::string(kMaxMessageBytes, 'a')},
      {"one byte over", std::string(kMaxMessageBytes + 1, 'a')},
      {"megabytes of three-byte characters", [&] {
         std::string m;
         // 700,000 characters of three bytes make 2,100,000 bytes. Only multi-byte text can show a
         // cut in the middle of a character, which the is_utf8 check below would catch.
         for (int i = 0; i < 700'000; ++i) m += euro;
         return m;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto ring = EventsRing::create();
    ring->set_log_file(dir / "events.log");
    auto rx = ring->subscribe();
    ring->push(entry(c.message));
    const std::string kept = ring->tail(1).at(0).message;
    // A message of exactly the limit is kept as it is and carries no mark, so the checks on the
    // mark apply to the longer ones alone.
    if (c.message.size() <= kMaxMessageBytes) {
      EXPECT_EQ(kept, c.message);
      continue;
    }
    // The mark counts towards the limit, so the text kept in front of it is shorter than
    // kMaxMessageBytes.
    EXPECT_LE(kept.size(), kMaxMessageBytes);
    EXPECT_TRUE(text::is_utf8(kept));
    // Searched from the end, because the mark is the last thing in the message. Its position is
    // also the number of original bytes that were kept.
    const auto mark = kept.rfind("\u2026 [");
    ASSERT_NE(mark, std::string::npos);
    EXPECT_TRUE(c.message.starts_with(kept.substr(0, mark)));
    // The number is the original size less the kept start; the bytes of the mark itself are not
    // counted. Keeping 100 bytes of 1,000 would read "[900 bytes cut]".
    EXPECT_EQ(kept.substr(mark), fmt::format("\u2026 [{} bytes cut]", c.message.size() - mark));
    // The listeners and the file get the same text.
    EXPECT_EQ(drain(rx), std::vector<std::string>{kept});
    EXPECT_EQ(TempDir::read(dir / "events.log"), line_of(ring->tail(1).at(0)));
  }
}

// Two thousand long messages would hold a great deal: the ring keeps only
// the newest that fit in kMaxRingBytes.
TEST(EventsRingMemory, KeepsTheNewestEntriesWithinItsBytes) {
  auto ring = EventsRing::create();
  constexpr std::size_t kSize = 60'000;
  // A five-digit number plus 59,995 letters gives exactly 60,000 bytes, and 300 of them come to
  // 18,000,000. The number at the front tells later which entries survived.
  for (int i = 0; i < 300; ++i) ring->push(entry(fmt::format("{:05}", i) + std::string(kSize - 5, 'x')));
  const auto kept = ring->tail(kDefaultCapacity);
  // The division rounds down to whole entries. If n of them fit, the survivors are numbers 300 - n
  // to 299, which the next two checks confirm at both ends.
  ASSERT_EQ(kept.size(), kMaxRingBytes / kSize);
  EXPECT_TRUE(kept.front().message.starts_with("00299"));
  EXPECT_TRUE(kept.back().message.starts_with(fmt::format("{:05}", 300 - kept.size())));

  // A short entry after them takes only the room it needs.
  ring->push(entry("short"));
  // One more than before: the short entry fits in the bytes left over and pushes out none of the
  // long ones.
  EXPECT_EQ(ring->tail(kDefaultCapacity).size(), kMaxRingBytes / kSize + 1);
  // Short entries fill the ring to its count as before.
  for (int i = 0; i < 2500; ++i) ring->push(entry("s"));
  EXPECT_EQ(ring->tail(5000).size(), kDefaultCapacity);
}

// ------------------------------------------------------------ broadcasting

TEST(EventsRingBroadcast, SubscriberGetsOnlyLaterEntriesInOrder) {
  auto ring = EventsRing::create();
  ring->push(entry("before-1"));
  ring->push(entry("before-2"));
  auto rx = ring->subscribe();
  EXPECT_TRUE(drain(rx).empty());
  ring->push(entry("after-1"));
  ring->push(entry("after-2", LogCategory::Ipc, LogLevel::Warn, /*ephemeral=*/true));
  // Subscribed between the second and third push, so the two receivers have different starting
  // points in the same stream.
  auto late = ring->subscribe();
  ring->push(entry("after-3"));

  EXPECT_EQ(drain(rx), (std::vector<std::string>{"after-1", "after-2", "after-3"}));
  EXPECT_EQ(drain(late), (std::vector<std::string>{"after-3"}));
}

TEST(EventsRingBroadcast, ReceiverMoreThan256BehindIsToldHowManyItLost) {
  auto ring = EventsRing::with_cap(10);
  auto rx = ring->subscribe();
  // The receiver's backlog is 256 entries and does not depend on the ring's capacity of 10. Of 300
  // pushes the first 44 are lost, so drain returns one lag report followed by m44 to m299, 257
  // items in all.
  for (int i = 0; i < 300; ++i) ring->push(entry(fmt::format("m{}", i)));

  const auto got = drain(rx);
  ASSERT_EQ(got.size(), 257u);
  EXPECT_EQ(got[0], "<lagged 44>");
  EXPECT_EQ(got[1], "m44");
  EXPECT_EQ(got.back(), "m299");
}

// ------------------------------------------------------------ the log file

TEST(EventsRingFile, WritesOneCompactLinePerPersistentEntry) {
  TempDir dir;
  const fs::path log = dir / "state/lunaric/events.log";
  // With the mask cleared, the mode checked at the end is the one the ring asks for, not one
  // narrowed by the environment. The mask belongs to the whole process, so it is put back once the
  // file has been created by the pushes.
  const mode_t old_umask = ::umask(0);
  auto ring = EventsRing::create();
  ring->set_log_file(log);  // creates state/lunaric
  auto rx = ring->subscribe();

  // A fixed id and time make the whole line predictable. The message holds a quote, a line feed
  // and non-ASCII letters: JSON escapes the first two and leaves the others as UTF-8, so one entry
  // stays one line.
  LoggedEvent fixed{"0f8fad5b-d9cb-469f-a165-70867728950e",
                    *time::parse_rfc3339("2025-03-01T09:15:02.120Z"),
                    LogCategory::Usb,
                    LogLevel::Warn,
                    "Adapter \"ttyUSB0\" gone — é\n",
                    false};
  ring->push(fixed);
  ring->push(entry("only on screen", LogCategory::Vm, LogLevel::Error, /*ephemeral=*/true));
  ring->emit(LogCategory::Projects, LogLevel::Info, "built");
  ::umask(old_umask);

  const auto text = TempDir::read(log);
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_EQ(lines[0],
            R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","timestamp":"2025-03-01T09:15:02.120Z",)"
            R"("category":"usb","level":"warn","message":"Adapter \"ttyUSB0\" gone — é\n"})");
  const auto second = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(second["category"], "projects");
  EXPECT_EQ(second["message"], "built");
  // The flag is not stored, even for a persistent entry: the member name must not appear anywhere
  // in the file.
  EXPECT_EQ(text.find("ephemeral"), std::string::npos);
  EXPECT_EQ(text.find("only on screen"), std::string::npos);

  // The ephemeral entry is still shown and broadcast.
  EXPECT_EQ(messages(ring->tail(10)),
            (std::vector<std::string>{"built", "only on screen", "Adapter \"ttyUSB0\" gone — é\n"}));
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"Adapter \"ttyUSB0\" gone — é\n", "only on screen", "built"}));

  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask 0777 strips the file type bits from st_mode and leaves just the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST(EventsRingFile, OpensThePathAfreshForEveryLine) {
  TempDir dir;
  auto ring = EventsRing::create();
  // Never reaches a file: setting a path later does not write out what the ring already holds. It
  // still counts among the five entries at the end.
  ring->push(entry("before any file"));
  ring->set_log_file(dir / "a/events.log");
  ring->push(entry("one"));

  // Moved away by someone else: the next line starts a new file.
  fs::rename(dir / "a/events.log", dir / "a/moved.log");
  ring->push(entry("two"));
  // Replaced by another file under the same name: the line goes to the new
  // one, not to the file written before.
  dir.write("a/other.log", "");
  // A rename leaves open descriptors attached to the moved file. A ring that kept one open would
  // add the next line to moved-again.log, whose content is checked below.
  fs::rename(dir / "a/events.log", dir / "a/moved-again.log");
  fs::rename(dir / "a/other.log", dir / "a/events.log");
  ring->push(entry("two and a half"));
  // Switched: later lines go to the new path, nothing is moved.
  ring->set_log_file(dir / "b/c/events.log");
  ring->push(entry("three"));

  auto message_lines = [](const fs::path& p) {
    std::vector<std::string> out;
    // The parse also guards against torn lines, since the suffix that lines_of adds to an
    // unfinished one is not valid JSON.
    for (const auto& l : lines_of(TempDir::read(p))) out.push_back(nlohmann::json::parse(l)["message"]);
    return out;
  };
  EXPECT_EQ(message_lines(dir / "a/moved.log"), std::vector<std::string>{"one"});
  EXPECT_EQ(message_lines(dir / "a/moved-again.log"), std::vector<std::string>{"two"});
  EXPECT_EQ(message_lines(dir / "a/events.log"), std::vector<std::string>{"two and a half"});
  EXPECT_EQ(message_lines(dir / "b/c/events.log"), std::vector<std::string>{"three"});
  EXPECT_EQ(ring->tail(10).size(), 5u);
}

TEST(EventsRingFile, AFileThatCannotBeWrittenNeverStopsAnEntry) {
  struct Case {
    const char* name;
    std::function<fs::path(const TempDir&)> arrange;  // returns the log path
  };
  // Two ways for the open to fail: a path component that is no directory, and a target that is
  // one. The entry must reach tail and the receiver in both.
  const Case cases[] = {
      {"parent is a regular file", [](const TempDir& d) { return d.write("blocker", "x") / "events.log"; }},
      {"log path is a directory",
       [](const TempDir& d) {
         fs::create_directories(d / "events.log");
         return d / "events.log";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path log = c.arrange(dir);
    auto ring = EventsRing::create();
    ring->set_log_file(log);
    auto rx = ring->subscribe();
    ring->emit(LogCategory::Vm, LogLevel::Error, "still shown");
    EXPECT_EQ(messages(ring->tail(1)), std::vector<std::string>{"still shown"});
    EXPECT_EQ(drain(rx), std::vector<std::string>{"still shown"});
    // For a path below a regular file this returns false rather than throwing, because the
    // standard library treats such a path as not found.
    EXPECT_FALSE(fs::is_regular_file(log));
  }
}

TEST(EventsRingFile, AFifoAtTheLogPathNeverBlocksAnEntry) {
  TempDir dir;
  const fs::path log = dir / "events.log";
  // A plain open of a FIFO for writing waits until some process opens it for reading, and here
  // none does. An ordinary open in the ring would therefore hang inside emit.
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  auto r = test_support::run_limited([&] {
    auto ring = EventsRing::create();
    ring->set_log_file(log);
    ring->emit(LogCategory::Vm, LogLevel::Error, "still shown");
    return messages(ring->tail(1)).at(0);
  });
  EXPECT_EQ(r.answer, "still shown") << r.failure;
}

// ---------------------------------------------------------------- rotation

class EventsRingRotation : public ::testing::Test {
 protected:
  EventsRingRotation() { ring_->set_log_file(log_); }

  // Replaces the log behind the ring's back. That works between pushes because the ring looks at
  // the path again for every line.
  void prefill(std::size_t bytes) { dir_.write("events.log", filler(bytes)); }

  // The order of these members matters: log_ is built from dir_, and both are ready before the
  // constructor body hands the path to ring_. Destruction runs the other way, so the ring goes
  // before the directory.
  TempDir dir_;
  const fs::path log_ = dir_ / "events.log";
  std::shared_ptr<EventsRing> ring_ = EventsRing::create();
};

TEST_F(EventsRingRotation, RotatesOnlyWhenTheLineWouldPassTheLimit) {
  // 5,242,680 + 199 + 1 line feed = 5,242,880: the limit itself still fits.
  constexpr std::size_t kExisting = 5'242'680;
  struct Case {
    const char* name;
    std::size_t line_bytes;  // with the line feed
    bool rotates;
  };
  // 5,242,680 + 200 is 5,242,880 and stays in the file; 5,242,680 + 201 is 5,242,881 and starts a
  // new one.
  const Case cases[] = {
      {"ends exactly at the limit", 200, false},
      {"one byte past the limit", 201, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prefill(kExisting);
    // Clears what an earlier case may have rotated, so that the existence check speaks for this
    // case alone. Removing a file that is not there is no error.
    fs::remove(gen(log_, 1));
    const LoggedEvent e = entry_with_line_length(c.line_bytes);
    ASSERT_EQ(line_of(e).size(), c.line_bytes);
    ring_->push(e);
    if (c.rotates) {
      // The line that did not fit is not split: the old content moves away whole and the new file
      // begins with the complete line.
      EXPECT_EQ(fs::file_size(gen(log_, 1)), kExisting);
      EXPECT_EQ(TempDir::read(log_), line_of(e));
    } else {
      EXPECT_FALSE(fs::exists(gen(log_, 1)));
      EXPECT_EQ(fs::file_size(log_), kExisting + c.line_bytes);
      const auto text = TempDir::read(log_);
      EXPECT_EQ(text.substr(kExisting), line_of(e));
    }
  }
}

// A file over the limit (written by an earlier program, or by hand) is
// rotated whole by the next line; an empty one never is.
TEST_F(EventsRingRotation, AnOverfullFileRotatesWholeAndAnEmptyOneNever) {
  dir_.write("events.log", "");
  const LoggedEvent first = entry("first");
  ring_->push(first);
  EXPECT_FALSE(fs::exists(gen(log_, 1)));
  EXPECT_EQ(TempDir::read(log_), line_of(first));

  // The limit governs when to rotate, not how large a generation may be: the oversized content
  // arrives in .1 with its full size.
  prefill(kMaxLogBytes + 4096);
  const LoggedEvent small = entry("small");
  ring_->push(small);
  EXPECT_EQ(fs::file_size(gen(log_, 1)), kMaxLogBytes + 4096);
  EXPECT_EQ(TempDir::read(log_), line_of(small));
}

TEST_F(EventsRingRotation, ShiftsGenerationsAndDropsTheOldest) {
  struct Case {
    const char* name;
    bool has_first;
    bool has_second;
    std::string expected_second;  // what events.log.2 describes afterwards
  };
  // A rotation moves .1 to .2 and the base to .1. When .1 exists its "previous" replaces whatever
  // .2 held; when it does not, nothing moves into .2 and "oldest" stays there.
  const Case cases[] = {
      {"base, .1 and .2", true, true, "file previous\n"},
      {"base alone", false, false, "missing"},
      {"base and .2, no .1", false, true, "file oldest\n"},
      {"base and .1", true, false, "file previous\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(gen(log_, 1));
    fs::remove(gen(log_, 2));
    // Filled to the limit exactly, so a line of any length makes the ring rotate.
    prefill(kMaxLogBytes);
    if (c.has_first) dir_.write("events.log.1", "previous\n");
    if (c.has_second) dir_.write("events.log.2", "oldest\n");

    const LoggedEvent e = entry("starts a new file");
    ring_->push(e);

    EXPECT_EQ(TempDir::read(log_), line_of(e));
    const auto first = TempDir::read(gen(log_, 1));
    // Compared inside EXPECT_TRUE so that a failure prints the size instead of several megabytes
    // of filler.
    EXPECT_TRUE(first == filler(kMaxLogBytes)) << "events.log.1 is not the old base (" << first.size() << " bytes)";
    EXPECT_EQ(describe(gen(log_, 2)), c.expected_second);
    EXPECT_FALSE(fs::exists(gen(log_, 3)));
  }
}

TEST(EventsRingRotationBlocked, AGenerationInTheWayStopsRotationAndTheBaseGrows) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> arrange;
  };
  // The cases that block .2 also create .1, since without it nothing would have to move into .2
  // and rotation would go ahead. Links count as obstacles whether or not their target exists.
  const Case cases[] = {
      {".1 is a directory", [](const TempDir& d) { fs::create_directories(d / "events.log.1"); }},
      {".1 is a link to a file",
       [](const TempDir& d) {
         d.write("elsewhere", "kept\n");
         fs::create_symlink("elsewhere", d / "events.log.1");
       }},
      {".1 is a dangling link", [](const TempDir& d) { fs::create_symlink("nowhere", d / "events.log.1"); }},
      {".2 is a directory",
       [](const TempDir& d) {
         d.write("events.log.1", "previous\n");
         fs::create_directories(d / "events.log.2");
       }},
      {".2 is a link",
       [](const TempDir& d) {
         d.write("events.log.1", "previous\n");
         d.write("elsewhere", "kept\n");
         fs::create_symlink("elsewhere", d / "events.log.2");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path log = dir / "events.log";
    const std::string existing = filler(kMaxLogBytes);
    dir.write("events.log", existing);
    c.arrange(dir);
    // Taken before the first push, so the later comparison shows any change. When .2 is blocked,
    // .1 must stay put as well: a rotation that cannot finish may not leave a half-done shift.
    const auto first_before = describe(gen(log, 1));
    const auto second_before = describe(gen(log, 2));
    const auto elsewhere_before = describe(dir / "elsewhere");

    auto ring = EventsRing::create();
    ring->set_log_file(log);
    const LoggedEvent a = entry("a");
    const LoggedEvent b = entry("b");
    ring->push(a);
    // The second push meets the same obstacle with the file already past its limit; it too must be
    // appended rather than dropped.
    ring->push(b);

    const auto text = TempDir::read(log);
    EXPECT_TRUE(text == existing + line_of(a) + line_of(b)) << "base holds " << text.size() << " bytes";
    EXPECT_EQ(describe(gen(log, 1)), first_before);
    EXPECT_EQ(describe(gen(log, 2)), second_before);
    EXPECT_EQ(describe(dir / "elsewhere"), elsewhere_before);
  }
}

TEST_F(EventsRingRotation, ALinkedLogIsNeverRotatedAndIsWrittenThrough) {
  // Ten bytes past the limit, so a regular file would rotate on the first push.
  const std::string existing = filler(kMaxLogBytes + 10);
  dir_.write("real/target.log", existing);
  // A relative target is resolved from the directory holding the link, which is the temporary
  // directory here.
  fs::create_symlink("real/target.log", log_);

  const LoggedEvent a = entry("a");
  const LoggedEvent b = entry("b");
  ring_->push(a);
  ring_->push(b);

  EXPECT_TRUE(fs::is_symlink(log_));
  EXPECT_FALSE(fs::exists(gen(log_, 1)));
  // No generation may appear beside the target either, so resolving the link first and rotating
  // the real file would fail here.
  EXPECT_FALSE(fs::exists(dir_ / "real/target.log.1"));
  const auto text = TempDir::read(dir_ / "real/target.log");
  EXPECT_TRUE(text == existing + line_of(a) + line_of(b)) << "target holds " << text.size() << " bytes";
}

// ------------------------------------------------------------- concurrency

TEST(EventsRingConcurrency, ConcurrentPushesKeepLinesWholeAndListenersInRingOrder) {
  // Four threads push long lines into a log that is one byte short of full,
  // so that the first line and one later one (after 5 MiB more) rotate while
  // other threads are writing. 240 entries stay within the broadcast's
  // capacity, so the listener misses none.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 60;
  // The messages add up to 60 x (30,000 + 31,000 + 32,000 + 33,000), about 7.6 million bytes. That
  // is more than one full log and less than two, so exactly two rotations happen: the pre-filled
  // file goes to .1 and then .2. A third would drop it, so keep the total in this range when
  // changing these numbers.
  constexpr std::size_t kMessageBytes = 30'000;
  TempDir dir;
  const fs::path log = dir / "events.log";
  const std::string existing = filler(kMaxLogBytes - 1, 'p');
  dir.write("events.log", existing);

  auto ring = EventsRing::create();
  ring->set_log_file(log);
  auto rx = ring->subscribe();

  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Holds each thread until all four have arrived; otherwise the first might finish its pushes
      // before the last has started.
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        // The prefix has a fixed width of six characters, such as "t2-07-": the thread is at index
        // 1, the number at 3 and 4, and the body starts at 6. The checks below rely on these
        // positions.
        std::string message = fmt::format("t{}-{:02}-", t, i);
        // Length and letter differ by thread, so bytes mixed in from another thread show up as a
        // wrong size or a foreign letter.
        message.append(kMessageBytes + static_cast<std::size_t>(t) * 1000, static_cast<char>('a' + t));
        ring->emit(LogCategory::Projects, LogLevel::Info, std::move(message));
      }
    });
  }
  for (auto& th : threads) th.join();

  // Every entry exactly once, whole, each thread's in its own order; no file
  // past the limit; the pre-filled content pushed out to the oldest
  // generation untouched.
  EXPECT_EQ(fs::file_size(gen(log, 2)), existing.size());
  EXPECT_TRUE(TempDir::read(gen(log, 2)) == existing);
  std::vector<std::string> logged;
  // The older generation is read first, so that the collected messages run from oldest to newest
  // across both files.
  for (const fs::path& file : {gen(log, 1), log}) {
    EXPECT_LE(fs::file_size(file), kMaxLogBytes) << file;
    for (const auto& line : lines_of(TempDir::read(file))) {
      const auto j = nlohmann::json::parse(line);  // throws on a torn line
      logged.push_back(j.at("message").get<std::string>());
    }
  }
  const auto in_ring = ring->tail(1000);
  ASSERT_EQ(in_ring.size(), static_cast<std::size_t>(kThreads * kPerThread));
  ASSERT_EQ(logged.size(), in_ring.size());

  std::map<int, int> next_in_file;
  std::set<std::string> seen;
  for (const auto& m : logged) {
    const int t = m[1] - '0';
    const int i = std::stoi(m.substr(3, 2));
    // A missing map key starts at 0, so each thread is expected to count 0, 1, 2 and so on. A
    // lost, repeated or swapped line breaks the sequence.
    EXPECT_EQ(i, next_in_file[t]++) << "thread " << t << " out of order in the file";
    EXPECT_EQ(m.size(), 6 + kMessageBytes + static_cast<std::size_t>(t) * 1000);
    EXPECT_EQ(m.find_first_not_of(static_cast<char>('a' + t), 6), std::string::npos);
    seen.insert(m);
  }
  EXPECT_EQ(seen.size(), logged.size());

  // The listener saw the ring's order exactly.
  std::vector<std::string> ring_order = messages(in_ring);
  // tail returns newest first and the receiver oldest first, so one of them has to be turned
  // round. A lag report in the drained list would make the comparison fail too.
  std::reverse(ring_order.begin(), ring_order.end());
  EXPECT_TRUE(drain(rx) == ring_order);
}

}  // namespace
}  // namespace core::events_ring
