// The envelope of encrypted video-information answers against the module
// stand-in's AES-GCM and Base64, the form encoding and the ads answer.
#include "app/prepush/hls/HlsVinfoProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/MeshcoreModule.h"
#include "support/OwnProcess.h"

// These cases need a process of their own: the external module, once loaded, stays loaded for the
// process.
VIDHUB_OWN_PROCESS("HlsVinfoProtocol.EachDecodeFailureHasItsCodeAndAnEmptyResult");
VIDHUB_OWN_PROCESS("HlsVinfoProtocol.NoEncryptEntryPointGivesAnEmptyBase");

using testsupport::MeshcoreModule;

namespace {

// URL-safe Base64 of the module's AES-GCM frame of text, padding dropped.
std::string Seal(const std::string& text) { return prepush::AESGCMEncryptAndBase64Encode(text); }

std::string Envelope(const std::string& base, const std::string& extra = "<s>o</s>") {
  return "<root>" + extra + "<base>" + base + "</base></root>";
}

int Decode(const std::string& answer, std::string& out) {
  zmp2p::CVideoInfo record;
  return prepush::DecodeDecryptRebaseXML(record, answer.data(), static_cast<int>(answer.size()),
                                         out);
}

}  // namespace

TEST(HlsVinfoProtocol, FormEncodingKeepsOnlyLettersAndDigits) {
  EXPECT_EQ(prepush::FormEncode("aZ09 =&-._~/%"), "aZ09+%3D%26%2D%2E%5F%7E%2F%25");
  EXPECT_EQ(prepush::FormEncode(std::string("\xff\x00", 2)), "%FF%00");
}

TEST(HlsVinfoProtocol, AdsAnswerTakesOnlyAStringKey) {
  struct Case {
    const char* answer;
    int rc;
    const char* key;
  } cases[] = {{"{\"adsessionkey\":\"k1\"}", 0, "k1"},
               {"{\"adsessionkey\":12}", -1, "old"},
               {"{\"other\":\"x\"}", -1, "old"},
               {"not json", -1, "old"},
               {"[\"adsessionkey\"]", -1, "old"}};
  for (const Case& c : cases) {
    std::string key = "old";
    EXPECT_EQ(prepush::ParseAdsAnswer(c.answer, static_cast<int>(strlen(c.answer)), key), c.rc)
        << c.answer;
    EXPECT_EQ(key, c.key) << c.answer;
  }
  std::string key = "old";
  EXPECT_EQ(prepush::ParseAdsAnswer(nullptr, 4, key), -1);
}

TEST(HlsVinfoProtocol, RebuildsTheInnerDocumentFromTheEnvelope) {
  MeshcoreModule module(MESHCORE_MODULE);
  ASSERT_TRUE(module.Loaded());
  const std::string inner =
      "<root><vl><vi><vst>8</vst><ul><ui><url>u</url><vt>1</vt></ui></ul></vi></vl></root>";
  const std::string base = Seal(inner);
  ASSERT_FALSE(base.empty());
  EXPECT_EQ(base.find_first_of("+/="), std::string::npos);

  std::string out;
  ASSERT_EQ(Decode(Envelope(base, "<s>o</s><em>0</em>"), out), 0);
  zmp2p::CVideoInfo check;
  ASSERT_TRUE(check.Parse(out.c_str(), out.size())) << out.size();
  const tinyxml2::XMLElement* root = check.Doc().RootElement();
  EXPECT_EQ(zmp2p::CVideoInfo::ElementText(root->FirstChildElement("em")), "0");
  EXPECT_EQ(zmp2p::CVideoInfo::ElementText(root->FirstChildElement("s")), "o");
  EXPECT_EQ(zmp2p::CVideoInfo::ElementText(root->FirstChildElement("dltype")), "3");
  EXPECT_EQ(zmp2p::CVideoInfo::ElementText(root->FirstChildElement("ch")), "1");

  // vst other than "8": ch 0; an envelope without s gets s "o" (and the rest).
  const std::string base2 = Seal("<root><vl><vi><vst>2</vst></vi></vl></root>");
  ASSERT_EQ(Decode(Envelope(base2, "<em>7</em>"), out), 0);
  ASSERT_TRUE(check.Doc().Parse(out.c_str()) == tinyxml2::XML_SUCCESS);
  root = check.Doc().RootElement();
  EXPECT_EQ(zmp2p::CVideoInfo::ElementText(root->FirstChildElement("em")), "7");
  EXPECT_EQ(zmp2p::CVideoInfo::ElementText(root->FirstChildElement("s")), "o");
  EXPECT_EQ(zmp2p::CVideoInfo::ElementText(root->FirstChildElement("ch")), "0");

  // A failed envelope s: no dltype and no ch; em "0" when the envelope has none.
  ASSERT_EQ(Decode(Envelope(base2, "<s>f</s>"), out), 0);
  ASSERT_TRUE(check.Doc().Parse(out.c_str()) == tinyxml2::XML_SUCCESS);
  root = check.Doc().RootElement();
  EXPECT_EQ(zmp2p::CVideoInfo::ElementText(root->FirstChildElement("em")), "0");
  EXPECT_EQ(zmp2p::CVideoInfo::ElementText(root->FirstChildElement("s")), "f");
  EXPECT_EQ(root->FirstChildElement("dltype"), nullptr);
  EXPECT_EQ(root->FirstChildElement("ch"), nullptr);
}

TEST(HlsVinfoProtocol, PaddingIsRestoredByLength) {
  MeshcoreModule module(MESHCORE_MODULE);
  ASSERT_TRUE(module.Loaded());
  // Frame length = text + 28; Base64 length mod 4: 0 (no padding lost),
  // 2 ("==" lost) and 3 ("=" lost).
  for (size_t extra = 0; extra < 3; ++extra) {
    const std::string inner = "<r>" + std::string(extra, 'x') + "</r>";
    const std::string base = Seal(inner);
    std::string out;
    EXPECT_EQ(Decode(Envelope(base), out), 0) << base.size() % 4;
  }
  // A length of 1 mod 4 is no Base64.
  std::string out;
  EXPECT_EQ(Decode(Envelope(Seal("<r>x</r>") + "A"), out), prepush::VINFO_DECODE_BASE64);
}

TEST(HlsVinfoProtocol, EachDecodeFailureHasItsCodeAndAnEmptyResult) {
  MeshcoreModule module(MESHCORE_MODULE);
  ASSERT_TRUE(module.Loaded());
  std::string tampered = Seal("<root/>");
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  struct Case {
    std::string answer;
    int code;
  } cases[] = {
      {"", -1},
      {"<root", -2},
      {"<!-- c -->", -3},
      {"<root><s>o</s></root>", 0x9004},
      {Envelope("!!!!"), 0x9003},
      {Envelope(std::string(2046, 'A')), 0x9003},  // base over 2045 characters
      {Envelope("AAAA"), 0x9005},                  // too short for a frame
      {Envelope(tampered), 0x9007},                // authentication fails
      {Envelope(Seal("not xml <")), 0x9001},
      {Envelope(Seal(std::string(1400, ' '))), 0x9001},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(Decode(c.answer, out), c.code) << c.answer.size();
    EXPECT_TRUE(out.empty());
  }
  std::string out = "stale";
  zmp2p::CVideoInfo record;
  EXPECT_EQ(prepush::DecodeDecryptRebaseXML(record, nullptr, 3, out), 0x9000);
  EXPECT_TRUE(out.empty());
  // The module log carries the fixed messages, never the decrypted text.
  const std::string log = MeshcoreModule::CallLog();
  EXPECT_NE(log.find("could not get <base> xml element"), std::string::npos);
  EXPECT_NE(log.find("could not parse decrpyted xml. (9 bytes)"), std::string::npos);
  EXPECT_EQ(log.find("not xml <"), std::string::npos);
}

TEST(HlsVinfoProtocol, OversizeInputsAreDecodeErrors) {
  MeshcoreModule module(MESHCORE_MODULE);
  ASSERT_TRUE(module.Loaded());
  // A plain text of 2048 bytes does not fit the decrypt buffer; 1500 bytes
  // do (base of 2038 characters).
  const std::string big = "<r>" + std::string(1500 - 7, 'x') + "</r>";
  std::string out;
  EXPECT_EQ(Decode(Envelope(Seal(big)), out), 0);
  // A rebuilt document over 4095 characters: many small elements, each
  // printed on its own indented line.
  std::string many = "<r>";
  while (many.size() < 1470) many += "<a><b><c/></b></a>";
  many += "</r>";
  ASSERT_LT(Seal(many).size(), 2046u);
  EXPECT_EQ(Decode(Envelope(Seal(many)), out), prepush::VINFO_DECODE_TOO_LONG);
  EXPECT_TRUE(out.empty());
}

TEST(HlsVinfoProtocol, NoEncryptEntryPointGivesAnEmptyBase) {
  MeshcoreModule module(MESHCORE_BARE_MODULE);
  ASSERT_TRUE(module.Loaded());
  EXPECT_EQ(prepush::AESGCMEncryptAndBase64Encode("platform=1&vid=v"), "");
  std::string out;
  EXPECT_EQ(Decode(Envelope("AAAA"), out), 0x9003);  // no Base64 entry point
}
