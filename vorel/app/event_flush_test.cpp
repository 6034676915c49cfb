// Events queued for the pages are handed over even while the main loop is
// never idle: a page that renders without a pause (on the CPU, under load)
// keeps GTK's redraw source ready all the time, and events must not wait
// behind it.
#include <glib.h>
#include <gtest/gtest.h>

#include <memory>

#include "vorel/app/app_core.hpp"
#include "vorel/app/main_thread.hpp"

namespace vorel {
namespace {

gboolean keep_busy(gpointer runs) {
  ++*static_cast<int*>(runs);
  return G_SOURCE_CONTINUE;
}

TEST(EventFlush, QueuedEventsAreHandedOverWhileTheLoopIsBusy) {
  set_main_thread();
  auto core = std::make_shared<detail::AppCore>();
  core->queue_event("", "vm-state-changed", R"({"kind":"stopped"})");

  // Always ready, at the priority GTK redraws at.
  int busy_runs = 0;
  guint busy = g_idle_add_full(G_PRIORITY_HIGH_IDLE + 20, keep_busy, &busy_runs, nullptr);
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  g_source_remove(busy);
  ASSERT_GT(busy_runs, 0);

  // The queue was drained: the next event starts a new batch.
  EXPECT_TRUE(core->events.push("", "vm-state-changed", R"({"kind":"running"})"));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace
}  // namespace vorel
