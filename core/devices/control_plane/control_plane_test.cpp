/*
 * Runs a real ControlPlane against a scripted agent listening on a Unix socket in a temporary
 * directory, and checks what each side saw. The fixture pushes every coroutine through finish, so
 * a test body reads as plain sequential calls, while the reader goes on by itself in the
 * background. That is why tests wait on the agent's counters or poll the connected flag before
 * they assert. A receiver gets nothing published before it was made, so tests that need the
 * agent's first message subscribe before they connect.
 */
#include "core/devices/control_plane/control_plane.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/devices/control_plane/test_support/print_inbound.hpp"
#include "support/control_agent.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"

namespace core::control_plane {
namespace {

using namespace std::chrono_literals;
using test_support::ControlAgent;
using test_support::finish;
using Receiver = rt::Broadcast<Inbound>::Receiver;

// The next message within `within`, or nothing.
std::optional<Inbound> next(Receiver& rx, std::chrono::seconds within = 10s) {
  // Running out of time and receiving something other than an Inbound both come back as nullopt; a
  // caller cannot tell them apart.
  auto waiting = rx.recv();
  auto got = finish(rt::with_timeout(within, std::move(waiting)));
  if (!got) return std::nullopt;
  if (auto* m = std::get_if<Inbound>(&*got)) return *m;
  return std::nullopt;
}

// Skips the agent's hellos.
std::optional<Inbound> next_not_hello(Receiver& rx) {
  // Ends on the first message of another type or on the first wait that times out; each pass
  // starts a fresh ten seconds.
  for (;;) {
    auto m = next(rx);
    if (!m || !std::holds_alternative<Hello>(m->value)) return m;
  }
}

Inbound detached(std::uint64_t loc) { return {Detached{loc}}; }

class ControlPlaneTest : public ::testing::Test {
 protected:
  bool connected() { return finish(plane_->is_connected()); }
  std::optional<std::string> connect() { return finish(plane_->connect()); }
  void disconnect() { finish(plane_->disconnect()); }
  void send(Outbound m) { finish(plane_->send(std::move(m))); }
  // Waits for the connection to count as lost.
  bool becomes_disconnected() {
    // Polls because the flag is cleared by the reader coroutine, at a moment the test does not
    // control. 500 rounds of 10 ms give it at least five seconds.
    for (int i = 0; i < 500; ++i) {
      if (!connected()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Members initialise in declaration order: socket_ is built from dir_ and plane_ from socket_,
  // so the three must keep this order.
  test_support::TempDir dir_;
  std::filesystem::path socket_ = dir_ / "control.sock";
  std::shared_ptr<ControlPlane> plane_ = ControlPlane::create(socket_);
};

TEST_F(ControlPlaneTest, ConnectsOnceSendsLinesAndDisconnectsOnRequest) {
  send(Outbound::device_gone(1));  // before any connect: dropped
  // Nothing listens on the path yet, so the attempt ends in ENOENT and returns before the flag is
  // set.
  EXPECT_EQ(connect(), "No such file or directory (os error 2)");
  EXPECT_FALSE(connected());

  ControlAgent agent(socket_);
  EXPECT_EQ(connect(), std::nullopt);
  EXPECT_TRUE(connected());
  EXPECT_EQ(connect(), std::nullopt);  // already connected: nothing new
  send(Outbound::device_gone(26));
  send(Outbound::twiddle_result(3, "ok", std::nullopt));
  ASSERT_TRUE(agent.wait_lines(2));

  disconnect();
  EXPECT_FALSE(connected());
  // disconnect shuts down the sending direction, and that is what the agent reads as end of
  // stream.
  EXPECT_TRUE(agent.wait_ended_by_desktop(1));
  send(Outbound::device_gone(27));  // after disconnect: dropped

  EXPECT_EQ(connect(), std::nullopt);
  ASSERT_TRUE(agent.wait_connections(2));
  send(Outbound::device_gone(28));
  ASSERT_TRUE(agent.wait_lines(3));
  // 26 is 0x1a and 28 is 0x1c. The messages for 1 and 27 found no writer, so they must be missing
  // here.
  EXPECT_EQ(agent.lines(), (std::vector<std::string>{R"({"type":"device_gone","loc":"0x1a"})",
                                                     R"({"type":"twiddle_result","request_id":3,"status":"ok"})",
                                                     R"({"type":"device_gone","loc":"0x1c"})"}));
  // One connection from the first successful connect and one from the reconnect; the repeated call
  // in between returned early without opening a socket.
  EXPECT_EQ(agent.connections(), 2u);
}

TEST_F(ControlPlaneTest, PublishesEveryValidLineInOrderAndSkipsTheRest) {
  ControlAgent agent(socket_);
  auto early = plane_->subscribe();
  ASSERT_EQ(connect(), std::nullopt);
  auto hello = next(early);
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, (Inbound{Hello{"6.1.0-test", "0.9.0"}}));

  // Four of these ten lines are valid. The first loses its carriage return in deliver; in the bare
  // hello, deliver strips one of the two and the parser takes the other as white space. The rest
  // fail on an empty line, an unknown or missing type, a second object on the line, a null list
  // and an upper-case 0X prefix.
  ASSERT_TRUE(agent.send(
      "{\"loc\":\"0x1a\",\"type\":\"detached\"}\r\n"
      "\n"
      "{\"type\":\"bogus\",\"loc\":\"0x1\"}\n"
      "{\"loc\":\"0x1b\"}\n"
      "{\"type\":\"detached\",\"loc\":\"0x1c\"}{\"type\":\"detached\",\"loc\":\"0x1d\"}\n"
      "{\"type\":\"attached\",\"loc\":\"0x1e\",\"dev_paths\":null}\n"
      "{\"type\":\"attached\",\"loc\":\"0x1f\"}\n"
      "{\"type\":\"detached\",\"loc\":\"0X20\"}\n"
      "{\"type\":\"hello\"}\r\r\n"
      "{\"type\":\"detached\",\"loc\":\"0x21\"}\n"));
  std::vector<Inbound> want = {detached(26), Inbound{Attached{31, {}, {}, {}}}, Inbound{Hello{}}, detached(33)};
  for (const auto& w : want) EXPECT_EQ(next(early), w);
  // Lines are published in order and 33 came from the last one sent, so an earlier line wrongly
  // accepted would already have shown up above.
  EXPECT_FALSE(early.try_recv()) << "nothing but the valid lines";

  // A receiver made now gets only what comes after it.
  auto late = plane_->subscribe();
  ASSERT_TRUE(agent.send("{\"type\":\"detached\",\"loc\":34}\n"));
  EXPECT_EQ(next(late), detached(34));
  EXPECT_EQ(next(early), detached(34));
  EXPECT_TRUE(connected());
}

TEST_F(ControlPlaneTest, LinesLongerThanTheCapAreSkippedAndReadingGoesOn) {
  ControlAgent::Options silent;
  silent.hello = "";
  ControlAgent agent(socket_, silent);
  auto rx = plane_->subscribe();
  ASSERT_EQ(connect(), std::nullopt);
  ASSERT_TRUE(agent.wait_connections(1));
  const std::string head = R"({"type":"hello","kver":")";
  auto hello_of_length = [&](std::size_t length, char fill) {
    // The 2 is the closing quote and brace, so the line is exactly `length` bytes without its line
    // feed. The head has 24 bytes, which leaves 1048550 fill characters at the cap of 1048576.
    return head + std::string(length - head.size() - 2, fill) + "\"}";
  };
  const std::string at_cap = hello_of_length(ControlPlane::kMaxLine, 'a');
  // One line sits at the cap, one is a single byte over, and one spans many reads while being
  // skipped. The short line at the end shows that skipping stops at the line feed.
  ASSERT_TRUE(agent.send(at_cap + "\n" + hello_of_length(ControlPlane::kMaxLine + 1, 'b') + "\n" +
                         hello_of_length(3 * ControlPlane::kMaxLine, 'c') + "\n" +
                         "{\"type\":\"detached\",\"loc\":\"0x1\"}\n"));
  auto first = next(rx);
  ASSERT_TRUE(first);
  auto* hello = std::get_if<Hello>(&first->value);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->kver->size(), ControlPlane::kMaxLine - head.size() - 2);
  EXPECT_EQ(hello->kver->front(), 'a');
  EXPECT_EQ(next(rx), detached(1)) << "the longer lines are skipped, the next one is read";
  EXPECT_TRUE(connected());
}

TEST_F(ControlPlaneTest, TheConnectionIsLostWhenTheAgentLeavesOrSendsNonUtf8) {
  ControlAgent agent(socket_);
  auto rx = plane_->subscribe();
  ASSERT_EQ(connect(), std::nullopt);
  // The agent's greeting first: a line sent before it would go out ahead.
  ASSERT_TRUE(next(rx));
  // The byte 0xff never occurs in UTF-8. Unlike bad JSON, which costs one line, it ends the
  // reader, so the valid line behind it is not parsed.
  ASSERT_TRUE(agent.send("{\"type\":\"hello\",\"kver\":\"\xff\"}\n{\"type\":\"detached\",\"loc\":\"0x1\"}\n"));
  EXPECT_TRUE(becomes_disconnected());
  EXPECT_TRUE(agent.wait_ended_by_desktop(1));
  // The reader clears the flag after it has left its loop, so once the flag is down nothing more
  // can be published from that connection.
  EXPECT_FALSE(rx.try_recv()) << "nothing read after the bad line";

  ASSERT_EQ(connect(), std::nullopt);
  ASSERT_TRUE(agent.wait_connections(2));
  EXPECT_TRUE(connected());
  ASSERT_TRUE(next(rx));  // the hello of the connection
  // A last line cut off by the agent's going is not a message.
  ASSERT_TRUE(agent.send(R"({"type":"detached","loc":"0x7"})"));
  agent.hang_up();
  EXPECT_TRUE(becomes_disconnected());
  EXPECT_FALSE(rx.try_recv()) << "the line without its line feed was acted on";
  send(Outbound::device_gone(1));
  EXPECT_TRUE(agent.lines().empty());
}

TEST_F(ControlPlaneTest, AWriteTheAgentDoesNotTakeWithinTheLimitLosesTheConnection) {
  ControlAgent agent(socket_);
  ASSERT_EQ(connect(), std::nullopt);
  send(Outbound::device_gone(1));
  ASSERT_TRUE(agent.wait_lines(1));
  agent.stop_reading();

  // Far more than the socket buffers hold.
  models::DeviceRecord big;
  // The name becomes part of the JSON line, which makes the message larger than 2 MiB; kMaxLine
  // limits incoming lines, not this one.
  big.product_name = std::string(2 << 20, 'x');
  const auto start = std::chrono::steady_clock::now();
  auto sending = plane_->send(Outbound::device_available(big));
  // The outer limit of 20 seconds turns a send that never returns into a failed assertion instead
  // of a hanging test.
  bool returned = finish(rt::with_timeout(std::chrono::seconds(20), std::move(sending)));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(returned) << "send is still blocked";
  const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  // The lower bound shows that the write really stalled until the limit instead of failing at
  // once; the 100 ms allow for timer slack.
  EXPECT_GE(took, ControlPlane::kWriteLimit - 100ms) << took_ms << " ms";
  EXPECT_LT(took, 2 * ControlPlane::kWriteLimit) << took_ms << " ms";
  // No polling here: send clears the flag itself before it returns.
  EXPECT_FALSE(connected());

  // A new connection works as before.
  ASSERT_EQ(connect(), std::nullopt);
  ASSERT_TRUE(agent.wait_connections(2));
  send(Outbound::device_gone(2));
  ASSERT_TRUE(agent.wait_lines(2));
  EXPECT_EQ(agent.lines().back(), R"({"type":"device_gone","loc":"0x2"})");
}

TEST_F(ControlPlaneTest, AnOldConnectionEndingLeavesTheNewOneAlone) {
  ControlAgent::Options lingering;
  // The agent keeps its side open after the desktop's end of stream, so the first connection's
  // reader is still waiting when the second connection starts.
  lingering.hang_up_on_end = false;
  ControlAgent agent(socket_, lingering);
  auto rx = plane_->subscribe();
  ASSERT_EQ(connect(), std::nullopt);
  ASSERT_TRUE(agent.wait_connections(1));
  disconnect();
  ASSERT_TRUE(agent.wait_ended_by_desktop(1));
  ASSERT_EQ(connect(), std::nullopt);
  ASSERT_TRUE(agent.wait_connections(2));

  // The first connection's reader lives on until the agent leaves it.
  ASSERT_TRUE(agent.send_on(0, "{\"type\":\"detached\",\"loc\":\"0x5\"}\n"));
  // Both readers publish to the same channel, so greetings may come before the message from the
  // old connection.
  EXPECT_EQ(next_not_hello(rx), detached(5));
  // The old reader now calls lost(1) while the current generation is 2, so neither the flag nor
  // the new writer may change.
  agent.hang_up_connection(0);
  std::this_thread::sleep_for(300ms);  // that reader ends meanwhile

  EXPECT_TRUE(connected());
  send(Outbound::device_gone(6));
  // The flag alone would not show that the writer slot survived; a delivered line does.
  ASSERT_TRUE(agent.wait_lines(1));
  EXPECT_EQ(agent.lines(), std::vector<std::string>{R"({"type":"device_gone","loc":"0x6"})"});
}

}  // namespace
}  // namespace core::control_plane
