// The XML video-information document ("vinfo") of an HLS video and the rule
// that decides whether it describes a downloadable video. One object per
// request client; not locked (its owner serialises the calls). Parse never
// throws; a text it cannot read returns false.
#pragma once

#include <tinyxml2.h>

#include <map>
#include <string>
#include <vector>

namespace zmp2p {

class CVideoInfo {
 public:
  virtual ~CVideoInfo() = default;
  // root/type as int, or -1 when there is no root or no type element.
  virtual int GetErrorTye() const;

  // True when text[0..length) is a document whose root/s begins with 'o'
  // and whose clip list holds for its dltype (3: every clip has url and vt).
  bool Parse(const char* text, unsigned long length);

  // The document last parsed (also used for the envelope of encrypted
  // answers).
  tinyxml2::XMLDocument& Doc() { return m_doc; }
  const tinyxml2::XMLDocument& Doc() const { return m_doc; }
  const std::string& Text() const { return m_vinfoText; }
  const std::vector<std::string>& Urls() const { return m_urls; }
  const std::vector<std::string>& Vts() const { return m_vts; }
  const std::vector<std::string>& Pts() const { return m_pts; }
  const std::map<std::string, int>& FormatIds() const { return m_formatIds; }
  const std::map<int, int>& FormatIflags() const { return m_formatIflags; }
  const std::string& SelectedFormatName() const { return m_selectedFormatName; }
  const std::string& SelectedFormatId() const { return m_selectedFormatId; }
  const std::string& M3u8() const { return m_m3u8; }

  // Text of an element (empty when absent or empty) and its decimal value
  // (0 when absent, empty or no number).
  static std::string ElementText(const tinyxml2::XMLElement* e);
  static int ElementInt(const tinyxml2::XMLElement* e);
  // The element at a '/'-separated path below parent; null when absent.
  static const tinyxml2::XMLElement* Child(const tinyxml2::XMLElement* parent, const char* path);

 private:
  std::string m_vinfoText;
  tinyxml2::XMLDocument m_doc;
  std::map<std::string, int> m_formatIds;
  std::map<int, int> m_formatIflags;
  std::vector<std::string> m_urls, m_vts, m_pts;
  std::string m_selectedFormatName, m_selectedFormatId;
  std::string m_m3u8;
};

}  // namespace zmp2p
