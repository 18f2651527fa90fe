// Crash file of the process: on SIGSEGV, SIGILL, SIGABRT, SIGFPE, SIGBUS or
// SIGTRAP the handler writes "crashinfo.log" (three lines: thread id and
// time, signal name and number, fault address) and ends the process with
// status 255; the next start reads that file once and deletes it.
#pragma once

#include <signal.h>
#include <stddef.h>

// Main thread, at start-up. Installs the handler for the six signals; with a
// non-null dir the crash file becomes "<dir>/crashinfo.log" (a dir too long
// for the 512-byte path keeps the earlier path and writes a line on stderr).
// Answers the result of the last sigaction call (0 or -1).
int crash_handler_install(const char* dir);

// The handler: async-signal-safe, runs on the faulting thread, never returns.
// Only the first faulting thread writes; others wait for the process to end.
void ch_crashFaultHandler(int signal, siginfo_t* info, void* context);

// Reads at most length - 1 bytes of the crash file into buffer (NUL
// terminated) and deletes the file in every case. Answers buffer, or null
// when there is no file, it is empty, or buffer is null or length is 0.
char* crash_handler_get_last_crash_once(char* buffer, size_t length);

// The crash file path in use (for tests and diagnostics).
const char* crash_handler_path();
