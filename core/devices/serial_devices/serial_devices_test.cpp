/*
 * Checks the scan at three levels: over real temporary directories, over scripted listing steps,
 * and on single names given to the prefix matcher. The scripted steps stand in for read failures,
 * which a temporary directory cannot produce on demand. One test also runs against the machine's
 * own /dev, so it checks only what holds whatever is plugged in.
 */
#include "core/devices/serial_devices/serial_devices.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace core::serial_devices {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ScanSerialDevices, ListsAdaptersByNameInByteOrder) {
  test_support::TempDir dev;
  // "ttyUSB\xff" has a matching prefix and is dropped only by the UTF-8 check, while "xttyUSB3"
  // holds the prefix in the wrong place. "ttyUSB10" sorts before "ttyUSB2" because '1' is less
  // than '2'.
  for (const char* name : {"ttyUSB1", "ttyACM0", "ttyS0", "ttyUSB0", "ttyusb0", "ttyUSB10", "ttyUSB2", "ttyACM",
                           "xttyUSB3", "ttyUSB\xff", "null"})
    dev.write(name, "");
  std::filesystem::create_directory(dev / "ttyACM1");  // the file type is not looked at
  const std::string d = dev.path().string();
  EXPECT_EQ(scan_serial_devices(dev.path()), (Pairs{{d + "/ttyACM", "ttyACM"},
                                                    {d + "/ttyACM0", "ttyACM0"},
                                                    {d + "/ttyACM1", "ttyACM1"},
                                                    {d + "/ttyUSB0", "ttyUSB0"},
                                                    {d + "/ttyUSB1", "ttyUSB1"},
                                                    {d + "/ttyUSB10", "ttyUSB10"},
                                                    {d + "/ttyUSB2", "ttyUSB2"}}));
}

TEST(ScanSerialDevices, AnEmptyOrUnreadableDirectoryGivesNothing) {
  test_support::TempDir dev;
  EXPECT_TRUE(scan_serial_devices(dev.path()).empty());
  // A missing path and, below, a regular file both make opendir fail, which gives the same empty
  // result as a directory with no entries.
  EXPECT_TRUE(scan_serial_devices(dev / "missing").empty());
  dev.write("file", "");
  EXPECT_TRUE(scan_serial_devices(dev / "file").empty());
}

// An entry that cannot be read is left out and the listing goes on; a
// listing that keeps failing ends.
TEST(ScanSerialDevices, AnUnreadableEntryIsSkipped) {
  using Kind = Listed::Kind;
  // Three unreadable steps stay far below the limit of 64, so all the names survive, and they come
  // back sorted rather than in listing order. Reading past the End step would make at() throw.
  std::vector<Listed> steps = {{Kind::Name, "ttyUSB1"}, {Kind::Unreadable}, {Kind::Name, "ttyACM0"},
                               {Kind::Unreadable}, {Kind::Unreadable}, {Kind::Name, "ttyUSB0"}, {Kind::End}};
  std::size_t at = 0;
  EXPECT_EQ(serial_devices_of([&] { return steps.at(at++); }, "/d"),
            (Pairs{{"/d/ttyACM0", "ttyACM0"}, {"/d/ttyUSB0", "ttyUSB0"}, {"/d/ttyUSB1", "ttyUSB1"}}));

  // The End after 1000 calls keeps the test finite should the limit stop working. The 64th failure
  // breaks out before another step is asked for, hence exactly 64 calls.
  int calls = 0;
  EXPECT_TRUE(serial_devices_of([&] { return ++calls > 1000 ? Listed{Kind::End} : Listed{Kind::Unreadable}; }, "/d")
                  .empty());
  EXPECT_EQ(calls, 64);
}

// With no adapter present the loop body does not run and the test still passes.
TEST(ScanSerialDevices, LooksInDev) {
  for (const auto& [path, name] : scan_serial_devices()) EXPECT_EQ(path, "/dev/" + name);
  EXPECT_EQ(scan_serial_devices(), scan_serial_devices("/dev"));
}

TEST(ClassifySerialDevice, MatchesTheFirstPrefixTheNameBeginsWith) {
  struct Case {
    std::string_view name;
    std::optional<std::pair<std::string, std::string>> device;
  } cases[] = {
      {"ttyUSB0", std::pair("/dev/ttyUSB0", "ttyUSB0")},
      {"ttyACM12", std::pair("/dev/ttyACM12", "ttyACM12")},
      {"ttyUSB", std::pair("/dev/ttyUSB", "ttyUSB")},
      {"ttyUSB0.old", std::pair("/dev/ttyUSB0.old", "ttyUSB0.old")},
      {"ttyusb0", std::nullopt},
      {"ttyS0", std::nullopt},
      {"tty", std::nullopt},
      {"", std::nullopt},
      {" ttyUSB0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_serial_device(c.name, kSerialPrefixes), c.device) << c.name;

  // The prefixes given replace the built-in ones rather than adding to them, so "ttyUSB0" no
  // longer matches.
  constexpr std::string_view mine[] = {"rfcomm"};
  EXPECT_EQ(classify_serial_device("rfcomm0", mine), std::pair(std::string("/dev/rfcomm0"), std::string("rfcomm0")));
  EXPECT_EQ(classify_serial_device("ttyUSB0", mine), std::nullopt);
  EXPECT_EQ(classify_serial_device("ttyUSB0", kSerialPrefixes, "/tmp/dev/"),
            std::pair(std::string("/tmp/dev/ttyUSB0"), std::string("ttyUSB0")));
}

}  // namespace
}  // namespace core::serial_devices
