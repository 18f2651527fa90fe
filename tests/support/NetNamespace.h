// Moves the calling thread (and every thread it starts later) into a new,
// private network namespace with its loopback interface up, so a test can
// bind fixed ports or send freely without touching the machine's network.
// Call it first in a test case, before any thread starts. False when the
// process may not do it (not root); the test should then skip.
#pragma once

namespace testsupport {
bool EnterPrivateNetNamespace();
}
