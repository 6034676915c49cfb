/*
 * Exercises host checking and serving over small tables whose Brotli streams are written bit by
 * bit, so no encoder is needed. Fixture owns the streams that its table points into, and each test
 * keeps one alive while it sends requests. The last tests check which page addresses count as
 * local and how a table path becomes an address.
 */
#include "vorel/bridge/asset_response.hpp"

#include <gtest/gtest.h>

#include "vorel/app/app_core.hpp"
#include "vorel/assets/brotli_stream.hpp"

namespace vorel {
namespace {

// A valid Brotli stream that stores `data` in uncompressed meta-blocks.
std::vector<unsigned char> stored_brotli(std::string_view data) {
  std::vector<unsigned char> out;
  std::uint64_t bits = 0;
  int nbits = 0;
  // Brotli fills bytes from the lowest bit up, so each value is placed above the bits still
  // waiting. Whole bytes are flushed at once, which leaves at most seven bits between calls.
  auto put = [&](std::uint64_t value, int n) {
    bits |= value << nbits;
    nbits += n;
    while (nbits >= 8) {
      out.push_back(static_cast<unsigned char>(bits & 0xff));
      bits >>= 8;
      nbits -= 8;
    }
  };
  // Stored data has to begin on a byte boundary; the gap is filled with zero bits, and nothing is
  // written if there is none.
  auto align = [&] {
    if (nbits > 0) put(0, 8 - nbits);
  };
  put(0, 1);  // window of 64 KiB
  // Four nibbles hold a length minus one of up to 0xffff, hence at most 65536 bytes a block. Empty
  // data skips the loop, and the bits 0, 1, 1 then make the single byte 0x06.
  for (std::size_t at = 0; at < data.size(); at += 65536) {
    auto chunk = data.substr(at, 65536);
    put(0, 1);                     // not the last meta-block
    put(0, 2);                     // four length nibbles
    put(chunk.size() - 1, 16);     // length - 1
    put(1, 1);                     // stored uncompressed
    align();
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  put(1, 1);  // last
  put(1, 1);  // and empty
  align();
  return out;
}

// Builds a table from plain contents. The table holds pointers into `streams`, so the two must
// live together: a copy of a Fixture would still point into the original's streams.
struct Fixture {
  std::vector<std::vector<unsigned char>> streams;
  AssetTable table;
  Fixture(std::initializer_list<std::pair<std::string_view, std::string>> files) {
    std::vector<AssetEntry> entries;
    streams.reserve(files.size());
    for (auto& [key, content] : files) streams.push_back(stored_brotli(content));
    std::size_t i = 0;
    for (auto& [key, content] : files) {
      // Entries are made only after all the streams are in place, so the pointers taken here stay
      // good. The keys are views too and must outlive the table; the tests pass literals.
      entries.push_back(AssetEntry{key, streams[i].data(), streams[i].size()});
      ++i;
    }
    table = AssetTable(entries);
  }
};

TEST(ServeAsset, TheStreamHelperMakesStreamsTheTableDecodes) {
  // 200000 bytes need four blocks, three full ones and one of 3392 bytes. The odd byte lies in the
  // second block, so a chunk lost or out of order would show.
  std::string big(200000, 'x');
  big[123456] = 'y';
  auto stream = stored_brotli(big);
  EXPECT_EQ(brotli_decompress(stream), big);
}

TEST(ServeAsset, AFileComesWithItsContentType) {
  Fixture f({{"/index.html", "<!doctype html><p>hi"}, {"/app.js", "export {}"}, {"/assets/videos/.gitkeep", ""}});
  auto page = serve_asset(f.table, "localhost", "/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<!doctype html><p>hi");
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");

  auto script = serve_asset(f.table, "localhost", "/app.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_NE(script.content_type.find("javascript"), std::string::npos) << script.content_type;

  auto empty = serve_asset(f.table, "localhost", "/assets/videos/.gitkeep");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
}

TEST(ServeAsset, TheRootIsTheIndexPage) {
  Fixture f({{"/index.html", "index"}});
  EXPECT_EQ(serve_asset(f.table, "localhost", "/").body, "index");
  EXPECT_EQ(serve_asset(f.table, "localhost", "").body, "index");
}

TEST(ServeAsset, MissingFilesAndOtherHostsAreNotFound) {
  Fixture f({{"/index.html", "index"}});
  auto missing = serve_asset(f.table, "localhost", "/nope.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(serve_asset(f.table, "example.com", "/index.html").status, 404);
  // Dot segments are not resolved: the path is looked up literally, and no entry has that key.
  EXPECT_EQ(serve_asset(f.table, "localhost", "/../index.html").status, 404);
}

TEST(ServeAsset, FramedPagesGetTheSameFilesOnAHostOfTheirOwn) {
  // The refused hosts each break one rule: "a.b.localhost" leaves a dot inside the name,
  // "chatlocalhost" has no dot before the suffix, and "chat.localhost.evil.example" does not end
  // in "localhost" at all.
  struct Case {
    const char* host;
    bool served;
  } cases[] = {
      {"localhost", true},
      {"chat.localhost", true},
      {"a-1.localhost", true},
      {"x.localhost", true},
      {".localhost", false},
      {"a.b.localhost", false},
      {"Chat.localhost", false},
      {"-chat.localhost", false},
      {"chat-.localhost", false},
      {"chatlocalhost", false},
      {"chat.localhost.evil.example", false},
      {"chat_x.localhost", false},
      {"", false},
  };
  Fixture f({{"/chat.html", "chat"}});
  for (const auto& c : cases) {
    EXPECT_EQ(is_asset_host(c.host), c.served) << c.host;
    auto r = serve_asset(f.table, c.host, "/chat.html");
    EXPECT_EQ(r.status, c.served ? 200 : 404) << c.host;
    if (c.served) {
      EXPECT_EQ(r.body, "chat") << c.host;
    }
  }
  // A DNS label holds at most 63 characters, so 64 is the first length refused and 63 the last
  // accepted.
  EXPECT_FALSE(is_asset_host(std::string(64, 'a') + ".localhost"));
  EXPECT_TRUE(is_asset_host(std::string(63, 'a') + ".localhost"));
}

TEST(ServeAsset, ACorruptStoredFileIsAServerError) {
  static const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00};
  AssetEntry entry{"/index.html", garbage, sizeof garbage};
  AssetTable table(std::span<const AssetEntry>(&entry, 1));
  // The host and key are both good here, so the status can only come from the decoding error that
  // serve_asset catches.
  EXPECT_EQ(serve_asset(table, "localhost", "/index.html").status, 500);
}

TEST(PageAddress, OnlyTheAppSchemeOnLocalhostIsLocal) {
  EXPECT_TRUE(detail::is_local_page("vorel://localhost/index.html"));
  // The query and fragment play no part in the decision.
  EXPECT_TRUE(detail::is_local_page("vorel://localhost/sub/page.html?x=1#y"));
  EXPECT_FALSE(detail::is_local_page("vorel://evil.example/index.html"));
  // A framed page's own host is served but is no local page.
  EXPECT_FALSE(detail::is_local_page("vorel://chat.localhost/chat.html"));
  EXPECT_FALSE(detail::is_local_page("https://localhost/index.html"));
  EXPECT_FALSE(detail::is_local_page("about:blank"));
  EXPECT_FALSE(detail::is_local_page(""));
}

// A path gets exactly one slash after the host, whether or not it brought its own. An address that
// already has a scheme is left alone, even "about:blank", which has no "//".
TEST(PageAddress, APathOfTheTableBecomesAnAppAddress) {
  EXPECT_EQ(detail::page_url("index.html"), "vorel://localhost/index.html");
  EXPECT_EQ(detail::page_url("/chat.html"), "vorel://localhost/chat.html");
  EXPECT_EQ(detail::page_url("https://example.com/x"), "https://example.com/x");
  EXPECT_EQ(detail::page_url("about:blank"), "about:blank");
}

}  // namespace
}  // namespace vorel
