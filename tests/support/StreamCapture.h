// Captures what is written to a standard stream (std::cerr, std::clog)
// during a scope. One thread at a time.
#pragma once

#include <ostream>
#include <sstream>
#include <string>

namespace testsupport {

class StreamCapture {
 public:
  explicit StreamCapture(std::ostream& os) : m_os(os), m_old(os.rdbuf(m_buf.rdbuf())) {}
  ~StreamCapture() { m_os.rdbuf(m_old); }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;
  std::string Text() const { return m_buf.str(); }

 private:
  std::ostream& m_os;
  std::ostringstream m_buf;
  std::streambuf* m_old;
};

}  // namespace testsupport
