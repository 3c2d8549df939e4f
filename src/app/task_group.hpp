#pragma once
// Background tasks of one server run. Each task is a thread that must return
// once the application context is cancelled; Wait gives them a bounded time
// to do so, so shutdown never hangs on a stuck task.
//
// A task that outlives Wait is left running (detached when the group goes
// away), so tasks must own what they use: capture shared_ptrs, not references
// to locals of runServer.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvel::app {

class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on its own thread; name shows up in Wait's answer.
  void Go(std::string name, std::function<void()> fn);

  // Waits until every task has returned or limit has elapsed, and joins the
  // ones that returned. Returns the names of the tasks still running.
  std::vector<std::string> Wait(std::chrono::milliseconds limit);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace korvel::app
