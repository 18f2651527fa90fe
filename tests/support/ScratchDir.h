// A fresh directory under /tmp for one test, removed with its contents when
// the object goes out of scope.
#pragma once

#include "support/Subprocess.h"

namespace testsupport {
using ScratchDir = TempDir;
}  // namespace testsupport
