// A wake-up descriptor for a thread that sleeps in select: an eventfd that
// Notify makes readable until the sleeping thread calls Drain. Open and Close
// are called by the owner while the thread is not running; Notify from any
// thread; Drain by the sleeping thread.
// Open fails (false, no descriptor) when no eventfd can be made or it is too
// large for select; the owner then bounds its select passes instead.
#pragma once

#include <stdint.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>

namespace publiclib {

class WakeEvent {
 public:
  WakeEvent() = default;
  ~WakeEvent() { Close(); }
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  bool Open() {
    if (m_fd.load() >= 0) return true;
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return false;
    if (fd >= FD_SETSIZE) {
      close(fd);
      return false;
    }
    m_fd.store(fd);
    return true;
  }
  void Close() {
    const int fd = m_fd.exchange(-1);
    if (fd >= 0) close(fd);
  }
  void Notify() {
    const int fd = m_fd.load();
    if (fd < 0) return;
    const uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof(one));
    (void)ignored;
  }
  void Drain() {
    const int fd = m_fd.load();
    if (fd < 0) return;
    uint64_t count;
    ssize_t ignored = read(fd, &count, sizeof(count));
    (void)ignored;
  }
  // The descriptor to watch for reading, -1 when not open.
  int Fd() const { return m_fd.load(); }

 private:
  std::atomic<int> m_fd{-1};
};

}  // namespace publiclib
