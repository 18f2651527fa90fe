// Messages of the storage layer: printed to standard output, one line each,
// not through the log service. Any thread; each message is one write.
#pragma once

namespace storage {

// Formats the message and ends it with a line break (unless the text already
// ends with one), then flushes standard output.
void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace storage
