#include "app/task_group.hpp"

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace korvel::app {

struct TaskGroup::State {
  struct Task {
    std::string name;
    std::thread thread;
    bool done = false;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::list<Task> tasks;
  size_t running = 0;
};

TaskGroup::TaskGroup() : s_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() {
  (void)Wait(std::chrono::milliseconds(0));
  std::lock_guard l(s_->mu);
  // Whatever is still running keeps the shared state alive through its own copy.
  for (auto& t : s_->tasks)
    if (t.thread.joinable()) t.thread.detach();
}

void TaskGroup::Go(std::string name, std::function<void()> fn) {
  std::lock_guard l(s_->mu);
  auto& task = s_->tasks.emplace_back();
  task.name = std::move(name);
  ++s_->running;
  // The list never moves its elements, so the pointer stays valid.
  State::Task* self = &task;
  task.thread = std::thread([s = s_, self, fn = std::move(fn)] {
    fn();
    {
      std::lock_guard done(s->mu);
      self->done = true;
      --s->running;
    }
    s->cv.notify_all();
  });
}

std::vector<std::string> TaskGroup::Wait(std::chrono::milliseconds limit) {
  std::unique_lock l(s_->mu);
  s_->cv.wait_for(l, limit, [&] { return s_->running == 0; });
  std::vector<std::string> left;
  for (auto it = s_->tasks.begin(); it != s_->tasks.end();) {
    if (it->done) {
      // Done tasks have left fn and only need the lock to finish, which we
      // drop while joining.
      std::thread t = std::move(it->thread);
      it = s_->tasks.erase(it);
      l.unlock();
      if (t.joinable()) t.join();
      l.lock();
    } else {
      left.push_back(it->name);
      ++it;
    }
  }
  return left;
}

}  // namespace korvel::app
