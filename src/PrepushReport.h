// Record of the current MP4 prepush (video, format, clip and the results of
// its steps), filled by the prepush side and passed by value to
// ORBReportHelper::ReportPrepushInfo. The record has no lock of its own; the
// process-wide g_PrepushReport is read and replaced under its cell's lock.
#pragma once

#include <string>

#include "publiclib/Mutex.h"

struct PrepushReport {
  std::string vid;
  int vid_format = -1;
  int clip = -1;
  int prepush_cgi_error_code = -1;
  int prepush_error_code = -1;
  int prepush_error_type = -1;
  int getvinfo_cgi_error_code = -1;
  int getvinfo_error_code = -1;
  int getvinfo_error_type = -1;
  int getvkey_cgi_error_code = -1;
  int getvkey_error_code = -1;
  int getvkey_error_type = -1;
  int download_error_code = -1;

  // Empty vid and every result -1, the state at load.
  void Reset() { *this = PrepushReport(); }
};

// The record of the current MP4 prepush, shared by the timer and TCP layer
// threads. Every operation takes the cell's lock for its own duration only.
class PrepushReportCell {
 public:
  PrepushReport Get() const {
    publiclib::AutoLock lock(m_mutex);
    return m_report;
  }
  void Set(const PrepushReport& report) {
    publiclib::AutoLock lock(m_mutex);
    m_report = report;
  }
  void Reset() { Set(PrepushReport()); }
  // Runs f(record&) under the lock; f must not call back into the cell.
  template <class F>
  void Update(F f) {
    publiclib::AutoLock lock(m_mutex);
    f(m_report);
  }

 private:
  mutable publiclib::Mutex m_mutex;
  PrepushReport m_report GUARDED_BY(m_mutex);
};

extern PrepushReportCell g_PrepushReport;
