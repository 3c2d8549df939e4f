/*
 * Keeps each context's condition in a shared State and passes its end down the tree. Parents hold
 * their children weakly, so a child nobody uses any more is freed. Cancel and the deadline thread
 * both go through CancelNow, so callbacks run on whichever thread ended the context, or inside
 * OnCancel if it had already ended.
 */
#include "util/context.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel::util {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool deadline_hit = false;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::vector<std::weak_ptr<State>> children;
  std::weak_ptr<State> parent;
  uint64_t parent_hook = 0;

  void CancelNow(bool by_deadline) {
    std::map<uint64_t, std::function<void()>> cbs;
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard l(mu);
      // Only the first call gets past this, so callbacks run once and the first reason stands.
      if (done) return;
      done = true;
      deadline_hit = by_deadline;
      // Taken out under the lock but run after it is released, so a callback may use this context
      // without deadlock.
      cbs.swap(callbacks);
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
    for (auto& w : kids)
      if (auto k = w.lock()) k->CancelNow(by_deadline);
  }
};

namespace {

// One thread fires every deadline of the process; started on first use.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: lives as long as the process
    return *t;
  }
  void Add(Context::Clock::time_point at, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard l(mu_);
      q_.emplace(at, std::move(s));
    }
    // The new deadline may come before the one the loop is sleeping towards.
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();
  }
  void Loop() {
    std::unique_lock l(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto it = q_.begin();
      if (Context::Clock::now() < it->first) {
        cv_.wait_until(l, it->first);
        continue;
      }
      auto w = std::move(it->second);
      q_.erase(it);
      // CancelNow runs callbacks, and one that calls WithTimeout needs this mutex in Add.
      l.unlock();
      if (auto s = w.lock()) s->CancelNow(true);
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  // Sorted by time, so the first entry is always the next one due. Weak references keep a pending
  // timeout from holding its context alive.
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> q_;
};

}  // namespace

Context::Context() : s_(std::make_shared<State>()) {}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard l(s_->mu);
    if (s_->done) {
      // A child of an ended context starts out ended, with the same reason, and is never linked to
      // the parent.
      child->done = true;
      child->deadline_hit = s_->deadline_hit;
    } else {
      // Drop children that are gone so a long-lived parent does not accumulate them.
      std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      s_->children.push_back(child);
    }
    child->deadline = s_->deadline;
  }
  return Context(child);
}

Context Context::WithTimeout(std::chrono::milliseconds timeout) const {
  Context c = WithCancel();
  auto at = Clock::now() + timeout;
  {
    std::lock_guard l(c.s_->mu);
    // An earlier inherited deadline stays: with 10 seconds left on the parent, a timeout of 30
    // leaves 10.
    if (!c.s_->deadline || at < *c.s_->deadline) c.s_->deadline = at;
  }
  DeadlineTimer::Get().Add(at, c.s_);
  return c;
}

void Context::Cancel() const { s_->CancelNow(false); }

bool Context::Done() const {
  std::lock_guard l(s_->mu);
  return s_->done;
}

Result<void> Context::Err() const {
  std::lock_guard l(s_->mu);
  if (!s_->done) return {};
  return Error{ErrorKind::Cancelled, s_->deadline_hit ? "context deadline exceeded" : "context canceled"};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard l(s_->mu);
  return s_->deadline;
}

bool Context::Sleep(std::chrono::milliseconds d) const {
  std::unique_lock l(s_->mu);
  return !s_->cv.wait_for(l, d, [&] { return s_->done; });
}

void Context::Wait() const {
  std::unique_lock l(s_->mu);
  s_->cv.wait(l, [&] { return s_->done; });
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard l(s_->mu);
    if (!s_->done) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  // Called outside the lock, so fn may use the context. Real ids start at 1, and RemoveOnCancel
  // ignores the 0 returned here.
  fn();
  return 0;
}

void Context::RemoveOnCancel(uint64_t id) const {
  if (id == 0) return;
  std::lock_guard l(s_->mu);
  s_->callbacks.erase(id);
}

}  // namespace korvel::util
