/*
 * Reads a vinfo document with tinyxml2 and copies its formats and clip addresses into plain
 * containers. Parse does the work, checking in turn the XML, the status in root/s, the format list
 * and the clip list that fits dltype; the static helpers accept null elements, so lookups can be
 * chained without tests. The containers are meant to be read after Parse returned true, since a
 * refused document can leave them old or half filled.
 */
#include "app/prepush/hls/CVideoInfo.h"

#include <string.h>

#include "publiclib/common_helper.h"

namespace zmp2p {

using tinyxml2::XMLElement;

std::string CVideoInfo::ElementText(const XMLElement* e) {
  if (e == nullptr) return std::string();
  // GetText gives null for an element that does not begin with text, such as <url/>.
  const char* t = e->GetText();
  return t != nullptr ? std::string(t) : std::string();
}

int CVideoInfo::ElementInt(const XMLElement* e) {
  const std::string t = ElementText(e);
  return StrToInt32(t.c_str(), static_cast<int>(t.size()), 10);
}

// Collects characters into name and goes down one level at each '/' and at the end. "vl/vi/ul"
// visits the first vl, its first vi, then the first ul in that; later siblings are not searched. A
// missing level ends the loop with null.
const XMLElement* CVideoInfo::Child(const XMLElement* parent, const char* path) {
  const XMLElement* e = parent;
  std::string name;
  for (const char* p = path; e != nullptr; ++p) {
    if (*p == '/' || *p == '\0') {
      e = e->FirstChildElement(name.c_str());
      name.clear();
      if (*p == '\0') break;
    } else {
      name += *p;
    }
  }
  return e;
}

int CVideoInfo::GetErrorTye() const {
  const XMLElement* root = m_doc.RootElement();
  const XMLElement* type = root != nullptr ? root->FirstChildElement("type") : nullptr;
  // A type element without a number gives 0, which differs from the -1 for a missing one.
  return type != nullptr ? ElementInt(type) : -1;
}

bool CVideoInfo::Parse(const char* text, unsigned long length) {
  if (text == nullptr || length == 0) return false;
  // The text may hold a NUL before length: the document ends there.
  const size_t n = strnlen(text, length);
  if (m_doc.Parse(text, n) != tinyxml2::XML_SUCCESS) return false;
  const XMLElement* root = m_doc.RootElement();
  if (root == nullptr) return false;
  const std::string s = ElementText(root->FirstChildElement("s"));
  // A refused answer keeps its text and its document, so the caller can still read error fields
  // from it, while the lists keep their earlier contents.
  if (s.empty() || s[0] != 'o') {
    m_vinfoText.assign(text, n);
    return false;
  }
  // What the previous document held goes; only this one's values stand.
  m_formatIds.clear();
  m_formatIflags.clear();
  m_urls.clear();
  m_vts.clear();
  m_pts.clear();
  m_m3u8.clear();
  if (const XMLElement* fl = root->FirstChildElement("fl")) {
    for (const XMLElement* fi = fl->FirstChildElement("fi"); fi != nullptr;
         fi = fi->NextSiblingElement("fi")) {
      const XMLElement* idEl = fi->FirstChildElement("id");
      const XMLElement* nameEl = fi->FirstChildElement("name");
      if (idEl == nullptr || nameEl == nullptr) continue;
      const std::string idText = ElementText(idEl);
      const int id = ElementInt(idEl);
      const std::string name = ElementText(nameEl);
      // If a name occurs twice, the later id replaces the earlier one.
      m_formatIds[name] = id;
      if (const XMLElement* sl = fi->FirstChildElement("sl")) {
        if (ElementInt(sl) != 0) {
          m_selectedFormatName = name;
          m_selectedFormatId = idText;
        }
      }
      if (const XMLElement* iflag = fi->FirstChildElement("iflag"))
        m_formatIflags[id] = ElementInt(iflag);
    }
  }
  const XMLElement* ul = Child(root, "vl/vi/ul");
  if (ul == nullptr) return false;
  const int dltype = ElementInt(root->FirstChildElement("dltype"));
  // Here url and vt are both optional, so the two lists may differ in length and must not be
  // paired by index. A dltype other than 8 or 3, or none at all, is accepted with the clip lists
  // empty.
  if (dltype == 8) {
    for (const XMLElement* ui = ul->FirstChildElement("ui"); ui != nullptr;
         ui = ui->NextSiblingElement("ui")) {
      if (const XMLElement* url = ui->FirstChildElement("url")) m_urls.push_back(ElementText(url));
      if (const XMLElement* vt = ui->FirstChildElement("vt")) m_vts.push_back(ElementText(vt));
    }
    if (const XMLElement* m3u8 = ul->FirstChildElement("m3u8")) m_m3u8 = ElementText(m3u8);
  } else if (dltype == 3) {
    const XMLElement* ui = ul->FirstChildElement("ui");
    if (ui == nullptr) return false;
    for (; ui != nullptr; ui = ui->NextSiblingElement("ui")) {
      const XMLElement* url = ui->FirstChildElement("url");
      if (url == nullptr) return false;
      m_urls.push_back(ElementText(url));
      const XMLElement* vt = ui->FirstChildElement("vt");
      if (vt == nullptr) return false;
      m_vts.push_back(ElementText(vt));
      const XMLElement* pt = Child(ui, "hls/pt");
      // With three clips where the second has no hls/pt, the result is two urls, two vts and one
      // pt. The third clip is not read, and Parse still returns true.
      if (pt == nullptr) break;  // the clips read so far stand
      m_pts.push_back(ElementText(pt));
    }
  }
  m_vinfoText.assign(text, n);
  return true;
}

}  // namespace zmp2p
