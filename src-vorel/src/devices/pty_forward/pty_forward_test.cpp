/*
 * Tests the registry's claims and both kinds of forwarder with in-process channels in place of a
 * terminal. Forwarders run as real tasks, so the tests poll for an expected count of events before
 * looking at them, and end a source by destroying its sender. The last test forces a race between
 * a state sent by hand and a change that is being forwarded.
 */
#include "devices/pty_forward/pty_forward.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace test_chunks {
struct Chunk {
  std::string bytes;
};
// Lives in the namespace of Chunk because the forwarder template finds it by argument-dependent
// lookup. The view points into the chunk and is valid only as long as the chunk is.
std::string_view chunk_bytes(const Chunk& c) { return c.bytes; }
}  // namespace test_chunks

namespace app::pty_forward {
namespace {

using namespace std::chrono_literals;
using test_chunks::Chunk;

// Polls up to 1000 times, 5 ms apart, so for at least 5 s before giving up, with one last try at
// the end.
bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// Collects what the forwarders emit.
struct Events {
  // Forwarders append from the executor while the test reads, so both sides take this lock.
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> seen;
  bridges::Emit emit() {
    return [this](std::string_view name, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(mu);
      seen.emplace_back(std::string(name), payload);
    };
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  std::vector<std::pair<std::string, nlohmann::ordered_json>> copy() {
    std::lock_guard lock(mu);
    return seen;
  }
};

nlohmann::ordered_json bytes_payload(const std::string& key, const std::string& b64) {
  return {{"sessionId", key}, {"b64", b64}};
}

TEST(ForwarderRegistry, ClaimsTracksAndStops) {
  ForwarderRegistry registry;
  Events events;
  auto tx = core::rt::Broadcast<Chunk>::channel(16);

  // Stopping a key never claimed changes nothing; a task tracked under it
  // afterwards is aborted at once.
  registry.stop_forwarding("never");
  spawn_bytes_forwarder<Chunk>(registry, events.emit(), "bytes", "never", tx.subscribe(), bytes_payload);
  // Zero at once, since the key has no entry to count in, whether or not the aborted task has
  // ended yet.
  EXPECT_EQ(registry.running("never"), 0u);

  ASSERT_FALSE(registry.already_forwarding("s1"));
  spawn_bytes_forwarder<Chunk>(registry, events.emit(), "bytes", "s1", tx.subscribe(), bytes_payload);
  EXPECT_TRUE(registry.already_forwarding("s1"));  // a second spawn does nothing
  tx.send(Chunk{"hi"});
  // The text after the assertion is built only on failure and lists the payloads that did arrive.
  ASSERT_TRUE(eventually([&] { return events.size() == 1; })) << [&] {
    std::string all;
    for (auto& e : events.copy()) all += e.second.dump() + "\n";
    return all;
  }();
  // The two bytes of "hi" fill three base64 characters and need one "=" as padding.
  EXPECT_EQ(events.copy()[0].second, (nlohmann::ordered_json{{"sessionId", "s1"}, {"b64", "aGk="}}));

  registry.stop_forwarding("s1");
  ASSERT_TRUE(eventually([&] { return registry.running("s1") == 0; }));
  tx.send(Chunk{"later"});
  // Gives a forwarder that survived the stop time to emit the chunk, which would make the count 2.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_FALSE(registry.already_forwarding("s1"));  // claimable again
}

TEST(ForwarderRegistry, AFinishedSourceFreesItsKey) {
  ForwarderRegistry registry;
  Events events;
  auto tx = std::make_optional(core::rt::Broadcast<Chunk>::channel(16));
  ASSERT_FALSE(registry.already_forwarding("k"));
  spawn_bytes_forwarder<Chunk>(registry, events.emit(), "bytes", "k", tx->subscribe(), bytes_payload);
  tx.reset();  // the source is gone: the forwarder ends
  // The entry is still in the map, but its handle is finished and no longer counts; the claim
  // below then clears it.
  ASSERT_TRUE(eventually([&] { return registry.running("k") == 0; }));
  EXPECT_FALSE(registry.already_forwarding("k"));
}

TEST(BytesForwarder, ALagSendsOneTerminalResetThenGoesOn) {
  ForwarderRegistry registry;
  Events events;
  auto tx = core::rt::Broadcast<Chunk>::channel(2);
  // Subscribed before the sends, so the receiver has a position to fall behind from.
  auto rx = tx.subscribe();
  // Four chunks into a channel of two before the forwarder runs: it lags.
  for (const char* c : {"a", "b", "c", "d"}) tx.send(Chunk{c});
  ASSERT_FALSE(registry.already_forwarding("k"));
  spawn_bytes_forwarder<Chunk>(registry, events.emit(), "bytes", "k", std::move(rx), bytes_payload);
  // One reset stands for both lost chunks, "a" and "b", and the two chunks still held follow it.
  ASSERT_TRUE(eventually([&] { return events.size() == 3; }));
  auto seen = events.copy();
  std::vector<std::string> b64;
  for (auto& [name, p] : seen) b64.push_back(p["b64"]);
  EXPECT_EQ(b64, (std::vector<std::string>{"G2M=", "Yw==", "ZA=="}));  // ESC c, then "c", "d"
  registry.stop_forwarding("k");
}

TEST(StateForwarder, EmitsTheCurrentStateAtOnceThenEveryChange) {
  ForwarderRegistry registry;
  Events events;
  // Optional so that the sender can be destroyed at the end, which ends the forwarder.
  auto watch = std::make_optional(core::rt::Watch<std::string>("closed"));
  ASSERT_FALSE(registry.already_forwarding("k"));
  StatePayload<std::string> payload = [](const std::string& key, const std::string& s) {
    return nlohmann::ordered_json{{"sessionId", key}, {"state", s}};
  };
  spawn_state_forwarder<std::string>(registry, events.emit(), "state", "k", watch->subscribe(), payload);
  // Waits for the first event before the change is sent; otherwise the forwarder might start on
  // "connected" and never emit "closed".
  ASSERT_TRUE(eventually([&] { return events.size() == 1; }));
  EXPECT_EQ(events.copy()[0].second["state"], "closed");
  EXPECT_TRUE(registry.already_forwarding("k"));  // it waits for the channel's end
  watch->send("connected");
  ASSERT_TRUE(eventually([&] { return events.size() == 2; }));
  EXPECT_EQ(events.copy()[1].second["state"], "connected");
  watch.reset();
  EXPECT_TRUE(eventually([&] { return registry.running("k") == 0; }));
}

// A state read and sent with `send_state` while the source changes: the
// forwarder's event for the change waits for it and lands last. Each send
// here gives the other a second to overtake it.
TEST(StateForwarder, AStateSentBesideTheForwarderNeverLandsAfterANewerOne) {
  ForwarderRegistry registry;
  core::rt::Watch<std::string> watch("connecting");
  struct Sends {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> states;
  };
  // Shared with the recording callback, so a forwarder that is still winding down after the test
  // has something valid to write to.
  auto sends = std::make_shared<Sends>();
  auto record = [sends](const nlohmann::ordered_json& payload) {
    std::lock_guard lock(sends->mu);
    sends->states.push_back(payload["state"]);
    sends->cv.notify_all();
  };
  ASSERT_FALSE(registry.already_forwarding("k"));
  spawn_state_forwarder<std::string>(
      registry, [record](std::string_view, const nlohmann::ordered_json& payload) { record(payload); }, "state", "k",
      watch.subscribe(), [](const std::string& key, const std::string& s) {
        return nlohmann::ordered_json{{"sessionId", key}, {"state", s}};
      });
  // The forwarder's own first event must be in before the race starts, so that the order checked
  // at the end is fixed.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(sends->mu);
    return sends->states.size() == 1;
  }));

  registry.send_state([&] {
    const auto read = watch.borrow();
    watch.send("connected");  // a change while the state read is on its way
    std::unique_lock lock(sends->mu);
    // Expected to time out: the forwarder waits for the lock that send_state holds. Without that
    // lock "connected" would be recorded during this second, ahead of the older state.
    sends->cv.wait_for(lock, 1s, [&] { return sends->states.size() > 1; });
    // record takes the same mutex, which is not recursive, so it has to be free before the call.
    lock.unlock();
    record({{"state", read}});
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(sends->mu);
    return sends->states.size() == 3;
  }));
  std::lock_guard lock(sends->mu);
  // First the forwarder's initial state, then the one sent by hand, and last the change that had
  // to wait.
  EXPECT_EQ(sends->states, (std::vector<std::string>{"connecting", "connecting", "connected"}));
  registry.stop_forwarding("k");
}

}  // namespace
}  // namespace app::pty_forward
