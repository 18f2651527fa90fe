// Reader of the time service's XML answer: a root element whose children "s"
// (success when its text begins with 'o'), "em" (error code), "t" (server
// time, seconds) and "rand" (rand string) are read. Any bytes are accepted;
// an answer that does not parse reads as having no root. One thread uses an
// object; no lock.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <tinyxml2.h>

#include <string>

class CSyncTime {
 public:
  CSyncTime(const char* data, size_t len);

  // True when the root has an "s" whose text begins with 'o'.
  bool IsSuccess() const;
  // "em" as an int (0 when not an int); -1 without root or "em".
  int GetErrorCode() const;
  // "t" as a signed 64-bit decimal; -1 without root, "t" or a number in it.
  int64_t GetTime() const;
  // The text of "rand"; empty without root or "rand".
  std::string GetRandFlagStr() const;

 private:
  // The text of the root's child name, null when absent or empty.
  const char* ChildText(const char* name) const;

  tinyxml2::XMLDocument m_doc;
  bool m_parsed = false;
};
