#pragma once
// Event hub: every subscriber gets its own queue of event names, capacity 16.
// Broadcast never waits: a full queue loses the event for that subscriber only.
#include <cstddef>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "util/context.hpp"

namespace korvel::sse {

class Queue {
 public:
  static constexpr size_t kCapacity = 16;

  // Adds an event unless full or closed; false when it was dropped.
  bool TryPush(std::string event);
  // The oldest event, if any.
  std::optional<std::string> TryPop();
  // Waits for an event; nullopt when the queue is closed and empty or ctx ends.
  std::optional<std::string> Pop(const util::Context& ctx);
  bool Closed() const;
  size_t Size() const;
  // Called (from the pushing thread, without locks held) after each push and on close.
  void SetWaker(std::function<void()> wake);
  void Close();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> events_;
  bool closed_ = false;
  std::function<void()> wake_;
};

class Hub {
 public:
  std::shared_ptr<Queue> Subscribe();
  // Removes and closes the queue; nothing when it is not subscribed.
  void Unsubscribe(const std::shared_ptr<Queue>& q);
  void Broadcast(const std::string& event);
  size_t Subscribers() const;

 private:
  mutable std::mutex mu_;
  std::set<std::shared_ptr<Queue>> clients_;
};

}  // namespace korvel::sse
