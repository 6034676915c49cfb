/*
 * Sends the file-watching commands through the projects command table and checks both the replies
 * and the events that follow. The fixture starts a watch that emits into a recorder, registers it
 * as managed state where the handlers find it, and closes it on teardown. One test follows a save
 * made through the write command; the other provokes a failing start.
 */
#include "projects/projects/file_watch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/commands/dispatcher.hpp"
#include "core/projects/projects/open_file_watch.hpp"
#include "core/projects/projects/project_files.hpp"
#include "projects/projects/projects.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

namespace app::projects {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test_support::TestCall;

// The watch as install starts it, its events recorded.
class FileWatchCommands : public ::testing::Test {
 protected:
  FileWatchCommands() { app_.manage(std::make_shared<FileWatchAppState>(FileWatchAppState{watch_})); }
  ~FileWatchCommands() override { watch_->close(); }

  vorel::Reply invoke(const std::string& command, json args) {
    TestCall call(command, std::move(args), app_);
    EXPECT_TRUE(commands::invoke_handler(call.invocation, commands::CommandTable{projects::commands()})) << command;
    return call.answer(30s);
  }

  test_support::TempDir dir_;
  test_support::EventRecorder events_;
  // Built from events_, so it must stay declared after it: members are initialised in declaration
  // order.
  std::shared_ptr<core::projects::OpenFileWatch> watch_ = start_file_watch(events_.emit());
  vorel::App app_ = test_support::test_app();
};

TEST_F(FileWatchCommands, TheEditorsOwnSaveOfTheWatchedFileSendsFileChanged) {
  const auto file = dir_.write("p/lunaric.yaml", "a");
  const auto other = dir_.write("p/other.yaml", "a");
  auto r = invoke("start_watching_file", {{"path", file.string()}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, "null");

  // The unwatched sibling is written first. If it were reported, its event would add a second name
  // or take index 0, and the checks below would fail.
  core::projects::write_text_file(other.string(), "not watched");
  r = invoke("write_project_file", {{"path", file.string()}, {"content", "b"}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(events_.text(0), json({{"path", fs::canonical(file).string()}}).dump());
  EXPECT_EQ(events_.names(), std::vector<std::string>{"file-changed"});

  r = invoke("stop_watching_file", {{"path", file.string()}});
  EXPECT_EQ(r.body, "null");
  r = invoke("stop_watching_file", {{"path", file.string()}});
  EXPECT_EQ(r.body, "null") << "stopping what is not watched";
}

TEST_F(FileWatchCommands, StartingInAMissingDirectoryAnswersTheWatchFailure) {
  const auto dir = dir_ / "gone";
  // The expected text names the parent directory, not the file: for ".../gone/f" it reads "watch
  // .../gone: ...".
  auto r = invoke("start_watching_file", {{"path", (dir / "f").string()}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "watch " + dir.string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace app::projects
