/*
 * Drives the catalogue against a local HTTP server that plays both GitHub hosts, and checks the
 * view, the cache file on disk and the requests the server saw. A ReplyGate holds replies back
 * inside the handler, which freezes a refresh at a chosen point, such as listing applied but
 * READMEs out, until the test opens it. README tasks and cache writes go on after refresh() has
 * returned, so tests poll for their results with a deadline. Tests that count cache writes watch
 * the folder for renames. The functions for URLs, headers, messages and JSON are checked from
 * values and tables without a server.
 */
#include "core/packages/references/catalog.hpp"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "core/foundation/json/parse.hpp"
#include "core/foundation/json/write.hpp"
#include "core/foundation/rt/fd.hpp"
#include "support/env.hpp"
#include "support/http_server.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"

namespace core::references {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Connections;
using test_support::finish;
using test_support::HttpReply;
using test_support::HttpServer;
using test_support::ReplyGate;
using test_support::SeenRequest;

constexpr char kListing[] = "/repos/lunaric-linux/references/contents/";

// Takes the name already encoded, so a test spells out the expected escapes itself instead of
// asking readme_url for them.
std::string readme_path(const std::string& encoded_name) {
  return "/lunaric-linux/references/main/" + encoded_name + "/README.md";
}

// A listing reply as GitHub writes it: more keys than the two read.
std::string listing(const std::vector<std::pair<std::string, std::string>>& entries) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& [name, type] : entries)
    out.push_back({{"name", name}, {"path", name}, {"sha", "0123"}, {"size", 0}, {"type", type}});
  return out.dump();
}

// Front matter gives language and topics, the heading the title, the paragraph the description and
// the list the bullets. described() holds the parsed form, so the two must change together.
std::string readme_of(const std::string& name) {
  return "---\nlanguage: c\ntopics: [t-" + name + "]\n---\n# Title " + name + "\n\nAbout " + name + ".\n\n- one\n";
}

std::vector<std::string> names_of(const ReferencesView& v) {
  std::vector<std::string> out;
  for (const auto& r : v.references) out.push_back(r.name);
  return out;
}

// An entry whose README task is over but brought nothing: not loading, every other field at its
// default.
Reference bare(std::string name) { return Reference{.name = std::move(name)}; }

// A reference as readme_of() describes it.
Reference described(const std::string& name) {
  return Reference{.name = name,
                   .title = "Title " + name,
                   .description = "About " + name + ".",
                   .bullets = {"one"},
                   .language = "c",
                   .topics = {"t-" + name}};
}

// Built with the same to_json and json::pretty as the cache writer, so a comparison checks which
// entries were written; a literal in the persist test below pins the text form itself.
std::string cache_text(const std::vector<Reference>& refs) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : refs) list.push_back(to_json(r));
  return json::pretty(list);
}

class ReferenceCatalog : public ::testing::Test {
 protected:
  // Keeps requests to the local server off a proxy set in the environment, and points the home and
  // data folders into the temporary directory.
  ReferenceCatalog() {
    env_.set("no_proxy", "*").set("NO_PROXY", "*").set("HOME", dir_.path().string());
    env_.set("XDG_DATA_HOME", (dir_ / "data").string()).set("XDG_CONFIG_HOME", (dir_ / "config").string());
  }

  std::shared_ptr<ReferencesCatalog> make(const HttpServer& github) {
    return ReferencesCatalog::create(cache_, GitHubHosts{.api = github.url(), .raw = github.url()});
  }
  std::string cache_file() const { return test_support::TempDir::read(cache_); }
  // Has to come before make(), because create() reads the file once, while building the catalogue.
  void write_cache(const std::vector<Reference>& refs) { dir_.write("state/references-cache.json", cache_text(refs)); }

  // The catalogue's view once `done` holds (at most 30 s).
  static ReferencesView until(ReferencesCatalog& catalog, const std::function<bool(const ReferencesView&)>& done) {
    // Polled, because refresh() hands the README tasks off and returns; a test holds nothing it
    // could await for them. At the deadline the last view is returned after the failure is
    // recorded, so later checks still show how far it got.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      auto view = catalog.snapshot();
      if (done(view)) return view;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the catalogue never settled: " << to_json(view).dump();
        return view;
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  // True of an empty list too, so it says something only once the listing has been applied.
  static bool none_loading(const ReferencesView& v) {
    return std::none_of(v.references.begin(), v.references.end(),
                        [](const Reference& r) { return r.loading_description; });
  }
  // Waits (at most 30 s) for the cache file to read `want`.
  void until_cache_is(const std::string& want) {
    // A view with nothing loading is published before the file is written, in a blocking call of
    // its own, so seeing the one does not mean that the other is there.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(cache_) || cache_file() != want) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "cache file never became:\n" << want;
        return;
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  test_support::TempDir dir_;
  test_support::ScopedEnv env_;
  // Built from dir_, which must stay declared above it. The state folder is not made here, so the
  // cache writer has to create it unless a test has done so.
  fs::path cache_ = dir_ / "state" / "references-cache.json";
};

TEST_F(ReferenceCatalog, ListsFoldersInLowerCaseOrderThenFillsEachFromItsReadme) {
  ReplyGate readmes;
  // The order to expect: "foo" and "Foo" share a key and stay as the reply has them, and upper
  // case does not move "Alpha2" or "Beta" forward.
  const std::vector<std::string> folders = {"alpha", "Alpha2", "Beta", "foo", "Foo"};
  HttpServer github([&](const SeenRequest& r) {
    if (r.target() == kListing)
      return HttpReply{.body = listing({{"Beta", "dir"},
                                           {"foo", "dir"},
                                           {"alpha", "dir"},
                                           {"README.md", "file"},
                                           {"Foo", "dir"},
                                           {".github", "dir"},
                                           {"Alpha2", "dir"}})};
    // Holds all README replies at once, so the state between the two stages can be looked at for
    // as long as needed.
    readmes.wait();
    for (const auto& name : folders)
      if (r.target() == readme_path(name)) return HttpReply{.body = readme_of(name)};
    return HttpReply{.status = 404, .reason = "Not Found"};
  }, Connections::concurrent);
  write_cache({described("old")});
  const std::string before = cache_file();
  auto catalog = make(github);
  EXPECT_EQ(catalog->snapshot(), (ReferencesView{.references = {described("old")}}));

  // The refresh returns once the list is applied; every README is still out.
  finish(catalog->refresh());
  // Five waiters mean that each folder's request has reached the server and none has been
  // answered.
  ASSERT_TRUE(readmes.wait_for_waiters(5));
  const auto listed = catalog->snapshot();
  EXPECT_EQ(names_of(listed), folders);
  EXPECT_FALSE(listed.is_fetching);
  EXPECT_EQ(listed.last_error, std::nullopt);
  for (const auto& r : listed.references) EXPECT_EQ(r, (Reference{.name = r.name, .loading_description = true}));
  EXPECT_EQ(cache_file(), before) << "written while READMEs were loading";

  readmes.open();
  const auto done = until(*catalog, none_loading);
  std::vector<Reference> want;
  for (const auto& name : folders) want.push_back(described(name));
  EXPECT_EQ(done.references, want);
  until_cache_is(cache_text(want));
  EXPECT_TRUE(cache_file().starts_with("[\n  {\n    \"name\": \"alpha\",\n    \"title\": \"Title alpha\",\n"));
  EXPECT_FALSE(fs::exists(dir_ / "state" / "references-cache.json.tmp"));

  const auto requests = github.requests();
  // One listing and five READMEs: the plain file and the dot-folder in the reply are not asked
  // for.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(github.count(kListing), 1);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method(), "GET") << r.target();
    EXPECT_EQ(r.header("user-agent"), "lunaric-desktop") << r.target();
    EXPECT_EQ(r.header("authorization"), std::nullopt) << r.target();
    if (r.target() == kListing) {
      EXPECT_EQ(r.header("accept"), "application/vnd.github+json");
    }
  }
  for (const auto& name : folders) EXPECT_EQ(github.count(readme_path(name)), 1) << name;
}

TEST_F(ReferenceCatalog, AFailedListingKeepsTheListAndTheCacheAndSaysWhy) {
  // Makes the reset time below print the same everywhere: 1700000000 is 22:13:20 in UTC, hence
  // 10:13 PM.
  env_.set("TZ", "UTC0");
  // Spaces after the array are still valid JSON, so a body of exactly kListingMax bytes parses,
  // and one more space takes it over the limit with nothing else changed.
  const std::string padded_listing = [] {
    std::string body = listing({{"fits", "dir"}});
    body.append(kListingMax - body.size(), ' ');
    return body;
  }();
  // prefix_only is for errors that end in the JSON reader's own words, which are not spelled out
  // here.
  struct Case {
    const char* what;
    HttpReply reply;
    std::string error;  // empty: the listing succeeds
    bool prefix_only = false;
  } cases[] = {
      {"rate limit with a reset time",
       {.status = 403,
        .reason = "Forbidden",
        .headers = {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", "1700000000"}}},
       "GitHub's anonymous API rate limit (60 requests/hour) was reached. It resets around 10:13 PM."},
      {"rate limit on 429 without a usable reset",
       {.status = 429, .reason = "Too Many Requests", .headers = {{"x-ratelimit-remaining", "+0"}, {"x-ratelimit-reset", "soon"}}},
       "GitHub's anonymous API rate limit (60 requests/hour) was reached. Try again shortly."},
      {"403 with requests left", {.status = 403, .reason = "Forbidden", .headers = {{"x-ratelimit-remaining", "5"}}},
       "Could not fetch references list: GitHub returned HTTP 403."},
      {"429 without the header", {.status = 429, .reason = "Too Many Requests"},
       "Could not fetch references list: GitHub returned HTTP 429."},
      {"a server error", {.status = 500, .reason = "Internal Server Error", .body = "[]"},
       "Could not fetch references list: GitHub returned HTTP 500."},
      {"only files", {.body = listing({{"README.md", "file"}, {".github", "dir"}})},
       "Couldn't refresh: GitHub returned no references."},
      {"an empty array", {.body = "[]"}, "Couldn't refresh: GitHub returned no references."},
      {"not JSON", {.body = "<html>"}, "Could not parse references list: error decoding response body: ", true},
      {"not an array", {.body = "{\"message\":\"x\"}"},
       "Could not parse references list: error decoding response body: ", true},
      {"an entry without a type", {.body = "[{\"name\":\"a\"}]"},
       "Could not parse references list: error decoding response body: missing field `type`"},
      {"a name that is no string", {.body = "[{\"name\":1,\"type\":\"dir\"}]"},
       "Could not parse references list: error decoding response body: ", true},
      {"a listing over 4 MiB with its length", {.body = padded_listing + " "},
       "Could not parse references list: response body is larger than the limit of 4194304 bytes"},
      {"a listing without end", {.body = std::string(65536, ' '), .content_length = false, .endless = true},
       "Could not parse references list: response body is larger than the limit of 4194304 bytes"},
      {"a listing of exactly 4 MiB", {.body = padded_listing}, ""},
  };
  for (const auto& c : cases) {
    HttpServer github([&](const SeenRequest& r) {
      if (r.target() == kListing) return c.reply;
      return HttpReply{.status = 404, .reason = "Not Found"};
    }, Connections::concurrent);
    // Written afresh, with a new server and catalogue in each round, so no case depends on what an
    // earlier one left.
    write_cache({described("kept")});
    const std::string before = cache_file();
    auto catalog = make(github);
    finish(catalog->refresh());
    const auto view = catalog->snapshot();
    EXPECT_FALSE(view.is_fetching) << c.what;
    // The README for "fits" answers 404, so the entry settles with its name alone, and that is
    // what the cache must hold.
    if (c.error.empty()) {
      EXPECT_EQ(view.last_error, std::nullopt) << c.what;
      EXPECT_EQ(names_of(view), std::vector<std::string>{"fits"}) << c.what;
      until(*catalog, none_loading);
      until_cache_is(cache_text({bare("fits")}));
      continue;
    }
    ASSERT_TRUE(view.last_error.has_value()) << c.what;
    if (c.prefix_only)
      EXPECT_TRUE(view.last_error->starts_with(c.error)) << c.what << ": " << *view.last_error;
    else
      EXPECT_EQ(*view.last_error, c.error) << c.what;
    // A failure touches neither the list in memory nor the file, and is not retried: the server
    // saw one listing request.
    EXPECT_EQ(view.references, std::vector<Reference>{described("kept")}) << c.what;
    EXPECT_EQ(cache_file(), before) << c.what;
    EXPECT_EQ(github.count(kListing), 1) << c.what;
  }
}

TEST_F(ReferenceCatalog, AListingWithoutAResponseSaysSo) {
  std::string closed_url;
  {
    // Lives just long enough to yield an address; once the block ends nothing listens there, so
    // the request fails without a reply.
    HttpServer closed([](const SeenRequest&) { return HttpReply{}; }, Connections::concurrent);
    closed_url = closed.url();
  }
  auto catalog = ReferencesCatalog::create(cache_, GitHubHosts{.api = closed_url, .raw = closed_url});
  finish(catalog->refresh());
  const auto view = catalog->snapshot();
  ASSERT_TRUE(view.last_error.has_value());
  EXPECT_TRUE(view.last_error->starts_with("Could not fetch references list: ")) << *view.last_error;
  EXPECT_GT(view.last_error->size(), std::strlen("Could not fetch references list: "));
  EXPECT_FALSE(view.is_fetching);
}

TEST_F(ReferenceCatalog, ARefreshThatStartsClearsTheLastError) {
  ReplyGate second_listing;
  std::atomic<int> listings{0};
  HttpServer github([&](const SeenRequest& r) {
    if (r.target() != kListing) return HttpReply{.status = 404, .reason = "Not Found"};
    // The first listing fails and leaves an error behind; the second waits at the gate, so the
    // view can be read in mid-request.
    if (++listings == 1) return HttpReply{.status = 500, .reason = "Internal Server Error"};
    second_listing.wait();
    return HttpReply{.body = listing({{"a", "dir"}})};
  }, Connections::concurrent);
  auto catalog = make(github);
  finish(catalog->refresh());
  EXPECT_EQ(catalog->snapshot().last_error, "Could not fetch references list: GitHub returned HTTP 500.");

  // Started without waiting, since refresh() cannot finish until the gate opens further down;
  // finish() at this point would have nothing to return for.
  auto second = asio::co_spawn(rt::executor(), catalog->refresh(), asio::use_future);
  ASSERT_TRUE(second_listing.wait_for_waiters(1));
  // The whole view is compared: the error is gone already and, with no cache file, the list is
  // empty.
  EXPECT_EQ(catalog->snapshot(), (ReferencesView{.is_fetching = true}));
  second_listing.open();
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(until(*catalog, none_loading), (ReferencesView{.references = {bare("a")}}));
}

TEST_F(ReferenceCatalog, AReadmeThatCannotBeHadLeavesItsEntryWithTheNameOnly) {
  // Newlines after the text fill the README to exactly kReadmeMax without adding to its
  // description.
  const std::string exactly_1mib = [] {
    std::string t = "# Big\n\nFits.\n";
    t.append(kReadmeMax - t.size(), '\n');
    return t;
  }();
  HttpServer github([&](const SeenRequest& r) {
    if (r.target() == kListing)
      return HttpReply{.body = listing({{"good", "dir"}, {"missing", "dir"}, {"huge", "dir"}, {"endless", "dir"},
                                           {"fits", "dir"}, {"broken", "dir"}})};
    if (r.target() == readme_path("good")) return HttpReply{.body = readme_of("good")};
    // One byte past the limit drops the whole README, not just its tail.
    if (r.target() == readme_path("huge")) return HttpReply{.body = exactly_1mib + "x"};
    // Without a length header the size cannot be refused up front; the limit has to cut in while
    // the body is read.
    if (r.target() == readme_path("endless"))
      return HttpReply{.body = "# Endless\n", .content_length = false, .endless = true};
    if (r.target() == readme_path("fits")) return HttpReply{.body = exactly_1mib};
    // The body would parse, so an entry with a title here would mean that the status was ignored.
    if (r.target() == readme_path("broken")) return HttpReply{.status = 500, .reason = "Oops", .body = readme_of("x")};
    return HttpReply{.status = 404, .reason = "Not Found", .body = "404: Not Found"};
  }, Connections::concurrent);
  auto catalog = make(github);
  finish(catalog->refresh());
  const auto view = until(*catalog, none_loading);
  // In catalogue order, not the reply's: "broken" was listed last and comes first.
  const std::vector<Reference> want = {
      bare("broken"), bare("endless"), Reference{.name = "fits", .title = "Big", .description = "Fits."},
      described("good"), bare("huge"), bare("missing")};
  EXPECT_EQ(view.references, want);
  // README failures stay with their entries; they neither set last_error nor hold back the cache
  // write checked next.
  EXPECT_EQ(view.last_error, std::nullopt);
  until_cache_is(cache_text(want));
}

TEST(ReadmeUrl, PutsTheFolderNameInAsOnePathSegment) {
  // "a/../b" keeps its dots, but with the slashes escaped it stays a single segment and cannot
  // climb a folder. The "%20" already in a name is plain text, so its percent sign is escaped in
  // turn, giving %2520. Escapes use upper-case hex, one for each byte.
  struct Case {
    const char* name;
    std::string url;
  } cases[] = {
      {"blinky", "https://raw.example/lunaric-linux/references/main/blinky/README.md"},
      {"A-b_c.d~e", "https://raw.example/lunaric-linux/references/main/A-b_c.d~e/README.md"},
      {"a#b", "https://raw.example/lunaric-linux/references/main/a%23b/README.md"},
      {"q?x=1&y", "https://raw.example/lunaric-linux/references/main/q%3Fx%3D1%26y/README.md"},
      {"a/../b", "https://raw.example/lunaric-linux/references/main/a%2F..%2Fb/README.md"},
      {"sp ace%20", "https://raw.example/lunaric-linux/references/main/sp%20ace%2520/README.md"},
      {"caf\xc3\xa9", "https://raw.example/lunaric-linux/references/main/caf%C3%A9/README.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(readme_url("https://raw.example", c.name), c.url) << c.name;
}

TEST_F(ReferenceCatalog, AFolderNameWithHashOrQuestionMarkReachesItsOwnReadme) {
  const std::vector<std::string> names = {"c#", "what?", "two words"};
  HttpServer github([&](const SeenRequest& r) {
    if (r.target() == kListing)
      return HttpReply{.body = listing({{"c#", "dir"}, {"what?", "dir"}, {"two words", "dir"}})};
    // With the '#' unescaped the path would end after "c", no branch here would match, and the
    // entry would stay bare.
    if (r.target() == readme_path("c%23")) return HttpReply{.body = readme_of("c#")};
    if (r.target() == readme_path("what%3F")) return HttpReply{.body = readme_of("what?")};
    if (r.target() == readme_path("two%20words")) return HttpReply{.body = readme_of("two words")};
    return HttpReply{.status = 404, .reason = "Not Found"};
  }, Connections::concurrent);
  auto catalog = make(github);
  finish(catalog->refresh());
  const auto view = until(*catalog, none_loading);
  EXPECT_EQ(view.references, (std::vector<Reference>{described("c#"), described("two words"), described("what?")}));
}

TEST_F(ReferenceCatalog, ARefreshAskedForDuringAListingDoesNothing) {
  ReplyGate listing_gate;
  HttpServer github([&](const SeenRequest& r) {
    if (r.target() == kListing) {
      listing_gate.wait();
      return HttpReply{.body = listing({{"a", "dir"}})};
    }
    return HttpReply{.body = readme_of("a")};
  }, Connections::concurrent);
  write_cache({described("old")});
  auto catalog = make(github);
  auto first = asio::co_spawn(rt::executor(), catalog->refresh(), asio::use_future);
  // Once the request is at the server, is_fetching is up for certain; calling refresh() again any
  // earlier could race with the first call.
  ASSERT_TRUE(listing_gate.wait_for_waiters(1));
  const auto during = catalog->snapshot();
  EXPECT_TRUE(during.is_fetching);
  EXPECT_EQ(during.references, std::vector<Reference>{described("old")});

  // Taken while the first listing is held, so the view already published counts as seen and a
  // change could come only from the second call.
  auto rx = catalog->subscribe();
  // Returns although the gate is shut; a second listing would be stuck there too.
  finish(catalog->refresh());
  // An empty result is the timeout: the quiet spell passed without a publication.
  EXPECT_EQ(finish(rt::with_timeout(test_support::kQuiet, rx.changed())), std::nullopt) << "published";
  EXPECT_EQ(catalog->snapshot(), during);

  listing_gate.open();
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(until(*catalog, none_loading).references, std::vector<Reference>{described("a")});
  EXPECT_EQ(github.count(kListing), 1);
}

// A second listing may start while the first one's READMEs are still out:
// a late README fills the entry of its name in the new list, and the cache
// is written once nothing is loading, with the new list.
TEST_F(ReferenceCatalog, ALateReadmeOfAnEarlierListingFillsTheNewList) {
  ReplyGate slow;
  std::atomic<int> listings{0};
  HttpServer github([&](const SeenRequest& r) {
    if (r.target() == kListing) {
      return ++listings == 1 ? HttpReply{.body = listing({{"a", "dir"}, {"b", "dir"}})}
                             : HttpReply{.body = listing({{"a", "dir"}, {"c", "dir"}})};
    }
    // Both requests for "a" stop here, one from each listing, while "b" and "c" are answered at
    // once.
    if (r.target() == readme_path("a")) slow.wait();
    for (const char* name : {"a", "b", "c"})
      if (r.target() == readme_path(name)) return HttpReply{.body = readme_of(name)};
    return HttpReply{.status = 404, .reason = "Not Found"};
  }, Connections::concurrent);
  write_cache({described("old")});
  const std::string before = cache_file();
  auto catalog = make(github);

  finish(catalog->refresh());
  ASSERT_TRUE(slow.wait_for_waiters(1));
  // Lets "b" land before the second listing replaces the list, which leaves the task for "a" as
  // the last one of the first listing.
  until(*catalog, [](const ReferencesView& v) { return v.references.size() == 2 && !v.references[1].loading_description; });
  finish(catalog->refresh());
  // The first listing's request for "a" is still held, and the second has now sent its own.
  ASSERT_TRUE(slow.wait_for_waiters(2));
  const auto second = until(*catalog, [](const ReferencesView& v) {
    return names_of(v) == std::vector<std::string>{"a", "c"} && !v.references[1].loading_description;
  });
  EXPECT_EQ(second.references, (std::vector<Reference>{Reference{.name = "a", .loading_description = true},
                                                       described("c")}));
  EXPECT_EQ(cache_file(), before) << "written while an entry was loading";

  // Both tasks for "a" are the last of their listings and fill the same entry, so each may write;
  // the text is the same either way.
  slow.open();
  const auto done = until(*catalog, none_loading);
  EXPECT_EQ(done.references, (std::vector<Reference>{described("a"), described("c")}));
  until_cache_is(cache_text({described("a"), described("c")}));
}

// The cache is written by the last README task of a listing only: one
// rename over the file per listing, whatever the number of READMEs.
TEST_F(ReferenceCatalog, WritesTheCacheOnceAListingsReadmesAreAllIn) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<Reference> want;
  for (int i = 0; i < 8; ++i) {
    const auto name = fmt::format("r{}", i);
    entries.emplace_back(name, "dir");
    want.push_back(described(name));
  }
  HttpServer github([&](const SeenRequest& r) {
    if (r.target() == kListing) return HttpReply{.body = listing(entries)};
    for (const auto& [name, type] : entries)
      if (r.target() == readme_path(name)) return HttpReply{.body = readme_of(name)};
    return HttpReply{.status = 404, .reason = "Not Found"};
  }, Connections::concurrent);
  // The watch needs an existing folder, so it is made here rather than left to the cache writer.
  fs::create_directories(cache_.parent_path());
  // Non-blocking, so that reading an empty queue returns at once and ends the count.
  rt::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch);
  // Reports names that arrive by rename; creating and writing the temporary file sends nothing.
  ASSERT_GE(::inotify_add_watch(watch.get(), cache_.parent_path().c_str(), IN_MOVED_TO), 0);
  auto renames = [&] {
    int n = 0;
    // The bytes are read through inotify_event pointers, so the buffer has to be aligned for that
    // type.
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t got = ::read(watch.get(), buf, sizeof buf);
      if (got <= 0) return n;
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len && std::string(e->name) == "references-cache.json") ++n;
        // Events vary in length: the name after the fixed part takes e->len bytes, padding
        // included.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  };

  auto catalog = make(github);
  for (int round = 1; round <= 2; ++round) {
    finish(catalog->refresh());
    until(*catalog, none_loading);
    int seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Waits for the first rename, then, below, for a quiet spell in which a second one would turn
    // up.
    while (seen == 0 && std::chrono::steady_clock::now() < deadline) {
      seen += renames();
      std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(test_support::kQuiet);
    seen += renames();
    EXPECT_EQ(seen, 1) << "round " << round;
    EXPECT_EQ(cache_file(), cache_text(want)) << "round " << round;
  }
}

// Each listing counts its own README tasks down: a task of a replaced
// listing that is not its listing's last writes nothing, even though no
// entry of the current list is loading.
TEST_F(ReferenceCatalog, OnlyTheLastReadmeOfAListingMayWriteTheCache) {
  ReplyGate gate_a;
  ReplyGate gate_b;
  std::atomic<int> listings{0};
  HttpServer github([&](const SeenRequest& r) {
    if (r.target() == kListing) {
      return ++listings == 1 ? HttpReply{.body = listing({{"a", "dir"}, {"b", "dir"}})}
                             : HttpReply{.body = listing({{"c", "dir"}})};
    }
    // Two gates, so the first listing's tasks can be let go one at a time, in a chosen order.
    if (r.target() == readme_path("a")) gate_a.wait();
    if (r.target() == readme_path("b")) gate_b.wait();
    for (const char* name : {"a", "b", "c"})
      if (r.target() == readme_path(name)) return HttpReply{.body = readme_of(name)};
    return HttpReply{.status = 404, .reason = "Not Found"};
  }, Connections::concurrent);
  fs::create_directories(cache_.parent_path());
  rt::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), cache_.parent_path().c_str(), IN_MOVED_TO), 0);
  // A running total over the whole test, so the checks below expect 1, 1 and then 2.
  int renames = 0;
  auto count_renames = [&] {
    alignas(inotify_event) char buf[4096];
    for (ssize_t got; (got = ::read(watch.get(), buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len && std::string(e->name) == "references-cache.json") ++renames;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return renames;
  };
  auto settle = [&] {
    // That no write happens can only be seen by giving one time to happen.
    std::this_thread::sleep_for(200ms);
    return count_renames();
  };

  auto catalog = make(github);
  finish(catalog->refresh());
  ASSERT_TRUE(gate_a.wait_for_waiters(1));
  ASSERT_TRUE(gate_b.wait_for_waiters(1));
  // Replaces the list with "c" while both tasks of the first listing are held; the count for "c"
  // starts at one, so its single task writes.
  finish(catalog->refresh());
  until(*catalog, none_loading);
  until_cache_is(cache_text({described("c")}));
  EXPECT_EQ(settle(), 1);

  // Takes the first count from 2 to 1. "a" has no entry any more, so nothing is published or
  // written.
  gate_a.open();  // not the last of the first listing
  EXPECT_EQ(settle(), 1);
  // Takes that count to 0. The list copied is the current one, so the file is replaced by the same
  // text.
  gate_b.open();  // the last: nothing is loading, so it writes
  // Waits up to 10 s, as the write may take longer than one settle(); the next settle() then shows
  // that no third one follows.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       count_renames() < 2 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(settle(), 2);
  EXPECT_EQ(cache_file(), cache_text({described("c")}));
  EXPECT_EQ(catalog->snapshot().references, std::vector<Reference>{described("c")});
}

TEST_F(ReferenceCatalog, PersistWritesOnlyAWholeNonEmptyList) {
  auto catalog = ReferencesCatalog::create(cache_);
  catalog->persist({});
  // The early return comes before the folder is created, so even that is missing.
  EXPECT_FALSE(fs::exists(cache_.parent_path())) << "an empty list is never written";
  catalog->persist({described("x"), bare("y")});
  EXPECT_EQ(cache_file(), cache_text({described("x"), bare("y")}));
  // Spells out the text that other tests take from cache_text: two-space indent, null for absent
  // texts, [] for empty lists and no final newline.
  EXPECT_EQ(cache_file(),
            "[\n  {\n    \"name\": \"x\",\n    \"title\": \"Title x\",\n    \"description\": \"About x.\",\n"
            "    \"bullets\": [\n      \"one\"\n    ],\n    \"language\": \"c\",\n    \"topics\": [\n      \"t-x\"\n"
            "    ],\n    \"loading_description\": false\n  },\n  {\n    \"name\": \"y\",\n    \"title\": null,\n"
            "    \"description\": null,\n    \"bullets\": [],\n    \"language\": null,\n    \"topics\": [],\n"
            "    \"loading_description\": false\n  }\n]");
  catalog->persist({});
  EXPECT_EQ(cache_file(), cache_text({described("x"), bare("y")}));
  EXPECT_EQ(std::distance(fs::directory_iterator(cache_.parent_path()), fs::directory_iterator()), 1);

  // A write that cannot finish leaves the old file as it was.
  fs::create_directories(dir_ / "state" / "references-cache.json.tmp");
  // A folder now sits at the temporary's name, so opening it for writing fails and the rename is
  // not reached.
  catalog->persist({bare("z")});
  EXPECT_EQ(cache_file(), cache_text({described("x"), bare("y")}));

}

TEST_F(ReferenceCatalog, LoadsTheCacheFileOrStartsEmpty) {
  // The file is taken whole or not at all: an entry without a name loses the good one before it as
  // well.
  struct Case {
    const char* what;
    std::optional<std::string> file;  // nothing: no file
    std::vector<Reference> want;
  } cases[] = {
      {"no file", std::nullopt, {}},
      {"a written cache", cache_text({described("a"), bare("b")}), {described("a"), bare("b")}},
      {"entries loading come back not loading",
       R"([{"name":"a","loading_description":true},{"name":"b","title":"T","loading_description":true}])",
       {bare("a"), Reference{.name = "b", .title = "T"}}},
      {"missing keys default, unknown keys are ignored", R"([{"name":"a","stars":5,"description":null}])",
       {bare("a")}},
      {"one entry without a name spoils the file", R"([{"name":"a"},{"title":"x"}])", {}},
      {"a wrong type spoils the file", R"([{"name":"a","bullets":"x"}])", {}},
      {"not an array", R"({"name":"a"})", {}},
      {"not JSON", "[{", {}},
      {"an empty file", "", {}},
  };
  for (const auto& c : cases) {
    // Clears the file of the case before, so "no file" would hold wherever it stood in the table.
    fs::remove(cache_);
    if (c.file) dir_.write("state/references-cache.json", *c.file);
    auto catalog = ReferencesCatalog::create(cache_);
    EXPECT_EQ(catalog->snapshot(), (ReferencesView{.references = c.want})) << c.what;
    EXPECT_EQ(catalog->subscribe().borrow(), catalog->snapshot()) << c.what;
  }
  // A directory in the file's place reads as no cache.
  fs::remove(cache_);
  fs::create_directories(cache_);
  EXPECT_EQ(ReferencesCatalog::create(cache_)->snapshot(), ReferencesView{});
}

// Each request of a refresh has 20 s: a listing that never answers fails the
// refresh then, not later.
TEST_F(ReferenceCatalog, AListingThatNeverAnswersFailsAfterTwentySeconds) {
  // The reply is due long after the limit, so if the refresh waited for it, the time check below
  // would fail.
  HttpServer github([](const SeenRequest&) { return HttpReply{.body = "[]", .delay = 90s}; }, Connections::concurrent);
  write_cache({described("kept")});
  auto catalog = make(github);
  const auto start = std::chrono::steady_clock::now();
  // finish() gets far more than 20 s, so the limit that ends the wait is the request's own.
  finish(catalog->refresh(), std::chrono::seconds(120));
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound leaves half a second of slack for timers; the upper one is well short of the
  // 90 s reply.
  EXPECT_GE(took, 19500ms);
  EXPECT_LE(took, 40s);
  const auto view = catalog->snapshot();
  ASSERT_TRUE(view.last_error.has_value());
  EXPECT_TRUE(view.last_error->starts_with("Could not fetch references list: ")) << *view.last_error;
  EXPECT_EQ(view.references, std::vector<Reference>{described("kept")});
}

TEST(ListingNames, KeepsFoldersNotStartingWithADotInLowerCaseOrder) {
  // "_x" comes first because '_' is below 'a' in bytes; with upper-case keys it would follow the
  // letters. "eZ" precedes the accented names, whose first byte is above every ASCII letter, and
  // between those two the next letter decides.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::string> want;
  } cases[] = {
      {"files, symlinks and dot-folders are left out",
       {{"Beta", "dir"}, {"alpha", "dir"}, {"README.md", "file"}, {".github", "dir"}, {"link", "symlink"},
        {"Alpha2", "dir"}, {"sub", "submodule"}, {"Dir", "DIR"}},
       {"alpha", "Alpha2", "Beta"}},
      {"equal keys keep the reply's order", {{"foo", "dir"}, {"Foo", "dir"}, {"FOO", "dir"}}, {"foo", "Foo", "FOO"}},
      {"the same, the other way", {{"FOO", "dir"}, {"foo", "dir"}}, {"FOO", "foo"}},
      {"a shorter key first; bytes compared", {{"ab", "dir"}, {"a", "dir"}, {"B", "dir"}, {"_x", "dir"}, {"Z", "dir"}},
       {"_x", "a", "ab", "B", "Z"}},
      {"an empty name stays", {{"b", "dir"}, {"", "dir"}}, {"", "b"}},
      {"full Unicode lower case", {{"\xc3\x89t\xc3\xa9", "dir"}, {"\xc3\xa9" "a", "dir"}, {"eZ", "dir"}},
       {"eZ", "\xc3\xa9" "a", "\xc3\x89t\xc3\xa9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(listing_names(listing(c.entries)), c.want) << c.what;

  // Besides wrong types and missing fields, a repeated key, text after the array and an empty body
  // are refused.
  const char* refused[] = {"{}", "[1]", "[{\"name\":\"a\"}]", "[{\"type\":\"dir\"}]", "[{\"name\":null,\"type\":\"dir\"}]",
                           "[{\"name\":\"a\",\"type\":\"dir\",\"name\":\"b\"}]", "[] x", ""};
  for (const char* body : refused) EXPECT_THROW(listing_names(body), json::Error) << body;
}

http::Response with_headers(int status, std::vector<std::pair<std::string, std::string>> headers) {
  http::Response r;
  r.status = status;
  r.headers = std::move(headers);
  return r;
}

TEST(HeaderI64, ReadsTheFirstValueAsASignedDecimal) {
  // Both ends of the range are tried: each extreme parses and one step beyond it does not. Of two
  // headers with the same name the first counts, so "5" then "0" gives 5. The lookup below asks
  // for "x-n" while nearly all rows store "X-N", so it has to ignore case.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::int64_t> want;
  } cases[] = {
      {{{"X-N", "0"}}, 0},
      {{{"x-n", "+0"}}, 0},
      {{{"X-N", " 0 "}}, 0},
      {{{"X-N", "\t42\t"}}, 42},
      {{{"X-N", "-17"}}, -17},
      {{{"X-N", "9223372036854775807"}}, INT64_MAX},
      {{{"X-N", "-9223372036854775808"}}, INT64_MIN},
      {{{"X-N", "9223372036854775808"}}, std::nullopt},
      {{{"X-N", "-9223372036854775809"}}, std::nullopt},
      {{{"X-N", "0x0"}}, std::nullopt},
      {{{"X-N", ""}}, std::nullopt},
      {{{"X-N", "-"}}, std::nullopt},
      {{{"X-N", "+"}}, std::nullopt},
      {{{"X-N", "1 2"}}, std::nullopt},
      {{{"X-N", "1.0"}}, std::nullopt},
      {{{"X-N", "+-1"}}, std::nullopt},
      {{{"X-N", "\xef\xbc\x91"}}, std::nullopt},
      {{{"X-N", "1\x7f"}}, std::nullopt},
      {{{"X-N", "5"}, {"X-N", "0"}}, 5},
      {{{"X-Other", "5"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = with_headers(200, c.headers);
    EXPECT_EQ(header_i64(r, "x-n"), c.want) << (c.headers.empty() ? "(none)" : c.headers[0].second);
  }
}

TEST(ListingErrorMessage, NamesTheRateLimitAndItsResetInLocalTime) {
  test_support::ScopedEnv env;
  const std::string shortly = "GitHub's anonymous API rate limit (60 requests/hour) was reached. Try again shortly.";
  auto resets = [](const char* at) {
    return fmt::format("GitHub's anonymous API rate limit (60 requests/hour) was reached. It resets around {}.", at);
  };
  // 1700000000 is 80000 s into its UTC day, 22:13:20; the zone 5:30 ahead adds 19800 s and passes
  // midnight, giving 3:43 AM. 1700006400 falls on midnight and 1699963200 on noon, the two hours
  // that print as 12. A POSIX TZ string counts hours west, hence the minus for a zone to the east.
  struct Case {
    const char* tz;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  } cases[] = {
      {"UTC0", 403, {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", "1700000000"}}, resets("10:13 PM")},
      {"<+0530>-5:30", 403, {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", "1700000000"}}, resets("3:43 AM")},
      {"UTC0", 429, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "1700006400"}}, resets("12:00 AM")},
      {"UTC0", 403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "1699963200"}}, resets("12:00 PM")},
      {"UTC0", 403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "1699963740"}}, resets("12:09 PM")},
      {"UTC0", 403, {{"x-ratelimit-remaining", "0"}}, shortly},
      {"UTC0", 403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "tomorrow"}}, shortly},
      {"UTC0", 403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "9223372036854775807"}}, shortly},
      {"UTC0", 429, {{"x-ratelimit-remaining", "+0"}}, shortly},
      {"UTC0", 403, {{"x-ratelimit-remaining", "5"}, {"x-ratelimit-reset", "1700000000"}},
       "Could not fetch references list: GitHub returned HTTP 403."},
      {"UTC0", 403, {{"x-ratelimit-remaining", "0x0"}}, "Could not fetch references list: GitHub returned HTTP 403."},
      {"UTC0", 403, {{"x-ratelimit-remaining", ""}}, "Could not fetch references list: GitHub returned HTTP 403."},
      {"UTC0", 429, {}, "Could not fetch references list: GitHub returned HTTP 429."},
      {"UTC0", 404, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "1700000000"}},
       "Could not fetch references list: GitHub returned HTTP 404."},
      {"UTC0", 301, {}, "Could not fetch references list: GitHub returned HTTP 301."},
  };
  for (const auto& c : cases) {
    // The zone changes between cases within one process, which works because the time is formatted
    // after a tzset().
    env.set("TZ", c.tz);
    EXPECT_EQ(listing_error_message(with_headers(c.status, c.headers)), c.want) << c.tz << " " << c.status;
  }
}

TEST(ReferenceJson, WritesEveryKeyInDeclarationOrder) {
  EXPECT_EQ(to_json(ReferencesView{}).dump(), R"({"references":[],"is_fetching":false,"last_error":null})");
  // The second entry has no texts and is still loading, so nulls and a raised flag go through the
  // round trip as well; it is create() that lowers the flag, not the reader.
  const ReferencesView view{.references = {described("a"), Reference{.name = "b", .loading_description = true}},
                            .is_fetching = true,
                            .last_error = "boom"};
  EXPECT_EQ(to_json(view).dump(),
            R"({"references":[{"name":"a","title":"Title a","description":"About a.","bullets":["one"],)"
            R"("language":"c","topics":["t-a"],"loading_description":false},)"
            R"({"name":"b","title":null,"description":null,"bullets":[],"language":null,"topics":[],)"
            R"("loading_description":true}],"is_fetching":true,"last_error":"boom"})");
  // What is written reads back as it was.
  for (const auto& r : view.references) EXPECT_EQ(reference_from_json(nlohmann::json::parse(to_json(r).dump())), r);
}

}  // namespace
}  // namespace core::references
