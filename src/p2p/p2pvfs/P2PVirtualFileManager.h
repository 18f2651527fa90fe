// Owner of every virtual file of the process (singleton through
// publiclib::Singleton<P2PVirtualFileManager>). This form holds the two
// resource bounds the configuration answer sets; the file list, the lookups
// and the timer join it with the virtual files. Any thread may call; every
// member is read and written under the manager's recursive mutex.
#pragma once

#include <stdint.h>

#include <string>

#include "publiclib/Mutex.h"
#include "publiclib/TimerThread.h"

class P2PVirtualFileManager {
 public:
  P2PVirtualFileManager();

  // Arms the manager's 1000 ms timer (start-up, main thread). 0.
  int Init();
  // Disarms the timer and releases the virtual files (shut-down). 0.
  int DeInit();
  // Timer callback, on the timer thread.
  void OnTimer(int timerId, int tick);

  // Memory budget of the blocks in bytes; a negative value is ignored.
  void setMaxMemorySize(int64_t bytes);
  // Files held without trimming; 0 or below is ignored.
  void setMaxVirtualFileNumInMemory(int n);

  int64_t getMaxMemorySize();
  int getMaxVirtualFileNumInMemory();

  // Appends the statistics text to text: a title line with the number of
  // files and their memory, then one line per file (none while this form
  // holds no files). Under the manager's mutex.
  void getStatInfo2(std::string& text);

 private:
  int64_t maxMemorySize;  // 10 MiB
  int maxFileNum;         // 100
  publiclib::Mutex mutex;
  publiclib::TimerT<P2PVirtualFileManager> timer;
};
