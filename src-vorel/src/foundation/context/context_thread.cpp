/*
 * Builds the context on a separate thread with a large stack while the caller waits, and ends the
 * process if that cannot be done. The caller's stack holds the job that both threads use, which
 * works because the caller joins before it reads the result or returns.
 */
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "foundation/context/context.hpp"
#include "core/foundation/base/error.hpp"

namespace app::context {

namespace {

struct Job {
  const std::function<vorel::Context()>* make;
  std::optional<vorel::Context> result;
};

void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  // A thread name holds 15 bytes and a terminating zero.
  std::string name(kContextThreadName.substr(0, 15));
  pthread_setname_np(pthread_self(), name.c_str());
  try {
    // An exception must not leave a thread's start function, or the process would terminate; an
    // empty `result` tells the caller instead.
    job->result.emplace((*job->make)());
  } catch (...) {
    // Reported by the waiting thread.
  }
  return nullptr;
}

[[noreturn]] void fail(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::exit(101);
}

}  // namespace

vorel::Context build_on_context_thread(const std::function<vorel::Context()>& make) {
  Job job{&make, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStackSize);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, &run_job, &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number and does not set errno, so `err` itself is turned into
  // text.
  if (err != 0) fail("unable to create thread with 8MiB stack: " + core::os_error_text(err));
  pthread_join(thread, nullptr);
  if (!job.result) fail("the generated Vorel `Context` panicked during creation");
  return std::move(*job.result);
}

vorel::Context build_on_context_thread() {
  // The call moves the assets out, so this function yields the full context once; run_job calls it
  // a single time.
  std::function<vorel::Context()> make = [assets = dist_assets()]() mutable {
    return generate_context(std::move(assets));
  };
  return build_on_context_thread(make);
}

}  // namespace app::context
