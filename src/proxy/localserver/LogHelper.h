// The playback side's plain trace helper: one line on standard output, apart
// from the log service. Any thread; no lock beyond stdio's own. Nothing in the
// daemon calls it.
#pragma once

// Formats the message (cut to 2047 characters) and prints
// "PR:<file>:<line>[<line>]<function> <message>\n" to standard output; n is
// not used, a null file or function prints as empty.
void LogHelper_Out_Log(const char* file, int n, int line, const char* function, const char* format,
                       ...) __attribute__((format(printf, 5, 6)));
