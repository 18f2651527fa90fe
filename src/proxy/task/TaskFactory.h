// Makes the task object for a task type (every type is a SimpleTask). Any
// thread; null when the allocation fails.
#pragma once

#include "proxy/task/iTask.h"

class TaskFactory {
 public:
  static iTask* createTask(int taskType);
};
