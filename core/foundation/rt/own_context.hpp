// An I/O context with a thread of its own, for work that must not hop
// between the runtime's threads (a connection that reads, parses and hands
// on its frames on one thread).
//
//   rt::OwnContext own;
//   auto strand = asio::make_strand(own.executor());
//   co_await asio::co_spawn(strand, connection(strand), asio::use_awaitable);
//
// The thread runs while the object lives and, once it is dropped, until no
// work is left; nothing waits for it.
//
// The context itself lives as long as anything refers to it: every copy of
// its executor keeps it alive, and so does every strand made from one. A
// plain executor does not, and a copy may well outlive the thread: a
// channel's wake-up hands a waiter on from the runtime and drops its copy of
// the waiter's strand a moment after the waiter has resumed, finished, and
// let the thread end. Freeing a strand whose context had gone corrupted the
// heap.
#pragma once

#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace core::rt {

namespace detail {

// An executor that keeps what it runs on alive: `Inner` with a share of its
// owner. Queries go to `Inner`; requirements and preferences give the same
// kind of executor around `Inner`'s answer.
template <typename Inner>
class KeepingExecutor {
 public:
  KeepingExecutor(std::shared_ptr<void> keep, Inner inner) noexcept : keep_(std::move(keep)), inner_(std::move(inner)) {}

  template <typename F>
  void execute(F&& f) const {
    inner_.execute(std::forward<F>(f));
  }

  template <typename Property>
  auto query(const Property& p) const noexcept(noexcept(boost::asio::query(std::declval<const Inner&>(), p)))
      -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }

  template <typename Property>
  auto require(const Property& p) const
      -> KeepingExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return {keep_, boost::asio::require(inner_, p)};
  }

  template <typename Property>
  auto prefer(const Property& p) const
      -> KeepingExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return {keep_, boost::asio::prefer(inner_, p)};
  }

  friend bool operator==(const KeepingExecutor& a, const KeepingExecutor& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const KeepingExecutor& a, const KeepingExecutor& b) noexcept { return !(a == b); }

 private:
  std::shared_ptr<void> keep_;  // first: it outlives `inner_`, tracked work included
  Inner inner_;
};

}  // namespace detail

class OwnContext {
 public:
  OwnContext() : io_(std::make_shared<boost::asio::io_context>(1)), work_(boost::asio::make_work_guard(*io_)) {
    std::thread([io = io_] { io->run(); }).detach();
  }
  OwnContext(const OwnContext&) = delete;
  OwnContext& operator=(const OwnContext&) = delete;
  ~OwnContext() { work_.reset(); }

  boost::asio::any_io_executor executor() const {
    return detail::KeepingExecutor<boost::asio::io_context::executor_type>(io_, io_->get_executor());
  }

 private:
  std::shared_ptr<boost::asio::io_context> io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
};

}  // namespace core::rt
