/*
 * Drives the updater from end to end against a local release host: read the manifest, download the
 * artifact, verify its signature, unpack it and swap it for an installed tree in a temporary
 * directory. A typical test publishes a manifest with a matching artifact, builds an Updater from
 * the fixture's options, hands the result of the check to the install step and compares a snapshot
 * of the tree with one taken earlier. Publishing has to come first, because the check reads the
 * manifest being served at that moment. Failures are recognised by their ErrorKind, by message
 * text, or by both. The last test needs no host and covers building an Updater from an
 * application's plugin settings.
 */
#include "vorel/plugins/updater/updater.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/foundation/base/base64.hpp"
#include "support/env.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "vorel/plugins/updater/test_support/release_fixture.hpp"

namespace vorel::updater {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_fixture;
using test_support::finish;
using test_support::HttpReply;
using test_support::TempDir;

constexpr const char* kProgram = "demo-app";
constexpr const char* kKey = "linux-x86_64";

// One machine with an installed copy of version 1.0.0 in <root>/apps/demo,
// a release host and a key pair.
class UpdaterTest : public ::testing::Test {
 protected:
  // TMPDIR is pointed into root_ before an updater exists, so a temporary file left there shows up
  // in expect_nothing_left_beside().
  UpdaterTest() {
    env_.set("TMPDIR", (root_ / "tmp").string());
    fs::create_directories(root_ / "tmp");
    lay_out_install(install_dir(), kProgram, VOREL_INSTALL_MARKER_FILE);
  }

  // The install sits alone in its parent directory, so whatever else appears in `apps` was put
  // there by an update.
  fs::path install_dir() const { return root_ / "apps" / "demo"; }
  // release() hands this path to the release tree; the program writes to it once started, and the
  // relaunch check reads it back.
  fs::path start_log() const { return root_ / "started.txt"; }

  UpdaterOptions options(std::string current = "1.0.0") const {
    UpdaterOptions o;
    o.endpoints = {host_.manifest_url()};
    o.pubkey = keys_.pubkey();
    o.current_version = std::move(current);
    o.target = kKey;
    o.install_dir = install_dir();
    o.executable = kProgram;
    o.relaunch_args = {"--flag", "two words"};
    // Keeps the stalled and silent downloads short: they are given up after about one second,
    // while the host would hold them for 20. The error text expected there quotes this value as `1
    // s`.
    o.low_speed_time = 1s;
    return o;
  }

  // Publishes `artifact` as version `version`, signed by `keys_`.
  void publish(const std::string& version, const std::string& artifact, bool legacy = false) {
    // Artifact and signature come from the same bytes. A test that wants a bad transfer calls
    // publish() first and then replaces just the artifact reply, which leaves the manifest with
    // the signature of the full artifact.
    host_.set_artifact(artifact);
    host_.set_manifest(host_.manifest(version, kKey, keys_.signature(artifact, legacy)));
  }
  std::string release(const std::string& version) const {
    return tar_gz(release_tree(kProgram, version, start_log()));
  }

  // Throws where an ASSERT would be expected, because gtest's fatal assertions cannot be used in a
  // function that returns a value. The exception ends the test as failed.
  Update check_offers(const Updater& u) {
    auto update = finish(u.check());
    if (!update) throw std::runtime_error("no update offered");
    return *update;
  }

  // Runs an install; the error it ends with, if any.
  std::optional<UpdaterError> install(const Updater& u, const Update& update,
                                      std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk = {},
                                      std::function<void()> on_end = {}) {
    // UpdaterError alone becomes a return value; other exceptions pass through and fail the test.
    // A test that expects a different exception type has to call download_and_install() itself.
    try {
      finish(u.download_and_install(update, std::move(on_chunk), std::move(on_end)));
      return std::nullopt;
    } catch (const UpdaterError& e) {
      return e;
    }
  }

  // Nothing but the install and its lock file beside it.
  void expect_nothing_left_beside() const {
    // The lock file is expected to stay after an attempt, whether it succeeded or failed. A
    // staging directory or a backup that was not removed would appear as an extra name and break
    // the comparison.
    EXPECT_EQ(names_in(install_dir().parent_path()), (std::vector<std::string>{".demo.update-lock", "demo"}));
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
  }

  // Members are destroyed in reverse order, so the temporary tree goes last, after the host and
  // the keys.
  TempDir root_;
  test_support::ScopedEnv env_;
  Keys keys_;
  // A second key pair whose public key options() does not configure, for signatures that have to
  // be refused.
  Keys other_keys_;
  ReleaseHost host_;
};

TEST_F(UpdaterTest, InstallsTheSignedReleaseAndStartsTheInstalledProgram) {
  const std::string artifact = release("1.1.0");
  publish("1.1.0", artifact);
  auto updater = Updater::make(options());
  Update update = check_offers(updater);
  EXPECT_EQ(update.version, "1.1.0");
  EXPECT_EQ(update.url, host_.artifact_url());
  EXPECT_EQ(update.notes, "what changed");

  std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
  int ends = 0;
  // Remembers how many chunks had been reported when the end callback ran. If it equals the final
  // count, no chunk came after the end.
  std::size_t chunks_at_end = 0;
  auto failed = install(
      updater, update, [&](std::size_t n, std::optional<std::uint64_t> total) { chunks.emplace_back(n, total); },
      [&] {
        ++ends;
        chunks_at_end = chunks.size();
      });
  ASSERT_FALSE(failed) << failed->what();

  // The first callback argument is the size of that chunk, not a running total, so the sizes must
  // add up to the artifact. The second is the full size, the same in each call.
  std::uint64_t sum = 0;
  for (auto& [n, total] : chunks) {
    sum += n;
    EXPECT_EQ(total, artifact.size());
  }
  EXPECT_EQ(sum, artifact.size());
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(chunks_at_end, chunks.size());

  // The new tree in place of the old, the marker kept, nothing left beside.
  auto now = snapshot(install_dir());
  // A snapshot entry holds the type, then for a file its mode and content, or for a link its
  // target. The 644 and 755 below therefore also check that permission bits survive unpacking.
  EXPECT_EQ(now["share/notes.txt"], "f 644 notes of 1.1.0\n");
  EXPECT_EQ(now["notes.txt"], "l share/notes.txt");
  EXPECT_EQ(now["binaries/helper"], "f 755 #!/bin/sh\necho 1.1.0\n");
  EXPECT_TRUE(now.count(".vorel-install"));
  expect_nothing_left_beside();

  // Relaunch starts the program now installed, with the same arguments, as
  // nobody's child here.
  updater.relaunch();
  // The relaunched program runs on its own schedule, so its log is polled for up to 1000 times 10
  // ms, about ten seconds, before the test gives up.
  for (int i = 0; i < 1000 && !fs::exists(start_log()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(start_log()));
  const std::string log = TempDir::read(start_log());
  EXPECT_NE(log.find("version 1.1.0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("program " + (install_dir() / kProgram).string() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("args --flag two words\n"), std::string::npos) << log;
  // The program logs its parent's process id. A line with this process's id would mean that it was
  // started as a direct child.
  EXPECT_EQ(log.find(fmt::format("parent {}\n", ::getpid())), std::string::npos) << log;
}

TEST_F(UpdaterTest, ALegacySignatureIsAccepted) {
  // Artifact, key and version are those of an ordinary release; the flag passed on to
  // keys_.signature() is the one difference.
  publish("1.1.0", release("1.1.0"), /*legacy=*/true);
  auto updater = Updater::make(options());
  auto failed = install(updater, check_offers(updater));
  ASSERT_FALSE(failed) << failed->what();
  EXPECT_EQ(snapshot(install_dir())["share/notes.txt"], "f 644 notes of 1.1.0\n");
}

// Swaps the key id inside a signature file's signature line.
std::string with_key_id(const std::string& minisig, const std::string& other_minisig) {
  // Returns line n counted from zero: for n = 1 the loop steps past the first newline and the text
  // up to the next one is cut out. The text must have that line, since a failed find gives npos,
  // and npos + 1 wraps to 0, the start of the text.
  auto line = [](const std::string& text, int n) {
    std::size_t pos = 0;
    for (int i = 0; i < n; ++i) pos = text.find('\n', pos) + 1;
    return text.substr(pos, text.find('\n', pos) - pos);
  };
  // Both results are dereferenced unchecked, so the arguments must be well-formed signature files
  // such as Keys produces.
  auto sig = *core::decode_base64(line(minisig, 1));
  auto other = *core::decode_base64(line(other_minisig, 1));
  // In the decoded minisign line, two bytes of algorithm tag come first, then eight bytes of key
  // id, then the signature. Replacing bytes 2 to 9 changes which key the line claims and leaves
  // the signature itself as it was.
  sig.replace(2, 8, other.substr(2, 8));
  std::string out = minisig;
  out.replace(out.find(line(minisig, 1)), line(minisig, 1).size(), core::encode_base64(sig));
  return out;
}

TEST_F(UpdaterTest, EveryBadSignatureIsRefusedAndTheInstallStaysByteForByte) {
  const std::string artifact = release("1.1.0");
  const Keys& other = other_keys_;
  const std::string good = keys_.signature_file(artifact);
  std::string tampered_comment = good;
  // Both texts are 11 characters long, so the comment keeps its length and differs in content
  // alone.
  tampered_comment.replace(tampered_comment.find("file:update"), 11, "file:evil!!");
  std::string tampered_artifact = artifact;
  // Flipping one bit in the middle keeps the size unchanged, so a length comparison cannot notice
  // it and the signature check has to.
  tampered_artifact[tampered_artifact.size() / 2] ^= 0x01;

  // The two key id swaps go in opposite directions. Our id on the other key's signature passes the
  // id comparison and fails when the signature is verified against the file. The other id on our
  // own correct signature is refused by the id, hence the different expected texts.
  struct Case {
    const char* name;
    std::string served;     // the artifact bytes served
    std::string signature;  // the manifest's signature field
    const char* text;       // in the error
  } cases[] = {
      {"another key", artifact, core::encode_base64(other.signature_file(artifact)), "signed with key"},
      {"another key under our key id", artifact,
       core::encode_base64(with_key_id(other.signature_file(artifact), good)), "does not match the file"},
      {"our key id on a wrong key's signature", artifact, core::encode_base64(with_key_id(good, other.signature_file(artifact))),
       "signed with key"},
      {"a tampered file", tampered_artifact, core::encode_base64(good), "does not match the file"},
      {"a tampered trusted comment", artifact, core::encode_base64(tampered_comment), "trusted comment"},
      {"a legacy signature of a tampered file", tampered_artifact,
       core::encode_base64(keys_.signature_file(artifact, true)), "does not match the file"},
      {"garbage", artifact, "not base64 at all!", "not base64"},
      {"base64 of garbage", artifact, core::encode_base64("untrusted comment: x\nhello\n"), "not a minisign signature"},
      {"no signature", artifact, "", "not a minisign signature"},
  };
  const auto before = snapshot(install_dir());
  auto updater = Updater::make(options());
  for (const auto& c : cases) {
    host_.set_artifact(c.served);
    // Set directly and not through publish(), which would sign the served bytes correctly. The
    // check still offers these updates, even with an empty signature; the refusal comes from the
    // install step.
    host_.set_manifest(host_.manifest("1.1.0", kKey, c.signature));
    auto failed = install(updater, check_offers(updater));
    ASSERT_TRUE(failed) << c.name;
    EXPECT_EQ(failed->kind(), ErrorKind::Signature) << c.name;
    EXPECT_NE(std::string(failed->what()).find(c.text), std::string::npos) << c.name << ": " << failed->what();
    EXPECT_EQ(snapshot(install_dir()), before) << c.name;
    expect_nothing_left_beside();
  }
}

TEST_F(UpdaterTest, TheManifestOffersOnlyANewerVersionForThisPlatform) {
  // The cases follow semantic version precedence. Build metadata does not count, so 1.0.0+build.5
  // is no newer than 1.0.0. A release outranks its own candidates. Numeric parts compare as
  // numbers, so rc.10 is newer than rc.9 although it sorts lower as text. A leading `v` is
  // accepted, and the offered version keeps it.
  struct Case {
    const char* current;
    const char* offered;
    const char* key;  // the manifest's only platform key
    bool offers;
  } cases[] = {
      {"1.0.0", "1.0.0", kKey, false},
      {"1.0.0", "0.9.9", kKey, false},
      {"1.0.0", "1.0.0+build.5", kKey, false},
      {"1.0.0-rc.7", "1.0.0", kKey, true},
      {"1.0.0", "1.0.0-rc.7", kKey, false},
      {"1.0.0-rc.9", "1.0.0-rc.10", kKey, true},
      {"1.0.0-rc.10", "1.0.0-rc.9", kKey, false},
      {"1.0.0-rc.7", "v1.0.1", kKey, true},
      {"1.0.0", "1.0.1", "linux-x86_64-tar.gz", true},
      {"1.0.0", "1.0.0", "windows-x86_64", false},  // not newer: the platforms are not looked at
  };
  for (const auto& c : cases) {
    // No artifact is set: check() decides from the manifest alone.
    host_.set_manifest(host_.manifest(c.offered, c.key, "c2ln"));
    auto update = finish(Updater::make(options(c.current)).check());
    EXPECT_EQ(update.has_value(), c.offers) << c.current << " offered " << c.offered;
    if (update && c.offers) {
      EXPECT_EQ(update->version, c.offered);
      // The target reported is the manifest key that matched, so the entry `linux-x86_64-tar.gz`
      // comes back under that name although the options ask for `linux-x86_64`.
      EXPECT_EQ(update->target, c.key);
    }
  }
}

TEST_F(UpdaterTest, ACheckFailsWithAKindThatTellsAMissingPlatformApart) {
  // Exactly 1048576 spaces, which is the limit itself; the JSON around them takes the body over
  // it.
  const std::string big(std::size_t{1} << 20, ' ');
  // A missing platform is an error here because 2.0.0 is newer than the installed 1.0.0; with an
  // equal version the check simply offers nothing. The oversized manifest is served with and
  // without an announced length, so the limit has to hold for the bytes received and not just for
  // the header.
  struct Case {
    const char* name;
    HttpReply reply;
    ErrorKind kind;
    const char* text;
  } cases[] = {
      {"no entry for this platform", {.body = host_.manifest("2.0.0", "darwin-aarch64", "c2ln")},
       ErrorKind::TargetNotFound, "has no entry for `linux-x86_64` (nor `linux-x86_64-tar.gz`)"},
      {"not JSON", {.body = "<html>"}, ErrorKind::Manifest, "is not valid JSON"},
      {"no version", {.body = R"({"platforms": {}})"}, ErrorKind::Manifest, "has no version"},
      {"a version that is not one", {.body = R"({"version": "2.0", "platforms": {}})"}, ErrorKind::Manifest,
       "not a semantic version: `2.0`"},
      {"an entry without a url", {.body = R"({"version": "2.0.0", "platforms": {"linux-x86_64": {"signature": "x"}}})"},
       ErrorKind::Manifest, "without a url or a signature"},
      {"larger than 1 MiB", {.body = R"({"version": "2.0.0", "notes": ")" + big + R"("})"}, ErrorKind::Manifest,
       "is larger than 1048576 bytes"},
      {"larger than 1 MiB, no length announced",
       {.body = R"({"version": "2.0.0", "notes": ")" + big + R"("})", .content_length = false}, ErrorKind::Manifest,
       "is larger than 1048576 bytes"},
      {"an error status", {.status = 500, .reason = "Internal Server Error"}, ErrorKind::Network,
       "answered 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    host_.set_manifest_reply(c.reply);
    try {
      finish(Updater::make(options()).check());
      // Recorded without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const UpdaterError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST_F(UpdaterTest, AFailedDownloadLeavesTheInstallByteForByte) {
  const std::string artifact = release("1.1.0");
  const auto before = snapshot(install_dir());
  // `cut short` announces the full size and sends half of it. `stalled` sends 100 bytes and then
  // keeps the connection open, which is below 1024 bytes/s over one second. `silent` sends nothing
  // for 20 seconds, showing that the same limit covers the wait for the reply.
  struct Case {
    const char* name;
    HttpReply reply;
    const char* text;
  } cases[] = {
      {"forbidden", {.status = 403, .reason = "Forbidden", .body = "no"}, "answered 403 Forbidden for the download"},
      {"cut short", {.body = artifact.substr(0, artifact.size() / 2), .declared_length = artifact.size()},
       "the download ended early"},
      {"stalled",
       {.body = artifact.substr(0, 100), .declared_length = artifact.size(), .hold_open = std::chrono::milliseconds(20000)},
       "the download stalled: less than 1024 bytes/s for 1 s"},
      {"silent", {.delay = std::chrono::milliseconds(20000)}, "the download stalled: less than 1024 bytes/s for 1 s"},
  };
  auto updater = Updater::make(options());
  for (const auto& c : cases) {
    publish("1.1.0", artifact);
    // Replaces what publish() set while the manifest stays valid, so the transfer is the one thing
    // that can fail. The handler owns a copy of the reply because it outlives the loop.
    host_.set_artifact([reply = c.reply] { return reply; });
    const auto started = std::chrono::steady_clock::now();
    auto failed = install(updater, check_offers(updater));
    ASSERT_TRUE(failed) << c.name;
    EXPECT_EQ(failed->kind(), ErrorKind::Network) << c.name;
    EXPECT_NE(std::string(failed->what()).find(c.text), std::string::npos) << c.name << ": " << failed->what();
    // The limit lies below the 20 seconds the host holds on, so passing shows that the updater
    // gave up by itself and did not wait for the host.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << c.name;
    EXPECT_EQ(snapshot(install_dir()), before) << c.name;
    expect_nothing_left_beside();
  }
}

TEST_F(UpdaterTest, ADownloadWithoutALengthReportsNone) {
  const std::string artifact = release("1.1.0");
  publish("1.1.0", artifact);
  // Sends the whole body without announcing its length, so the total is unknown while the transfer
  // can still complete.
  host_.set_artifact([artifact] { return HttpReply{.body = artifact, .content_length = false}; });
  auto updater = Updater::make(options());
  std::vector<std::optional<std::uint64_t>> totals;
  std::uint64_t sum = 0;
  auto failed = install(updater, check_offers(updater), [&](std::size_t n, std::optional<std::uint64_t> total) {
    sum += n;
    totals.push_back(total);
  });
  ASSERT_FALSE(failed) << failed->what();
  // Without this, the loop below would pass on an empty list.
  ASSERT_FALSE(totals.empty());
  for (auto& t : totals) EXPECT_EQ(t, std::nullopt);
  EXPECT_EQ(sum, artifact.size());
}

TEST_F(UpdaterTest, TheDownloadIsStagedPrivatelyBesideTheInstall) {
  publish("1.1.0", release("1.1.0"));
  auto updater = Updater::make(options());
  std::vector<std::string> seen;
  bool private_dir = false, holds_download = false;
  auto failed = install(updater, check_offers(updater), [&](std::size_t, std::optional<std::uint64_t>) {
    // Looks once, at the first chunk, while the download is still in progress; later chunks return
    // here.
    if (!seen.empty()) return;
    seen = names_in(install_dir().parent_path());
    for (const auto& name : seen) {
      // The lock file shares the prefix of the staging directory, so it is skipped by name.
      if (!name.starts_with(".demo.update-") || name == ".demo.update-lock") continue;
      // lstat does not follow links, so a symbolic link to a directory would not count as one.
      // Masking with 07777 includes the setuid, setgid and sticky bits, so the mode must be
      // exactly 0700.
      struct stat st {};
      ::lstat((install_dir().parent_path() / name).c_str(), &st);
      private_dir = S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700 && st.st_uid == ::geteuid();
      holds_download = fs::is_regular_file(install_dir().parent_path() / name / "download");
    }
  });
  ASSERT_FALSE(failed) << failed->what();
  // The install, the lock file and one staging directory.
  EXPECT_EQ(seen.size(), 3u) << fmt::format("{}", fmt::join(seen, " "));
  EXPECT_TRUE(private_dir);
  EXPECT_TRUE(holds_download);
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

TEST_F(UpdaterTest, TheBytesVerifiedAreTheBytesInstalled) {
  // Whatever happens to the stored download between its end and its check,
  // what is installed is signed, or nothing is.
  const std::string evil = tar_gz(release_tree(kProgram, "6.6.6", start_log()));
  publish("1.1.0", release("1.1.0"));
  const auto before = snapshot(install_dir());
  auto updater = Updater::make(options());
  // The end callback runs after the last chunk and before verification, which makes it the moment
  // to swap the stored file. The replacement is a complete release archive, so the signature is
  // what has to stop it.
  auto failed = install(updater, check_offers(updater), {}, [&] {
    // The staging directory is found by the `download` file it holds, since its full name is not
    // known here.
    for (const auto& e : fs::directory_iterator(install_dir().parent_path()))
      if (fs::exists(e.path() / "download")) std::ofstream(e.path() / "download", std::ios::binary | std::ios::trunc) << evil;
  });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind(), ErrorKind::Signature) << failed->what();
  EXPECT_EQ(snapshot(install_dir()), before);
}

TEST_F(UpdaterTest, AFailureAtAnyStepPutsTheOldInstallBack) {
  publish("1.1.0", release("1.1.0"));
  const auto before = snapshot(install_dir());
  for (const char* at : {"downloaded", "verified", "unpacked", "backed-up"}) {
    auto o = options();
    // The hook is called with the name of the step reached, and throwing from it stands for a
    // failure at that point. If a step is renamed, its hook no longer throws, the install succeeds
    // and the ADD_FAILURE below reports it.
    o.step_hook = [at](std::string_view step) {
      if (step == at) throw std::runtime_error(fmt::format("failure injected at {}", step));
    };
    auto updater = Updater::make(std::move(o));
    try {
      // Called directly, because install() would let the hook's runtime_error through.
      finish(updater.download_and_install(check_offers(updater), {}, {}));
      ADD_FAILURE() << at << ": installed";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("failure injected"), std::string::npos) << at << ": " << e.what();
    }
    EXPECT_EQ(snapshot(install_dir()), before) << at;
    expect_nothing_left_beside();
  }
}

TEST_F(UpdaterTest, AnUnsafeArchiveIsRefusedAndTheInstallStaysByteForByte) {
  auto tree = release_tree(kProgram, "1.1.0", start_log());
  // Each case adds one entry to an otherwise valid release, and publish() signs the result, so the
  // refusal comes from unpacking and has kind Install. The link `share/out` starts in `share`: its
  // first `..` reaches the root of the tree and the second leaves it. The hard link names a file
  // inside the tree and is refused for its type.
  struct Case {
    const char* name;
    Entry extra;
    const char* text;
  } cases[] = {
      {"a path that climbs out", {.path = "../escaped", .content = "x"}, "climbs out"},
      {"an absolute path", {.path = "/tmp/escaped", .content = "x"}, "absolute path"},
      {"a link outside", {.path = "share/out", .type = 'l', .content = "../../outside"}, "points outside"},
      {"a hard link", {.path = "hard", .type = 'h', .content = "share/notes.txt"}, "not a file, a directory"},
  };
  const auto before = snapshot(install_dir());
  auto updater = Updater::make(options());
  for (const auto& c : cases) {
    auto entries = tree;
    entries.push_back(c.extra);
    publish("1.1.0", tar_gz(entries));
    auto failed = install(updater, check_offers(updater));
    ASSERT_TRUE(failed) << c.name;
    EXPECT_EQ(failed->kind(), ErrorKind::Install) << c.name;
    EXPECT_NE(std::string(failed->what()).find(c.text), std::string::npos) << c.name << ": " << failed->what();
    EXPECT_EQ(snapshot(install_dir()), before) << c.name;
    expect_nothing_left_beside();
  }
  // Seen from the install directory, `../escaped` would land here.
  EXPECT_FALSE(fs::exists(root_ / "apps" / "escaped"));
  // A release without the program would leave nothing to start.
  publish("1.1.0", tar_gz({{.path = "share/notes.txt", .content = "x"}}));
  auto failed = install(updater, check_offers(updater));
  ASSERT_TRUE(failed);
  EXPECT_NE(std::string(failed->what()).find("holds no program `demo-app`"), std::string::npos) << failed->what();
  EXPECT_EQ(snapshot(install_dir()), before);
}

TEST_F(UpdaterTest, OneInstallAtATime) {
  ReleaseHost host;
  test_support::ReplyGate gate;
  const std::string artifact = release("1.1.0");
  // The handler blocks until the gate opens, which holds the first install in the middle of its
  // download for as long as the test needs.
  host.set_artifact([&] {
    gate.wait();
    return HttpReply{.body = artifact};
  });
  host.set_manifest(host.manifest("1.1.0", kKey, keys_.signature(artifact)));
  auto o = options();
  o.endpoints = {host.manifest_url()};
  auto first = Updater::make(o);
  // A separate Updater on the same install directory, so the exclusion must work between objects
  // and not just within one.
  auto second = Updater::make(o);
  Update update = check_offers(first);

  // Runs on the runtime's executor while this thread goes on; the future later delivers the result
  // or the exception.
  auto running = asio::co_spawn(core::rt::executor(), first.download_and_install(update, {}, {}), asio::use_future);
  // Waits until the first install has reached its download. Without this the second could get in
  // first and the outcome would depend on timing.
  ASSERT_TRUE(gate.wait_for_waiters(1));
  auto failed = install(second, update);
  // Opened before the assertions, so that a failing one does not return with the first install
  // still blocked.
  gate.open();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind(), ErrorKind::Busy);
  EXPECT_EQ(std::string(failed->what()), "another update is being installed into " + install_dir().string());
  // The refused install did not request the artifact.
  EXPECT_EQ(host.artifact_requests(), 1);
  // A bounded wait turns a hang into a test failure; get() then rethrows an error from the first
  // install.
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  running.get();
  EXPECT_EQ(snapshot(install_dir())["share/notes.txt"], "f 644 notes of 1.1.0\n");
  // The lock goes with the install: the next one runs.
  EXPECT_FALSE(install(second, update));
}

TEST_F(UpdaterTest, AnInstallThatCannotBeReplacedFailsBeforeDownloading) {
  publish("1.1.0", release("1.1.0"));
  // A build tree: the program's directory without the marker.
  fs::remove(install_dir() / ".vorel-install");
  // Taken after the marker is removed, so the comparison below expects the tree without it.
  const auto before = snapshot(install_dir());
  auto updater = Updater::make(options());
  auto failed = install(updater, check_offers(updater));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind(), ErrorKind::NotReplaceable);
  EXPECT_EQ(std::string(failed->what()), install_dir().string() +
                                             " is not a self-updating install (no .vorel-install); a build tree or a "
                                             "package manager's install is never replaced");
  // The manifest was fetched but the artifact was not, so the refusal came before the download.
  EXPECT_EQ(host_.artifact_requests(), 0);
  EXPECT_EQ(snapshot(install_dir()), before);
}

// The install's directory refuses new entries for as long as it lives: its
// write permission taken away, or, for root whom permissions do not stop,
// the immutable attribute set.
class ReadOnlyDir {
 public:
  // Whether the process is root is decided once and stored, so the destructor undoes the same kind
  // of lock that the constructor applied.
  explicit ReadOnlyDir(fs::path dir) : dir_(std::move(dir)), root_(::geteuid() == 0) {
    if (root_)
      run("chattr +i " + sh_quote(dir_));
    else
      fs::permissions(dir_, fs::perms(0555));
  }
  // Destructors are noexcept, and an escaping exception would end the whole test program, so a
  // failure to restore access is reported to gtest instead. Access has to come back, or the
  // temporary directory could not be cleared.
  ~ReadOnlyDir() {
    try {
      if (root_)
        run("chattr -i " + sh_quote(dir_));
      else
        fs::permissions(dir_, fs::perms(0755));
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }

 private:
  fs::path dir_;
  bool root_;
};

TEST_F(UpdaterTest, AnInstallWhoseDirectoryIsNotWritableFailsBeforeDownloading) {
  publish("1.1.0", release("1.1.0"));
  const auto before = snapshot(install_dir());
  auto updater = Updater::make(options());
  Update update = check_offers(updater);
  std::optional<UpdaterError> failed;
  {
    // The parent is locked, not the install itself, because replacing the tree means changing
    // entries in the parent. The inner block restores access before the checks run, which is why
    // `failed` is declared outside it.
    ReadOnlyDir read_only(install_dir().parent_path());
    failed = install(updater, update);
  }
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind(), ErrorKind::NotReplaceable);
  EXPECT_NE(std::string(failed->what()).find(install_dir().string() + " cannot be replaced: its directory " +
                                             install_dir().parent_path().string() + " is not writable: "),
            std::string::npos)
      << failed->what();
  EXPECT_EQ(host_.artifact_requests(), 0);
  EXPECT_EQ(snapshot(install_dir()), before);
}

TEST_F(UpdaterTest, OnlyHttpsLeavesThisMachine) {
  auto o = options();
  o.endpoints = {"http://example.com/latest.json"};
  try {
    finish(Updater::make(o).check());
    ADD_FAILURE() << "fetched over http";
  } catch (const UpdaterError& e) {
    EXPECT_EQ(std::string(e.what()), "the update address http://example.com/latest.json is not https");
  }
  // A later endpoint is tried when one fails.
  publish("1.1.0", release("1.1.0"));
  // The offer must come from the second endpoint: the first names port 9 on this machine, where
  // nothing is expected to answer.
  o.endpoints = {"http://127.0.0.1:9/latest.json", host_.manifest_url()};
  EXPECT_TRUE(finish(Updater::make(o).check()));
}

// ---- from the application ------------------------------------------------------

TEST(UpdaterFromApp, IsSetUpFromThePluginSettingsOrSaysWhyNot) {
  Keys keys;
  // Each failing entry breaks one requirement: settings present, plugin active, at least one
  // endpoint, a key that is base64, and a key file with a key line. The last entry meets them all
  // and must give an updater.
  struct Case {
    const char* name;
    nlohmann::ordered_json plugins;
    const char* text;  // nullptr: an updater
  } cases[] = {
      {"no settings", nlohmann::ordered_json::object(), "the updater plugin is not configured"},
      {"inactive", {{"updater", {{"active", false}, {"endpoints", {"https://h/l.json"}}, {"pubkey", keys.pubkey()}}}},
       "the updater plugin is not active"},
      {"no endpoint", {{"updater", {{"active", true}, {"endpoints", nlohmann::ordered_json::array()}, {"pubkey", keys.pubkey()}}}},
       "the updater plugin has no endpoint"},
      {"a key that is not base64", {{"updater", {{"active", true}, {"endpoints", {"https://h/l.json"}}, {"pubkey", "%%"}}}},
       "the updater's public key cannot be read: the public key is not base64"},
      {"a key file without a key",
       {{"updater", {{"active", true}, {"endpoints", {"https://h/l.json"}}, {"pubkey", core::encode_base64("untrusted comment: x\n")}}}},
       "the updater's public key cannot be read: not a minisign public key: no key line"},
      {"configured", {{"updater", {{"active", true}, {"endpoints", {"https://h/l.json"}}, {"pubkey", keys.pubkey()}}}},
       nullptr},
  };
  for (auto& c : cases) {
    Context ctx;
    ctx.identity.version = "1.0.0-rc.7";
    ctx.identity.identifier = "com.example.vorel.UpdaterTest";
    ctx.plugins = c.plugins;
    // The first argument is the program path and is left out of relaunch_args, so just `--x` is
    // expected there.
    App app = Builder().args({"/opt/demo/demo-app", "--x"}).build(std::move(ctx));
    try {
      auto u = Updater::from_app(app);
      // Reaching this line is right for the configured case alone; for the others it reports the
      // missing error.
      EXPECT_TRUE(c.text == nullptr) << c.name;
      EXPECT_EQ(u.options().endpoints, std::vector<std::string>{"https://h/l.json"});
      EXPECT_EQ(u.options().current_version, "1.0.0-rc.7");
      EXPECT_EQ(u.options().relaunch_args, std::vector<std::string>{"--x"});
      // The install location comes from the running executable, not from the `/opt/demo/demo-app`
      // passed as the first argument.
      EXPECT_EQ(u.options().install_dir / u.options().executable, fs::read_symlink("/proc/self/exe"));
      EXPECT_EQ(u.options().target, current_target());
    } catch (const UpdaterError& e) {
      // Stops before the text comparison below, which must not be given a null pointer.
      ASSERT_NE(c.text, nullptr) << c.name << ": " << e.what();
      EXPECT_EQ(e.kind(), ErrorKind::Unavailable);
      EXPECT_EQ(std::string(e.what()), c.text) << c.name;
    }
  }
}

}  // namespace
}  // namespace vorel::updater
