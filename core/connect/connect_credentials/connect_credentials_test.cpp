/*
 * Runs the profile readers, the list and the switch against real files in a temporary directory,
 * and checks the path and avatar helpers on their own. Most tests are tables: a row sets up a
 * file, makes one call and compares the whole result or error text. The fixture turns returned
 * values and thrown errors alike into strings, so one comparison covers both. The switch tests
 * also look for leftover files and use the hooks to act between the steps of a switch, in the
 * place of another program. Where a test changes the umask, a signal action, the file size limit
 * or the locale, it puts the old value back before its final checks.
 */
#include "core/connect/connect_credentials/connect_credentials.hpp"

#include <gtest/gtest.h>

#include <glib.h>

#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace core::connect_credentials {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::TempDir;

// A credentials directory of its own, with the file written on demand.
class Credentials : public ::testing::Test {
 protected:
  // The relative name must stay the same as in path_, since tests write through this and read
  // through path_. The oversized-file row calls it right after the directory was removed, so it
  // relies on the parent being created here.
  fs::path write(const std::string& text) { return dir_.write("lunaric-connect/credentials.json", text); }
  std::string content() const { return TempDir::read(path_); }
  // Every entry of the credentials directory but the file itself.
  std::vector<std::string> strays() const {
    // An empty result after a switch means that its temporary file was renamed or removed. The
    // directory itself must exist, or the iterator throws.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_.parent_path()))
      if (e.path() != path_) out.push_back(e.path().filename().string());
    return out;
  }
  // Folds the three outcomes of load_profile into one string: the profile's JSON, "null" for
  // nullopt, or the message behind "error: ". Another exception type is not caught and fails the
  // test.
  std::string profile_text() {
    try {
      auto p = load_profile(path_);
      return p ? ordered_json(*p).dump() : "null";
    } catch (const CredentialsError& e) {
      return std::string("error: ") + e.what();
    }
  }
  // Success gives the word "switched", so a row that expects an error fails with a readable
  // difference when none is thrown. Unlike in profile_text, the message has no prefix.
  std::string switch_error(const std::string& name, const SwitchHooks& hooks = {}) {
    try {
      switch_profile(path_, name, hooks);
      return "switched";
    } catch (const CredentialsError& e) {
      return e.what();
    }
  }

  // Must stay declared before path_, whose initializer uses it; members are initialized in order
  // of declaration.
  TempDir dir_;
  fs::path path_ = dir_ / "lunaric-connect/credentials.json";
};

// A file with one profile "p" as default and `profile` as its body.
std::string one_profile(const std::string& profile) {
  // The body is pasted in unchecked, so it can be any JSON value: one_profile("5") gives
  // {"default_profile":"p","profiles":{"p":5}}.
  return R"({"default_profile":"p","profiles":{"p":)" + profile + "}}";
}

// Comparing the dumped text checks the key order and the left-out organization_id along with the
// values.
TEST_F(Credentials, TheActiveProfileAsThePagesGetIt) {
  // In the array row values go by position: default_profile then profiles, api_url then user then
  // organization_id, and email before name. So ["e@x","n"] has to give user_name "n" and
  // user_email "e@x".
  struct Case {
    const char* what;
    std::string text;
    std::string json;
  } cases[] = {
      {"every field, keys in the page's order",
       R"({"profiles":{"work":{"user":{"name":"Ada","email":"ada@x.io"},"organization_id":"org-1",)"
       R"("api_url":"https://api.x"}},"default_profile":"work"})",
       R"({"profile_name":"work","user_name":"Ada","user_email":"ada@x.io","api_url":"https://api.x",)"
       R"("organization_id":"org-1","initial":"A"})"},
      {"organization null: no key at all", one_profile(R"({"api_url":"u","user":{"name":"b"},"organization_id":null})"),
       R"({"profile_name":"p","user_name":"b","user_email":"","api_url":"u","initial":"B"})"},
      {"organization absent: no key at all", one_profile(R"({"api_url":"u","user":{"email":"e@x"}})"),
       R"({"profile_name":"p","user_name":"","user_email":"e@x","api_url":"u","initial":"E"})"},
      {"empty user", one_profile(R"({"api_url":"u","user":{}})"),
       R"({"profile_name":"p","user_name":"","user_email":"","api_url":"u","initial":"?"})"},
      {"no name: the e-mail's letter", one_profile(R"({"api_url":"u","user":{"name":"","email":"zoe@x"}})"),
       R"({"profile_name":"p","user_name":"","user_email":"zoe@x","api_url":"u","initial":"Z"})"},
      {"sharp s maps to two letters", one_profile(R"({"api_url":"u","user":{"name":"ßen","email":"a@x"}})"),
       R"({"profile_name":"p","user_name":"ßen","user_email":"a@x","api_url":"u","initial":"SS"})"},
      {"unknown keys at every level, repeated ones too",
       R"({"v":1,"v":2,"default_profile":"p","profiles":{"p":{"token":"t","token":"u","api_url":"u",)"
       R"("user":{"name":"n","id":7,"id":8}}}})",
       R"({"profile_name":"p","user_name":"n","user_email":"","api_url":"u","initial":"N"})"},
      {"a profile named twice: the later entry",
       R"({"default_profile":"p","profiles":{"p":{"api_url":"old","user":{}},"p":{"api_url":"new","user":{}}}})",
       R"({"profile_name":"p","user_name":"","user_email":"","api_url":"new","initial":"?"})"},
      {"the array forms of the records", R"(["p",{"p":["u",["e@x","n"],"o"]}])",
       R"({"profile_name":"p","user_name":"n","user_email":"e@x","api_url":"u","organization_id":"o","initial":"N"})"},
      {"the default names no profile", R"({"default_profile":"gone","profiles":{"p":{"api_url":"u","user":{}}}})",
       "null"},
      {"no profiles", R"({"default_profile":"p","profiles":{}})", "null"},
      {"the name's case matters", R"({"default_profile":"P","profiles":{"p":{"api_url":"u","user":{}}}})", "null"},
  };
  for (const auto& c : cases) {
    write(c.text);
    EXPECT_EQ(profile_text(), c.json) << c.what;
  }
  // A missing file must read the same as a default that names no profile: nullopt, with nothing
  // thrown.
  fs::remove(path_);
  EXPECT_EQ(profile_text(), "null") << "no file";
}

// A null e-mail or name is a type error, although leaving the key out is allowed; organization_id
// accepts both. The row with "q" shows that a faulty profile refuses the file even when it is not
// the default one.
TEST_F(Credentials, ReaderFailuresNameTheFileAndTheFault) {
  // Each message starts with this prefix, so the rows hold just the reader's own part.
  const std::string parse = "error: parse " + path_.string() + ": ";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{}", "missing field `default_profile`"},
      {R"({"profiles":{}})", "missing field `default_profile`"},
      {R"({"default_profile":"p"})", "missing field `profiles`"},
      {R"({"default_profile":null,"profiles":{}})", "invalid type: null, expected a string"},
      {R"({"default_profile":"a","default_profile":"b","profiles":{}})", "duplicate field `default_profile`"},
      {R"({"default_profile":"a","profiles":{},"profiles":{}})", "duplicate field `profiles`"},
      {R"("p")", R"(invalid type: string "p", expected struct PersistedConfig)"},
      {"5", "invalid type: integer `5`, expected struct PersistedConfig"},
      {"null", "invalid type: null, expected struct PersistedConfig"},
      {R"(["p"])", "invalid length 1, expected struct PersistedConfig with 2 elements"},
      {R"(["p",{},3])", "invalid length 3, expected fewer elements in array"},
      {R"({"default_profile":"p","profiles":[]})", "invalid type: sequence, expected a map"},
      {one_profile("5"), "invalid type: integer `5`, expected struct PersistedProfile"},
      {one_profile(R"(["u"])"), "invalid length 1, expected struct PersistedProfile with 3 elements"},
      {one_profile(R"({"user":{}})"), "missing field `api_url`"},
      {one_profile(R"({"api_url":"u"})"), "missing field `user`"},
      {one_profile(R"({"api_url":7,"user":{}})"), "invalid type: integer `7`, expected a string"},
      {one_profile(R"({"api_url":"u","api_url":"v","user":{}})"), "duplicate field `api_url`"},
      {one_profile(R"({"api_url":"u","user":{},"user":{}})"), "duplicate field `user`"},
      {one_profile(R"({"api_url":"u","user":null})"), "invalid type: null, expected struct PersistedUser"},
      {one_profile(R"({"api_url":"u","user":"me"})"), R"(invalid type: string "me", expected struct PersistedUser)"},
      {one_profile(R"({"api_url":"u","user":{},"organization_id":5})"), "invalid type: integer `5`, expected a string"},
      {one_profile(R"({"api_url":"u","user":{},"organization_id":null,"organization_id":"o"})"),
       "duplicate field `organization_id`"},
      {one_profile(R"({"api_url":"u","user":{"email":null}})"), "invalid type: null, expected a string"},
      {one_profile(R"({"api_url":"u","user":{"name":null}})"), "invalid type: null, expected a string"},
      {one_profile(R"({"api_url":"u","user":{"name":"a","name":"b"}})"), "duplicate field `name`"},
      {one_profile(R"({"api_url":"u","user":{"email":"a","email":"b"}})"), "duplicate field `email`"},
      {R"({"default_profile":"p","profiles":{"p":{"api_url":"u","user":{}},"q":{"api_url":"u"}}})",
       "missing field `user`"},
      {R"({"default_profile":"p","profiles":{}} x)", "trailing characters at line 1 column 39"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // Positions count from 1 on the line: in the trailing-characters row the closing brace is column
  // 37, the space 38 and the stray x 39. Empty input is reported at column 0.
  for (const auto& c : cases) {
    write(c.text);
    EXPECT_EQ(profile_text(), parse + c.error) << c.text;
  }
}

// Both readers must give the same text for each kind of bad path. The oversized row is valid JSON
// followed by 4 MiB and one byte of spaces, so nothing but its size can refuse it.
TEST_F(Credentials, ReadFailuresNeverHangOrExhaust) {
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string want;
  } cases[] = {
      {"a directory",
       [&] { fs::create_directories(path_); },
       "error: read " + path_.string() + ": Is a directory (os error 21)"},
      {"a parent that is a file",
       [&] { dir_.write("lunaric-connect", "x"); },
       "error: read " + path_.string() + ": Not a directory (os error 20)"},
      {"more than 4 MiB",
       [&] { write(one_profile(R"({"api_url":"u","user":{}})") + std::string((4u << 20) + 1, ' ')); },
       "error: read " + path_.string() + ": File too large (os error 27)"},
      {"a FIFO without a writer",
       [&] {
         // The loop has just removed this directory, and mkfifo does not create parents. A
         // blocking open of a FIFO for reading waits for a writer, so getting the text for empty
         // input also shows that the call came back.
         fs::create_directories(path_.parent_path());
         ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
       },
       "error: parse " + path_.string() + ": EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    // Rows leave a directory, a plain file or a FIFO behind, at the path or in place of its
    // parent, so the whole tree goes before the next one. Removing what is not there is no error.
    fs::remove_all(dir_ / "lunaric-connect");
    c.make();
    EXPECT_EQ(profile_text(), c.want) << c.what;
    // Stays empty when nothing is thrown, which then fails the comparison below.
    std::string listed;
    try {
      load_all_profiles(path_);
    } catch (const CredentialsError& e) {
      listed = std::string("error: ") + e.what();
    }
    EXPECT_EQ(listed, c.want) << c.what << " (list)";
  }
}

// In the second row the default names no profile, so nothing moves to the front and plain byte
// order shows: "B" is 0x42, "a" is 0x61 and sorts before the longer "ab", and "é" starts with
// 0xC3. In the third, a repeated name gives one entry with the later address.
TEST_F(Credentials, TheListPutsTheDefaultFirstThenNamesInByteOrder) {
  struct Case {
    std::string text;
    std::vector<ProfileSummary> want;
  } cases[] = {
      {R"({"default_profile":"c","profiles":{"b":{"api_url":"ub","user":{}},"a":{"api_url":"ua","user":{}},)"
       R"("c":{"api_url":"uc","user":{}}}})",
       {{"c", "uc"}, {"a", "ua"}, {"b", "ub"}}},
      {R"({"default_profile":"gone","profiles":{"é":{"api_url":"1","user":{}},"ab":{"api_url":"2","user":{}},)"
       R"("a":{"api_url":"3","user":{}},"B":{"api_url":"4","user":{}}}})",
       {{"B", "4"}, {"a", "3"}, {"ab", "2"}, {"é", "1"}}},
      {R"({"default_profile":"x","profiles":{"x":{"api_url":"1","user":{}},"x":{"api_url":"2","user":{}}}})",
       {{"x", "2"}}},
      {R"({"default_profile":"x","profiles":{}})", {}},
  };
  for (const auto& c : cases) {
    write(c.text);
    EXPECT_EQ(load_all_profiles(path_), c.want) << c.text;
  }
  // The dumped text fixes the key order that the pages receive, name before api_url.
  EXPECT_EQ(ordered_json(ProfileSummary{"n", "u"}).dump(), R"({"name":"n","api_url":"u"})");

  write(R"({"profiles":{"a":{"api_url":"u","user":{}}}})");
  EXPECT_THROW(
      {
        try {
          load_all_profiles(path_);
        } catch (const CredentialsError& e) {
          EXPECT_EQ(std::string(e.what()), "parse " + path_.string() + ": missing field `default_profile`");
          // Thrown again so that the enclosing EXPECT_THROW sees it; the inner catch is there to
          // check the text as well as the type.
          throw;
        }
      },
      CredentialsError);
  fs::remove(path_);
  EXPECT_TRUE(load_all_profiles(path_).empty()) << "no file";
}

TEST(CredentialsPath, FollowsTheConfigurationDirectoryAtEveryCall) {
  // The expected path for an unset HOME comes from the account database, so the test holds for
  // whichever user runs it.
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // Copied at once, because getpwuid returns static storage that a later call may overwrite.
  const std::string account = pw->pw_dir;
  // In home and xdg, nullopt means that the variable is unset and "" that it is set but empty.
  // Both must be handled, and a relative XDG_CONFIG_HOME must count as not given.
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> xdg;
    std::string want;
  } cases[] = {
      {"/h", std::nullopt, "/h/.config/lunaric-connect/credentials.json"},
      {"/h", "/x/conf", "/x/conf/lunaric-connect/credentials.json"},
      {"/h", "relative/conf", "/h/.config/lunaric-connect/credentials.json"},
      {"/h", "", "/h/.config/lunaric-connect/credentials.json"},
      {std::nullopt, std::nullopt, account + "/.config/lunaric-connect/credentials.json"},
      {"", "/x", "/x/lunaric-connect/credentials.json"},
  };
  for (const auto& c : cases) {
    // Lives for one row, so each row sets up both variables itself.
    test_support::ScopedEnv env;
    c.home ? env.set("HOME", *c.home) : env.unset("HOME");
    c.xdg ? env.set("XDG_CONFIG_HOME", *c.xdg) : env.unset("XDG_CONFIG_HOME");
    EXPECT_EQ(default_credentials_path(), fs::path(c.want)) << c.home.value_or("(unset)") << " "
                                                            << c.xdg.value_or("(unset)");
  }
}

// Some rows grow: the single character "ŉ" becomes two, and the ligature "ﬁ" becomes "FI". "ǆ"
// must give the full capital "Ǆ", not the title-case form. A leading space is kept as the letter,
// and characters without case come back unchanged.
TEST(CredentialsInitial, FullUpperCaseOfTheFirstCharacter) {
  struct Case {
    const char* name;
    const char* email;
    const char* want;
  } cases[] = {
      {"ada", "zed@x", "A"}, {"", "zed@x", "Z"},  {"", "", "?"},       {"ßen", "", "SS"},
      {" bob", "", " "},     {"élan", "", "É"},   {"ﬁx", "", "FI"},    {"ǆemal", "", "Ǆ"},
      {"1a", "", "1"},       {"ŉ", "", "ʼN"},     {"Ωmega", "", "Ω"},  {"ω", "", "Ω"},
      {"日本", "", "日"},    {"i", "", "I"},      {"", "ǳ@x", "Ǳ"},
  };
  for (const auto& c : cases) EXPECT_EQ(avatar_initial(c.name, c.email), c.want) << c.name << "|" << c.email;
}

// GLib's upper-case mapping follows the locale: in a Turkish one "i" becomes
// the dotted capital. The avatar letter does not depend on the locale.
TEST(CredentialsInitial, TheSameLetterInATurkishLocale) {
  // The locale is compiled into a directory of the test's own, so it need not be installed on the
  // machine; the localedef command must be.
  TempDir locales;
  const std::string build =
      "localedef -i tr_TR -f UTF-8 '" + (locales / "tr_TR.UTF-8").string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(build.c_str()), 0) << build;
  test_support::ScopedEnv env;
  // The C library looks for locales in LOCPATH, so this has to be set before the setlocale call
  // that selects the new one.
  env.set("LOCPATH", locales.path().string());
  // Kept as a copy, since the returned pointer may be overwritten by the next setlocale call.
  const std::string before = std::setlocale(LC_CTYPE, nullptr);
  ASSERT_NE(std::setlocale(LC_CTYPE, "tr_TR.UTF-8"), nullptr);
  // The control for this test: GLib's own result shows whether the Turkish rules apply. Without
  // it, the checks on the avatar letter would also pass in a locale that changes nothing.
  gchar* glib = g_utf8_strup("i", -1);
  const std::string glib_upper = glib;
  g_free(glib);
  const std::string initial = avatar_initial("ilkay", "");
  const std::string from_email = avatar_initial("", "irmak@x");
  // Restored before the checks, because a failing ASSERT leaves the function at once and later
  // tests would run in the Turkish locale.
  std::setlocale(LC_CTYPE, before.c_str());
  ASSERT_EQ(glib_upper, "İ") << "the locale is in effect";
  EXPECT_EQ(initial, "I");
  EXPECT_EQ(from_email, "I");
}

// ---------------------------------------------------------------------------
// Switching

constexpr const char* kTwoProfiles =
    R"({"zeta":{"nested":{"b":1,"a":[1.5,true,null,{}],"c":[]}},"profiles":{)"
    R"("work":{"user":{"name":"W","email":"w@x"},"api_url":"https://w","token":"secret-w"},)"
    R"("home":{"api_url":"https://h","user":{"email":"h@x"},"refresh":18446744073709551615}},)"
    R"("default_profile":"work","alpha":-3})";

// What switching kTwoProfiles to "home" must give, byte for byte and without a final newline.
// Object keys are sorted at every depth while array elements keep their order. The number
// 18446744073709551615 is the largest unsigned 64-bit value; passing through a double would change
// its digits.
constexpr const char* kSwitchedToHome = R"({
  "alpha": -3,
  "default_profile": "home",
  "profiles": {
    "home": {
      "api_url": "https://h",
      "refresh": 18446744073709551615,
      "user": {
        "email": "h@x"
      }
    },
    "work": {
      "api_url": "https://w",
      "token": "secret-w",
      "user": {
        "email": "w@x",
        "name": "W"
      }
    }
  },
  "zeta": {
    "nested": {
      "a": [
        1.5,
        true,
        null,
        {}
      ],
      "b": 1,
      "c": []
    }
  }
})";

TEST_F(Credentials, SwitchingRewritesEverythingSortedAndPrivately) {
  write(kTwoProfiles);
  // Starts from a wider mode, so the 0600 found below must come from the file that replaced this
  // one and not from the old one.
  fs::permissions(path_, fs::perms(0644));
  switch_profile(path_, "home");
  EXPECT_EQ(content(), kSwitchedToHome);
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms(0600));
  EXPECT_TRUE(strays().empty());
  EXPECT_EQ(load_profile(path_)->profile_name, "home");

  // The same profile again still rewrites the file.
  write(std::string(kSwitchedToHome) + "\n\n");
  // The default is already "home"; the two extra newlines being gone is what proves the rewrite.
  switch_profile(path_, "home");
  EXPECT_EQ(content(), kSwitchedToHome);

  // No default_profile: the reader refuses the file, the switch sets it.
  write(R"({"profiles":{"a":{"api_url":"u","user":{}}}})");
  ASSERT_TRUE(profile_text().starts_with("error: parse ")) << profile_text();
  // The switch needs no more than an entry of that name under profiles, so it can mend a file that
  // load_profile refuses.
  switch_profile(path_, "a");
  EXPECT_EQ(profile_text(), R"({"profile_name":"a","user_name":"","user_email":"","api_url":"u","initial":"?"})");

  // Repeated names: the later value stands, the earlier is gone.
  write(R"({"default_profile":1,"default_profile":[2],"profiles":{"a":{"x":1,"x":2}}})");
  // The old default_profile is overwritten without a look at its type, here an array. Profile "a"
  // has neither api_url nor user, which does not stop the switch either.
  switch_profile(path_, "a");
  EXPECT_EQ(content(), "{\n  \"default_profile\": \"a\",\n  \"profiles\": {\n    \"a\": {\n      \"x\": 2\n    }\n  }\n}");
}

// A document that is no object has its own message. Profiles that are missing, not an object or
// spelled in another case all end as "not found", and an empty name is looked up like any other.
TEST_F(Credentials, RefusedSwitchesLeaveTheFileAsItWas) {
  const std::string p = path_.string();
  struct Case {
    std::string text;
    std::string name;
    std::string error;
  } cases[] = {
      {"{", "a", "parse " + p + ": EOF while parsing an object at line 1 column 1"},
      {"[]", "a", "credentials.json is not an object"},
      {R"("text")", "a", "credentials.json is not an object"},
      {"null", "a", "credentials.json is not an object"},
      {R"({"default_profile":"a"})", "a", "profile 'a' not found"},
      {R"({"profiles":[]})", "a", "profile 'a' not found"},
      {R"({"profiles":{"A":{}}})", "a", "profile 'a' not found"},
      {R"({"profiles":{"a":{}},"x":1,"x":2})", "", "profile '' not found"},
  };
  for (const auto& c : cases) {
    write(c.text);
    EXPECT_EQ(switch_error(c.name), c.error) << c.text;
    // The text is compared byte for byte, so even a rewrite with equal content but new formatting
    // would fail here.
    EXPECT_EQ(content(), c.text);
    EXPECT_TRUE(strays().empty()) << c.text;
  }
  fs::remove(path_);
  // Unlike the two readers, the switch treats a missing file as an error, since there is nothing
  // to edit.
  EXPECT_EQ(switch_error("a"), "read " + p + ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(path_)) << "a switch never creates the file";
}

// The temporary file exists with mode 0600 before any byte is in it, under a
// fresh name beside the file, whatever the umask.
TEST_F(Credentials, TheTemporaryFileIsPrivateFromItsCreation) {
  write(kTwoProfiles);
  // With a umask of 0 the system masks no mode bits, so 0600 can only come from the switch itself.
  const mode_t old_umask = ::umask(0);
  // A file or link left at an obvious name is neither written nor followed.
  const auto victim = dir_.write("victim", "keep");
  fs::create_symlink(victim, path_.parent_path() / "credentials.json.tmp");
  std::vector<std::string> seen;
  SwitchHooks hooks;
  hooks.created = [&](const fs::path& tmp) {
    // lstat does not follow links, so a link under the temporary name would be reported as
    // "other". A failing ASSERT leaves just this lambda; seen then stays empty and the check after
    // the switch fails.
    struct stat st;
    ASSERT_EQ(::lstat(tmp.c_str(), &st), 0);
    seen.push_back(fmt::format("{:o} {} {}", st.st_mode & 07777, st.st_size, S_ISREG(st.st_mode) ? "file" : "other"));
    EXPECT_EQ(tmp.parent_path(), path_.parent_path());
    EXPECT_TRUE(tmp.filename().string().starts_with("credentials.json.tmp-")) << tmp;
  };
  switch_profile(path_, "home", hooks);
  ::umask(old_umask);
  // One element also proves that the hook ran once, so a single temporary file was made. The text
  // is the octal mode, the size and the kind.
  EXPECT_EQ(seen, std::vector<std::string>{"600 0 file"});
  EXPECT_EQ(TempDir::read(victim), "keep");
  EXPECT_TRUE(fs::is_symlink(path_.parent_path() / "credentials.json.tmp"));
  EXPECT_EQ(content(), kSwitchedToHome);
}

// A write that fails (here: the file size limit) leaves no temporary file.
TEST_F(Credentials, AFailedWriteLeavesNoTemporaryFile) {
  write(kTwoProfiles);
  // Crossing the size limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, write fails with EFBIG instead, and that is the error under test.
  struct sigaction ignore {}, old_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Lowers the soft limit alone, so it can be raised again without privileges. 64 bytes is far
  // less than the switched text, so the write must hit the limit.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit covers the whole process, test output sent to a file included, so it spans this one
  // call and is lifted before any result is checked.
  const std::string error = switch_error("home");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  EXPECT_EQ(error, "write tmp: File too large (os error 27)");
  EXPECT_EQ(content(), kTwoProfiles);
  // The message is evaluated only on failure, when the list is not empty and front() is valid.
  EXPECT_TRUE(strays().empty()) << strays().front();
}

// The CLI signs in while a switch is under way: the switch is made again on
// what the CLI wrote, so the new sign-in survives.
TEST_F(Credentials, ASignInDuringTheSwitchIsKept) {
  // Has a profile that kTwoProfiles lacks and drops "work", so the result shows which of the two
  // contents the switch was built on.
  constexpr const char* kSignedIn =
      R"({"default_profile":"new","profiles":{"new":{"api_url":"https://n","user":{"email":"n@x"},"token":"t"},)"
      R"("home":{"api_url":"https://h","user":{}}}})";
  write(kTwoProfiles);
  int rewrites = 0;
  SwitchHooks hooks;
  hooks.before_rename = [&] {
    // Rewrites on the first call and just counts afterwards, so the second round finds a settled
    // file. The count ends at 2, one for each round.
    if (rewrites++ == 0) write(kSignedIn);
  };
  switch_profile(path_, "home", hooks);
  EXPECT_EQ(rewrites, 2) << "a second round after the rewrite";
  auto doc = nlohmann::json::parse(content());
  EXPECT_EQ(doc["default_profile"], "home");
  EXPECT_EQ(doc["profiles"]["new"]["token"], "t") << content();
  EXPECT_FALSE(doc["profiles"].contains("work")) << "the CLI's file is the base";
  EXPECT_TRUE(strays().empty());

  // The CLI's new file no longer holds the profile asked for.
  write(kTwoProfiles);
  // The hook holds this counter by reference, so it must start at zero again for the rewrite to
  // happen.
  rewrites = 0;
  hooks.before_rename = [&] {
    if (rewrites++ == 0) write(kSignedIn);
  };
  // "work" was there in the first round. The second round starts from the new content, does not
  // find it and must stop without touching that file.
  EXPECT_EQ(switch_error("work", hooks), "profile 'work' not found");
  EXPECT_EQ(content(), kSignedIn);
  EXPECT_TRUE(strays().empty());
}

TEST_F(Credentials, AFileThatNeverSettlesIsGivenUpWithAClearText) {
  write(kTwoProfiles);
  int rewrites = 0;
  SwitchHooks hooks;
  hooks.attempts = 3;
  hooks.before_rename = [&] {
    ++rewrites;
    // The counter goes into the text, so each version differs from the one the switch has just
    // read. Doubled braces are fmt's escape for single ones.
    write(fmt::format(R"({{"default_profile":"home","profiles":{{"home":{{"n":{}}}}}}})", rewrites));
  };
  EXPECT_EQ(switch_error("home", hooks),
            "credentials.json kept changing while switching to profile 'home'; try again");
  // One call for each allowed attempt, and no fourth.
  EXPECT_EQ(rewrites, 3);
  // The switch had its own text ready in each round, yet the version with n = 3 must stand,
  // because a changed file is never renamed over.
  EXPECT_EQ(content(), R"({"default_profile":"home","profiles":{"home":{"n":3}}})") << "the last writer's file";
  EXPECT_TRUE(strays().empty());
}

}  // namespace
}  // namespace core::connect_credentials
