// Cases that need a process of their own: they rely on process-wide state in
// its first form (a singleton whose Init works once per process, a network
// namespace entered for good, globals that other cases change). Under ctest
// every case runs alone anyway. When the test binary is run with more than
// one case selected, as a developer runs it by hand, each selected case that
// matches a marked pattern is run first, alone, in a child process of the
// same binary; the rest then run in this process as usual, and the exit
// status counts both.
#pragma once

#include <string>

namespace testsupport {

// Marks the cases matching `pattern` (a test-filter pattern such as
// "StunService.*"); returns true so that it can initialise a static.
bool MarkOwnProcess(const char* pattern);

// Whether the full case name matches a test-filter text
// ("pos1:pos2-neg1:neg2", with '*' and '?').
bool FilterMatches(const std::string& filter, const std::string& name);

// Runs the selected cases as above, after InitGoogleTest; the exit status.
int RunAllTestsWithOwnProcesses();

}  // namespace testsupport

#define VIDHUB_OWN_PROCESS_CAT2(a, b) a##b
#define VIDHUB_OWN_PROCESS_CAT(a, b) VIDHUB_OWN_PROCESS_CAT2(a, b)
// At namespace scope: VIDHUB_OWN_PROCESS("Suite.*");
#define VIDHUB_OWN_PROCESS(pattern)                                                            \
  static const bool VIDHUB_OWN_PROCESS_CAT(vidhubOwnProcessMark_, __LINE__) [[maybe_unused]] = \
      ::testsupport::MarkOwnProcess(pattern)
