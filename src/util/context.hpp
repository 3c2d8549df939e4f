#pragma once
// Cancellation in the style of Go's context: a tree of contexts where
// cancelling a parent cancels every child, with an optional deadline.
// Copies share state; a default-constructed Context is never cancelled.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "util/result.hpp"

namespace korvel::util {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context();  // a root that is never cancelled unless Cancel is called
  static Context Background() { return Context(); }

  // A child cancelled with this one, or by its own Cancel.
  Context WithCancel() const;
  // A child that also cancels itself when the timeout elapses.
  Context WithTimeout(std::chrono::milliseconds timeout) const;

  void Cancel() const;
  bool Done() const;
  // Cancelled or DeadlineExceeded as an Error of kind Cancelled; Ok when live.
  Result<void> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Waits up to d; false when the context ended first (so loops read `while (ctx.Sleep(d))`).
  bool Sleep(std::chrono::milliseconds d) const;
  // Waits until cancelled.
  void Wait() const;

  // Runs fn once when the context ends (at once if it already has). The
  // returned id lets the caller remove it; callbacks must not block.
  uint64_t OnCancel(std::function<void()> fn) const;
  void RemoveOnCancel(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Removes an OnCancel callback when it goes out of scope.
class CancelHook {
 public:
  CancelHook(const Context& ctx, std::function<void()> fn) : ctx_(ctx), id_(ctx.OnCancel(std::move(fn))) {}
  ~CancelHook() { ctx_.RemoveOnCancel(id_); }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  Context ctx_;
  uint64_t id_;
};

}  // namespace korvel::util
