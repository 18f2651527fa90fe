/* A preload shim that models slow flash storage for the download
 * benchmarks: every fsync and fdatasync of the process takes
 * VIDHUB_SYNC_DELAY_MS milliseconds (default 10) longer.
 *
 *   LD_PRELOAD=build/bench/libvidhub_sync_delay.so build/bench/vidhub_bench ...
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

static long DelayMs(void) {
  static long ms = -1;
  if (ms < 0) {
    const char* text = getenv("VIDHUB_SYNC_DELAY_MS");
    ms = text != NULL ? atol(text) : 10;
    if (ms < 0) ms = 0;
  }
  return ms;
}

static void Delay(void) {
  struct timespec ts = {DelayMs() / 1000, (DelayMs() % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

int fsync(int fd) {
  static int (*real)(int) = NULL;
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  Delay();
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int) = NULL;
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  Delay();
  return real(fd);
}

/* Marks the process as slowed, for the benchmark's label. */
long vidhub_sync_delay_ms(void) { return DelayMs(); }
