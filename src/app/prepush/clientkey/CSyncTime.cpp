/*
 * Parses the answer once in the constructor and serves every getter from the parsed document. The
 * getters go through ChildText, which folds a failed parse, a missing root, a missing child and an
 * empty text into one null, so each has a single missing case to map to its own default.
 */
#include "app/prepush/clientkey/CSyncTime.h"

#include <stdlib.h>

CSyncTime::CSyncTime(const char* data, size_t len) : m_doc(true, tinyxml2::PRESERVE_WHITESPACE) {
  if (data != nullptr && len > 0) m_parsed = m_doc.Parse(data, len) == tinyxml2::XML_SUCCESS;
}

// The pointer leads into m_doc and is valid only while this object lives; GetRandFlagStr therefore
// hands out a copy.
const char* CSyncTime::ChildText(const char* name) const {
  if (!m_parsed) return nullptr;
  const tinyxml2::XMLElement* root = m_doc.RootElement();
  if (root == nullptr) return nullptr;
  const tinyxml2::XMLElement* child = root->FirstChildElement(name);
  if (child == nullptr) return nullptr;
  const char* text = child->GetText();
  return text != nullptr && text[0] != '\0' ? text : nullptr;
}

bool CSyncTime::IsSuccess() const {
  const char* s = ChildText("s");
  return s != nullptr && s[0] == 'o';
}

int CSyncTime::GetErrorCode() const {
  const char* em = ChildText("em");
  if (em == nullptr) return -1;
  int v = 0;
  return tinyxml2::XMLUtil::ToInt(em, &v) ? v : 0;
}

int64_t CSyncTime::GetTime() const {
  const char* t = ChildText("t");
  if (t == nullptr) return -1;
  int64_t v = 0;
  return tinyxml2::XMLUtil::ToInt64(t, &v) ? v : -1;
}

std::string CSyncTime::GetRandFlagStr() const {
  const char* r = ChildText("rand");
  return r != nullptr ? std::string(r) : std::string();
}
