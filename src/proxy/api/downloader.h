// Entry points of the download core: start and stop of the download engine
// and of the local HTTP server. Start-up and shut-down call them on the main
// thread; Init and DeInit serialise on gMutex.
#pragma once

#include <atomic>

#include "publiclib/Mutex.h"

struct ls_server;

namespace downloader {
extern publiclib::Mutex gMutex;       // guards Init and DeInit
extern int gInitCounter;              // Init calls not yet undone
extern ls_server* gpLocalHttpServer;  // null while no server runs
// First port tried for the local server and how many in a row (11596, 100).
extern int LocalServerPortStart;
extern int LocalServerPortCount;

// Applies a non-null configuration text, seeds the random generator and
// counts the call; the first call starts the local server on the first free
// port of the range. 0; -1 when no port yields a server or its thread cannot
// start (then nothing stays allocated or bound).
int Init(const char* configStr);
// Undoes one Init; the one that brings the count to 0 stops and destroys the
// server, then empties the play-data registry. 0.
int DeInit();
// Number of Init calls not yet undone.
int InitCount();
// The port the local server listens on; 0 before it started.
int dmGetLocalServerPort();
}  // namespace downloader

extern std::atomic<int> gLocalServerPort;
