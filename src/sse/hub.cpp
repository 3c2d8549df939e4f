/*
 * Hands each broadcast event to the bounded queues of the current subscribers. A reader either
 * blocks in Pop or sets a waker and polls with TryPop. Broadcast takes the hub's lock and then
 * each queue's, so code holding a queue's lock must not call the hub.
 */
#include "sse/hub.hpp"

#include <condition_variable>

namespace korvel::sse {

bool Queue::TryPush(std::string event) {
  std::function<void()> wake;
  {
    std::lock_guard l(mu_);
    if (closed_ || events_.size() >= kCapacity) return false;
    events_.push_back(std::move(event));
    // Copied under the lock and called after it, so the waker may call TryPop on this queue.
    wake = wake_;
  }
  cv_.notify_one();
  if (wake) wake();
  return true;
}

std::optional<std::string> Queue::TryPop() {
  std::lock_guard l(mu_);
  if (events_.empty()) return std::nullopt;
  std::string e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<std::string> Queue::Pop(const util::Context& ctx) {
  // Taking the lock before notifying ensures the waiter is either asleep or has yet to check ctx;
  // otherwise the wake-up could fall between its check and its sleep.
  util::CancelHook hook(ctx, [this] {
    { std::lock_guard l(mu_); }
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !events_.empty() || closed_ || ctx.Done(); });
  // Events queued before Close are still delivered.
  if (events_.empty()) return std::nullopt;
  std::string e = std::move(events_.front());
  events_.pop_front();
  return e;
}

bool Queue::Closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

size_t Queue::Size() const {
  std::lock_guard l(mu_);
  return events_.size();
}

void Queue::SetWaker(std::function<void()> wake) {
  std::lock_guard l(mu_);
  wake_ = std::move(wake);
}

void Queue::Close() {
  std::function<void()> wake;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    wake = wake_;
  }
  cv_.notify_all();
  if (wake) wake();
}

std::shared_ptr<Queue> Hub::Subscribe() {
  auto q = std::make_shared<Queue>();
  std::lock_guard l(mu_);
  clients_.insert(q);
  return q;
}

void Hub::Unsubscribe(const std::shared_ptr<Queue>& q) {
  {
    std::lock_guard l(mu_);
    if (clients_.erase(q) == 0) return;
  }
  q->Close();
}

void Hub::Broadcast(const std::string& event) {
  std::lock_guard l(mu_);
  // Wakers run here under the hub's lock, so they must not call the hub.
  for (auto& q : clients_) q->TryPush(event);
}

size_t Hub::Subscribers() const {
  std::lock_guard l(mu_);
  return clients_.size();
}

}  // namespace korvel::sse
