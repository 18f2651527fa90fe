// Record of the current MP4 prepush (video, format, clip and the results of
// its steps), filled by the prepush side and passed by value to
// ORBReportHelper::ReportPrepushInfo. It has no lock of its own.
#pragma once

#include <string>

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
