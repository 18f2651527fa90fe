/*
 * Ignores the type number; the returned task needs Init before its first tick.
 */
#include "proxy/task/TaskFactory.h"

#include <new>

#include "proxy/task/SimpleTask.h"

iTask* TaskFactory::createTask(int) { return new (std::nothrow) SimpleTask(); }
