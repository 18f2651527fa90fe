// Entry points of the download core: start and stop of the download engine
// and the local HTTP server. Start-up and shut-down call them on the main
// thread.
#pragma once

namespace downloader {
// Applies a non-null configuration text, seeds the random generator and
// counts the initialisation. 0, or -1 when the engine or a server cannot be
// started.
int Init(const char* configStr);
// Decrements the initialisation count; the engine stops when it reaches 0. 0.
int DeInit();
// Number of Init calls not yet undone.
int InitCount();
}  // namespace downloader
