/*
 * Puts values of the HLS information exchange into their wire form and reads the answers back.
 * Outgoing text is form-encoded, or sealed by the module and written as URL-safe Base64. An
 * incoming envelope takes the way back: XML, Base64, decryption, a second XML parse, and a rebuilt
 * document as text. Failure shows in the return value: an empty string, -1 or a VINFO_DECODE_*
 * code.
 */
#include "app/prepush/hls/HlsVinfoProtocol.h"

#include <cjson/cJSON.h>
#include <string.h>

#include <vector>

#include "platform/meshcore/meshcoreEx.h"

namespace prepush {

using tinyxml2::XMLElement;

std::string FormEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Worst case: each byte grows to three characters, so the loop never has to reallocate.
  out.reserve(text.size() * 3);
  // The bytes are read as unsigned so that values from 0x80 up give a table index of 0 to 15; a
  // signed char would shift to a negative index.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High half first, then low: '/' is 0x2F, so kHex[2] and kHex[15] give "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

int ParseAdsAnswer(const char* data, int length, std::string& key) {
  if (data == nullptr || length <= 0) return -1;
  cJSON* root = cJSON_ParseWithLength(data, static_cast<size_t>(length));
  if (root == nullptr) return -1;
  int rc = -1;
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, "adsessionkey");
  if (cJSON_IsString(item) && item->valuestring != nullptr) {
    // Copies the text while the tree still owns it; cJSON_Delete below frees valuestring with the
    // rest.
    key = item->valuestring;
    rc = 0;
  }
  cJSON_Delete(root);
  return rc;
}

std::string AESGCMEncryptAndBase64Encode(const std::string& text) {
  // Room for the module's frame (nonce and tag) around the text.
  const size_t cap = text.size() + 64;
  // Keeps the int casts below in range, with room left for Base64 growing the sealed bytes by a
  // third.
  if (cap > 0x7FFFFFFF / 2) return std::string();
  std::vector<unsigned char> sealed(cap);
  const int n =
      ZMP2P_AESGCMEncrypt(reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()), sealed.data(), static_cast<int>(cap));
  if (n <= 0 || static_cast<size_t>(n) > cap) return std::string();
  // Four characters for each started group of three bytes, plus the NUL: n = 20 gives 22 / 3 = 7
  // groups, so 29 characters.
  std::vector<char> b64((static_cast<size_t>(n) + 2) / 3 * 4 + 1);
  const int m = ZMP2P_Base64Encode(sealed.data(), n, b64.data(), static_cast<int>(b64.size()));
  if (m <= 0) return std::string();
  std::string out;
  for (size_t i = 0; i < b64.size() && b64[i] != '\0'; ++i) {
    char c = b64[i];
    if (c == '=') break;  // padding dropped
    if (c == '+') c = '-';
    if (c == '/') c = '_';
    out.push_back(c);
  }
  return out;
}

namespace {

// root must belong to doc, since a tinyxml2 node can only be inserted into the document that
// created it.
void AppendText(tinyxml2::XMLDocument& doc, XMLElement* root, const char* name,
                const std::string& text) {
  XMLElement* e = doc.NewElement(name);
  e->SetText(text.c_str());
  root->InsertEndChild(e);
}

// Called for any m below 1, so a decrypt result of 0 (no plain text) lands in the default case
// too.
int DecryptCode(int m) {
  switch (m) {
    case -1:
      return VINFO_DECODE_AES_ARG;
    case -2:
      return VINFO_DECODE_AES_SIZE;
    case -3:
      return VINFO_DECODE_AES_AUTH;
    default:
      return VINFO_DECODE_AES_OTHER;
  }
}

// Writable arrays, not literals, because ZMP2P_LogInfo takes a plain char pointer.
char g_noBaseMsg[] = "DecodeDecryptRebaseXML error, could not get <base> xml element";
char g_base64Msg[] = "DecodeDecryptRebaseXML error, base64 decode fail";

// Each stage returns its own code at the first failure, and result is assigned only in the last
// step. The null test comes before the length test, so null data with length 0 answers
// VINFO_DECODE_NULL.
int Decode(zmp2p::CVideoInfo& record, const char* data, int length, std::string& result) {
  if (data == nullptr) return VINFO_DECODE_NULL;
  if (length < 1) return VINFO_DECODE_EMPTY;
  tinyxml2::XMLDocument& envelope = record.Doc();
  // strnlen ends the text at the first NUL or at length, so data may come with or without a
  // terminator.
  if (envelope.Parse(data, strnlen(data, static_cast<size_t>(length))) != tinyxml2::XML_SUCCESS)
    return VINFO_DECODE_XML;
  const XMLElement* eroot = envelope.RootElement();
  if (eroot == nullptr) return VINFO_DECODE_NO_ROOT;
  const XMLElement* baseEl = eroot->FirstChildElement("base");
  if (baseEl == nullptr) {
    ZMP2P_LogInfo(g_noBaseMsg, 0);
    return VINFO_DECODE_NO_BASE;
  }
  std::string base = zmp2p::CVideoInfo::ElementText(baseEl);
  if (base.size() > kMaxBaseChars) {
    ZMP2P_LogInfo(g_base64Msg, 0);
    return VINFO_DECODE_BASE64;
  }
  // Undoes the URL-safe alphabet before the standard decoder sees the text.
  for (char& c : base) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // Restores the dropped padding: 6 characters become 8 with "==", 7 become 8 with "=". After the
  // first line has padded, the remainder is 0, so the second does not fire. A remainder of 1 gets
  // no padding.
  if (base.size() % 4 == 2) base += "==";
  if (base.size() % 4 == 3) base += "=";
  unsigned char bytes[2048];
  // Goes in as the capacity of bytes and comes back as the decoded length.
  int n = sizeof(bytes);
  if (ZMP2P_Base64Decode(base.c_str(), static_cast<int>(base.size()), bytes, &n) != 0 || n < 0 ||
      n > static_cast<int>(sizeof(bytes))) {
    ZMP2P_LogInfo(g_base64Msg, 0);
    return VINFO_DECODE_BASE64;
  }
  // The buffer is zeroed and one byte longer than the longest accepted text, so an accepted text
  // has a NUL behind it. A result that fills all 2048 bytes is refused below.
  unsigned char plain[kMaxPlainBytes + 1];
  memset(plain, 0, sizeof(plain));
  const int m = ZMP2P_AESGCMDecrypt(bytes, n, plain, sizeof(plain));
  if (m < 1) return DecryptCode(m);
  if (m > kMaxPlainBytes) return VINFO_DECODE_AES_SIZE;

  const std::string em = eroot->FirstChildElement("em") != nullptr
                             ? zmp2p::CVideoInfo::ElementText(eroot->FirstChildElement("em"))
                             : std::string("0");
  // An envelope without <s> counts as "o" and therefore gets dltype and ch below.
  const std::string s = eroot->FirstChildElement("s") != nullptr
                            ? zmp2p::CVideoInfo::ElementText(eroot->FirstChildElement("s"))
                            : std::string("o");
  tinyxml2::XMLDocument inner;
  const char* text = reinterpret_cast<const char*>(plain);
  XMLElement* iroot = nullptr;
  if (inner.Parse(text, strnlen(text, static_cast<size_t>(m))) == tinyxml2::XML_SUCCESS)
    iroot = inner.RootElement();
  if (iroot == nullptr) {
    // The decrypted text itself stays out of the log: its length only.
    char msg[128];
    snprintf(msg, sizeof(msg),
             "DecodeDecryptRebaseXML error, could not parse decrpyted xml. (%d bytes)", m);
    ZMP2P_LogInfo(msg, sizeof(msg));
    return VINFO_DECODE_INNER_XML;
  }
  AppendText(inner, iroot, "em", em);
  AppendText(inner, iroot, "s", s);
  if (!s.empty() && s[0] == 'o') {
    AppendText(inner, iroot, "dltype", "3");
    // vst is read from the decrypted document, not the envelope; the text "8" gives ch 1, anything
    // else 0.
    const std::string vst =
        zmp2p::CVideoInfo::ElementText(zmp2p::CVideoInfo::Child(iroot, "vl/vi/vst"));
    AppendText(inner, iroot, "ch", vst == "8" ? "1" : "0");
  }
  tinyxml2::XMLPrinter printer;
  inner.Print(&printer);
  // CStrSize counts the terminator: a document of 10 characters reports 11.
  const int printed = printer.CStrSize() - 1;  // without the NUL
  if (printed < 0 || static_cast<size_t>(printed) > kMaxRebuiltChars) return VINFO_DECODE_TOO_LONG;
  result.assign(printer.CStr(), static_cast<size_t>(printed));
  return VINFO_DECODE_OK;
}

}  // namespace

int DecodeDecryptRebaseXML(zmp2p::CVideoInfo& record, const char* data, int length,
                           std::string& result) {
  // Cleared up front because the early returns in Decode never touch result; old text would
  // otherwise survive a failure.
  result.clear();
  const int code = Decode(record, data, length, result);
  if (code != VINFO_DECODE_OK) result.clear();
  return code;
}

}  // namespace prepush
