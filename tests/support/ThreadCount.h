// The number of threads of this process right now (/proc/self/task), for
// tests that check that threads end.
#pragma once

namespace testsupport {

int ThreadCount();

}  // namespace testsupport
