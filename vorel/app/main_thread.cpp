#include "vorel/app/main_thread.hpp"

#include <atomic>
#include <thread>

#include <glib.h>

#include "core/foundation/base/log.hpp"

namespace vorel {

namespace {

std::atomic<std::thread::id> g_main_thread{};

gboolean run_once(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (const std::exception& e) {
    core::log("vorel", "main-thread task failed: {}", e.what());
  } catch (...) {
    core::log("vorel", "main-thread task failed with an unknown exception");
  }
  return G_SOURCE_REMOVE;
}

void destroy_callable(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void set_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

bool is_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> fn, MainPriority priority) {
  auto* heap = new std::function<void()>(std::move(fn));
  int prio = priority == MainPriority::Idle ? G_PRIORITY_DEFAULT_IDLE : G_PRIORITY_DEFAULT;
  g_idle_add_full(prio, run_once, heap, destroy_callable);
}

}  // namespace vorel
