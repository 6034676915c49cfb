/*
 * Feeds known bytes to a LineReader and compares the lines that come back, with read sizes from
 * one byte to 64 KiB. The bytes come from a pipe written by a thread with pauses, from a file in
 * memory for the large inputs, from a child process, or from a pipe the test fills itself.
 * all_lines() drains a reader through next_line() or next_lines(), so both ways are held to the
 * same expected lines. The last tests cover reading to the end, discarding, and a failing read.
 */
#include "core/foundation/rt/line_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/rt/child.hpp"

#include "support/rt_test.hpp"

namespace core::rt {
namespace {

using test_support::finish;
using test_support::Stage;

using namespace std::chrono_literals;

// A pipe fed from a thread: each piece is written on its own, with a short
// pause between pieces so that they reach the reader in separate reads.
class Feed {
 public:
  // The closure of the thread owns the write end, so the pipe reaches its end once the thread has
  // finished. With no pieces that happens at once, which gives the reader an empty stream.
  explicit Feed(std::vector<std::string> pieces) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    read_end_ = UniqueFd(fds[0]);
    writer_ = std::thread([w = UniqueFd(fds[1]), pieces = std::move(pieces)] {
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(2ms);
        const char* p = pieces[i].data();
        std::size_t left = pieces[i].size();
        while (left > 0) {
          ssize_t n = ::write(w.get(), p, left);
          if (n <= 0) return;
          p += n;
          left -= static_cast<std::size_t>(n);
        }
      }
    });
  }
  // A writer blocked on a full pipe returns only when the pipe is drained or its read end closed.
  // The tests therefore declare the Feed before the reader, so that the reader is destroyed first
  // and this join can finish.
  ~Feed() { writer_.join(); }
  UniqueFd take() { return std::move(read_end_); }

 private:
  UniqueFd read_end_;
  std::thread writer_;
};

enum class Take { OneByOne, Batches };

// Every line until the end, one call at a time or a batch per call, then one
// more call that must report the end again. Broken promises of next_lines()
// show up as marker lines.
Task<std::vector<std::string>> all_lines(LineReader& reader, Take take) {
  std::vector<std::string> lines;
  if (take == Take::OneByOne) {
    while (auto line = co_await reader.next_line()) lines.push_back(std::move(*line));
    if (co_await reader.next_line()) lines.push_back("<line after the end>");
    co_return lines;
  }
  for (;;) {
    std::size_t before = lines.size();
    bool more = co_await reader.next_lines(lines);
    if (!more) {
      // False must mean that nothing was appended, and true that at least one line was. A marker
      // makes the result differ from the expected lines.
      if (lines.size() != before) lines.push_back("<lines appended at the end>");
      break;
    }
    if (lines.size() == before) lines.push_back("<empty batch>");
  }
  if (co_await reader.next_lines(lines)) lines.push_back("<batch after the end>");
  co_return lines;
}

TEST(LineReader, SplitsLinesWhateverTheReadSizes) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    Lines lines;
  };
  // With CR and LF in separate writes and a large chunk, the first read leaves "alpha\r" and no
  // line. The line feed then arrives at offset 6; the byte before it is a carriage return, so the
  // line ends at 5 and is "alpha". The strings holding a zero byte are given their length, since a
  // bare literal would stop at that byte.
  const Case cases[] = {
      {"plain lines", {"alpha\nbeta\n"}, {"alpha", "beta"}},
      {"CRLF endings", {"alpha\r\nbeta\r\n"}, {"alpha", "beta"}},
      {"CR and LF in separate writes", {"alpha\r", "\nbeta\r", "\n"}, {"alpha", "beta"}},
      {"lone CR inside a line is kept", {"50%\rdone\n"}, {"50%\rdone"}},
      {"only one CR is removed", {"x\r\r\n"}, {"x\r"}},
      {"final line without LF", {"first\nlast"}, {"first", "last"}},
      {"final CR without LF is kept", {"last\r"}, {"last\r"}},
      {"empty lines", {"\n\n", "a\n\r\n\n"}, {"", "", "a", "", ""}},
      {"a line split over several writes", {"par", "ti", "al\nnext\n"}, {"partial", "next"}},
      {"no bytes at all", {}, {}},
      {"bytes are not decoded", {std::string("\xff\xfe\0z\n", 5)}, {std::string("\xff\xfe\0z", 4)}},
  };
  for (const auto& c : cases) {
    // A chunk of 1 ends a read after every byte, between CR and LF too; 64 KiB leaves the
    // boundaries to the writes.
    for (std::size_t chunk : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7), std::size_t(64 * 1024)}) {
      for (Take take : {Take::OneByOne, Take::Batches}) {
        SCOPED_TRACE(std::string(c.what) + ", chunk " + std::to_string(chunk) +
                     (take == Take::Batches ? ", batches" : ", one by one"));
        Feed feed(c.pieces);
        LineReader reader(feed.take(), chunk);
        EXPECT_EQ(finish(all_lines(reader, take)), c.lines);
      }
    }
  }
}

TEST(LineReader, ALineLongerThanTheChunkComesWhole) {
  // Longer than either chunk, so the buffer has to grow while the line is incomplete: with reads
  // of 1000 its capacity goes 1000, 2000, 4000 and so on.
  const std::string big(300 * 1024, 'x');
  std::string middle;
  for (int i = 0; i < 5000; ++i) middle += static_cast<char>('a' + i % 26);
  for (std::size_t chunk : {std::size_t(1000), std::size_t(64 * 1024)}) {
    for (Take take : {Take::OneByOne, Take::Batches}) {
      SCOPED_TRACE(std::to_string(chunk) + (take == Take::Batches ? ", batches" : ", one by one"));
      // middle is written without its line feed, which comes with the next piece, in front of the
      // unterminated last line.
      Feed feed({"short\n", big + "\r\n", middle, "\nend"});
      LineReader reader(feed.take(), chunk);
      auto lines = finish(all_lines(reader, take));
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_EQ(lines[0], "short");
      EXPECT_TRUE(lines[1] == big) << "the long line came back with " << lines[1].size() << " bytes";
      EXPECT_EQ(lines[2], middle);
      EXPECT_EQ(lines[3], "end");
    }
  }
}

// The bytes in a file in memory: each read returns as many as it asks for,
// and none waits for a writer.
UniqueFd in_memory(const std::string& bytes) {
  UniqueFd fd(::memfd_create("line-reader-test", MFD_CLOEXEC));
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
  // A write may take only part of the bytes. It also leaves the file offset at the end, so without
  // the rewind below the reader would find the end of the file at once.
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "write");
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

// Bytes that differ from position to position, so a piece cut in the wrong
// place or a byte lost or doubled shows.
std::string pattern(std::size_t n, char first) {
  // The period of 23 makes neighbouring pieces differ: cut every 10 bytes from 'a', they start
  // with a, k, u and h.
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 23);
  return s;
}

TEST(LineReader, ALineLongerThanTheLimitComesAsPiecesOfTheLimit) {
  constexpr std::size_t kSmall = 10;  // a limit small enough for every read size
  constexpr std::size_t kMax = LineReader::kMaxLineBytes;
  // In reads of 1024 bytes this takes 65536 reads. Looking at all unread bytes after each would
  // touch about 2 TiB instead of 64 MiB.
  constexpr std::size_t kLong = 64 << 20;
  const std::string line = pattern(kLong, 'a');
  const std::string at_limit = pattern(kMax, 'A');
  auto head = [&](std::size_t n) { return line.substr(0, n); };
  auto part = [&](std::size_t from, std::size_t n) { return line.substr(from, n); };
  const std::vector<std::size_t> any_reads = {1, 3, 7, 64 * 1024};
  struct Case {
    const char* what;
    std::size_t limit;
    std::string bytes;
    std::vector<std::string> lines;
    std::vector<std::size_t> chunks;
  };
  // In the case of a CR at the limit that ends no line, read byte by byte, 11 unread bytes ending
  // in CR are not cut yet, as a line feed may follow. The x makes it 12, so the first 10 are cut
  // off and "\rx" remains for the next line. If the stream ends right after the CR instead, the
  // pieces are the 10 bytes and a lone "\r".
  const Case cases[] = {
      {"one byte over", kSmall, head(11) + "\nnext\n", {head(10), part(10, 1), "next"}, any_reads},
      {"exactly the limit", kSmall, head(10) + "\nnext\n", {head(10), "next"}, any_reads},
      {"exactly the limit with CRLF", kSmall, head(10) + "\r\nnext\n", {head(10), "next"}, any_reads},
      {"a CR at the limit that ends no line", kSmall, head(10) + "\rx\n", {head(10), "\rx"}, any_reads},
      {"one byte over with CRLF", kSmall, head(11) + "\r\n", {head(10), part(10, 1)}, any_reads},
      {"several pieces", kSmall, head(35) + "\r\nnext\n", {head(10), part(10, 10), part(20, 10), part(30, 5), "next"},
       any_reads},
      {"two pieces exactly", kSmall, head(20) + "\n", {head(10), part(10, 10)}, any_reads},
      {"a last line over the limit without LF", kSmall, head(11), {head(10), part(10, 1)}, any_reads},
      {"a last line of the limit without LF", kSmall, head(10), {head(10)}, any_reads},
      {"a last line of the limit and a CR, without LF", kSmall, head(10) + "\r", {head(10), "\r"}, any_reads},
      {"the default limit, one byte over", kMax, head(kMax + 1) + "\nnext\n", {head(kMax), part(kMax, 1), "next"},
       {64 * 1024}},
      {"the default limit exactly", kMax, at_limit + "\r\nnext\n", {at_limit, "next"}, {64 * 1024}},
      // A reader that looked at all unread bytes after every read would take
      // many minutes over these small reads; this one looks at each byte once.
      {"a line of 64 MiB in small reads", kLong, line + "\nafter\n", {line, "after"}, {1024}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : c.chunks) {
      for (Take take : {Take::OneByOne, Take::Batches}) {
        SCOPED_TRACE(std::string(c.what) + ", chunk " + std::to_string(chunk) +
                     (take == Take::Batches ? ", batches" : ", one by one"));
        LineReader reader(in_memory(c.bytes), chunk, c.limit);
        auto lines = finish(all_lines(reader, take));
        ASSERT_EQ(lines.size(), c.lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i)
          EXPECT_TRUE(lines[i] == c.lines[i]) << "line " << i << " has " << lines[i].size() << " bytes, expected "
                                              << c.lines[i].size();
      }
    }
  }
}

TEST(LineReader, LargeOutputOfAChildArrivesCompleteAndInOrder) {
  constexpr int kLines = 200000;
  struct Case {
    const char* what;
    std::string script;
  };
  // The doubled backslashes reach awk as escapes, which it turns into the CR and LF bytes; the
  // single quotes keep the shell away from $0.
  const Case cases[] = {
      {"LF", "seq 1 " + std::to_string(kLines)},
      {"CRLF", "seq 1 " + std::to_string(kLines) + " | awk '{ printf \"%s\\r\\n\", $0 }'"},
  };
  for (const auto& c : cases) {
    for (Take take : {Take::OneByOne, Take::Batches}) {
      SCOPED_TRACE(std::string(c.what) + (take == Take::Batches ? ", batches" : ", one by one"));
      auto child = Child::spawn({.program = "/bin/sh", .args = {"-c", c.script}, .err = Stdio::Null});
      LineReader reader(child.take_stdout());
      auto lines = finish(all_lines(reader, take));
      // Waited for only after draining: the output is over 1 MB, and a child blocked on a full
      // pipe would not exit.
      EXPECT_TRUE(child.wait_blocking().success());
      ASSERT_EQ(lines.size(), std::size_t(kLines));
      for (int i = 0; i < kLines; ++i)
        if (lines[i] != std::to_string(i + 1)) {
          // One lost line shifts all later ones, so only the first mismatch is reported.
          ADD_FAILURE() << "line " << i + 1 << " was '" << lines[i] << "'";
          break;
        }
    }
  }
}

TEST(LineReader, ReadToEndReturnsEverythingNotYetRead) {
  for (std::size_t chunk : {std::size_t(3), std::size_t(64 * 1024)}) {
    SCOPED_TRACE(chunk);
    Feed feed({"first\r\nsecond\r\n", "third"});
    LineReader reader(feed.take(), chunk);
    EXPECT_EQ(finish(reader.next_line()), std::optional<std::string>("first"));
    // With a chunk of 3, the read that completed "first" also brought "se". Those buffered bytes
    // must come before what is still in the pipe, and the CR LF stays, as nothing is split here.
    EXPECT_EQ(finish(reader.read_to_end()), "second\r\nthird");
    EXPECT_EQ(finish(reader.next_line()), std::nullopt);
    EXPECT_EQ(finish(reader.read_to_end()), "");
  }
}

TEST(LineReader, DiscardReadyLinesDropsWhatIsThereAndKeepsAPartialLine) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd write_end(fds[1]);
  LineReader reader{UniqueFd(fds[0]), 4};
  auto put = [&](std::string_view s) { ASSERT_EQ(::write(write_end.get(), s.data(), s.size()), ssize_t(s.size())); };
  put("one\n");
  EXPECT_EQ(finish(reader.next_line()), std::optional<std::string>("one"));
  EXPECT_EQ(reader.discard_ready_lines(), 0u) << "an empty pipe: nothing to drop, and no wait";
  put("two\nthree\nfour\nhalf");
  // The 19 bytes take five reads of at most 4, and the next one finds the pipe empty and ends the
  // loop. "half" has no line feed, so it stays buffered and is joined with " line" below.
  EXPECT_EQ(reader.discard_ready_lines(), 3u);
  put(" line\nfive\n");
  EXPECT_EQ(finish(reader.next_line()), std::optional<std::string>("half line"));
  EXPECT_EQ(finish(reader.next_line()), std::optional<std::string>("five"));
  write_end.reset();
  // The read returns 0, which marks the end without counting as a dropped line.
  EXPECT_EQ(reader.discard_ready_lines(), 0u);
  EXPECT_EQ(finish(reader.next_line()), std::nullopt);
}

TEST(LineReader, AReadErrorEndsTheStream) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  // Braces are needed: with parentheses this would declare a function. The failing read is neither
  // interrupted nor out of data for now, so fill() sets eof_, and the second call returns without
  // reading again.
  LineReader reader{UniqueFd(fds[1])};  // the write end cannot be read
  EXPECT_EQ(finish(reader.next_line()), std::nullopt);
  EXPECT_EQ(finish(reader.next_line()), std::nullopt);
}

}  // namespace
}  // namespace core::rt
