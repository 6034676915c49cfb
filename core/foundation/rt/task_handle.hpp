// A task that can be stopped from outside: spawn_abortable starts it on a
// strand of its own and gives a handle that asks it to stop and tells
// whether it has ended.
//
//   auto stop = rt::make_stop_flag();
//   auto handle = rt::spawn_abortable(forward_bytes(rx, emit, stop), stop);
//   handle.abort();          // raises `stop`; the task's current wait throws operation_aborted
//   handle.is_finished();    // true once the task has returned or thrown
//
// Abort raises the task's stop flag, then cancels the wait the task is in.
// A wait that was already completing is not cancelled: a loop checks its
// flag after each wait. Aborting an ended task does nothing. Copies share
// the task.
#pragma once

#include <atomic>
#include <memory>

#include "core/foundation/rt/runtime.hpp"

namespace core::rt {

// Raised when the task that holds it is asked to stop.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }
inline bool stopped(const StopFlag& flag) { return flag && flag->load(); }

class TaskHandle {
 public:
  TaskHandle() = default;

  void abort() const {
    if (!st_) return;
    if (st_->stop) st_->stop->store(true);
    auto st = st_;
    asio::post(st->strand, [st] {
      st->aborted = true;
      if (!st->finished) st->signal.emit(asio::cancellation_type::terminal);
    });
  }
  bool is_finished() const { return !st_ || st_->finished.load(); }

 private:
  friend TaskHandle spawn_abortable(Task<void> task, StopFlag stop);
  struct State {
    explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
    bool aborted = false;  // on the strand
    StopFlag stop;
  };
  std::shared_ptr<State> st_;
};

// `stop`, when given, is the flag the task checks.
inline TaskHandle spawn_abortable(Task<void> task, StopFlag stop = nullptr) {
  TaskHandle h;
  h.st_ = std::make_shared<TaskHandle::State>(asio::make_strand(executor()));
  h.st_->stop = std::move(stop);
  auto st = h.st_;
  asio::co_spawn(st->strand, std::move(task),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) {
                   st->finished = true;
                   if (!e) return;
                   // An aborted task ends with operation_aborted: that is
                   // its normal end, not a failure to report.
                   try {
                     std::rethrow_exception(e);
                   } catch (const boost::system::system_error& err) {
                     if (st->aborted && err.code() == asio::error::operation_aborted) return;
                     detail::report_task_exception(e);
                   } catch (...) {
                     detail::report_task_exception(e);
                   }
                 }));
  return h;
}

}  // namespace core::rt
