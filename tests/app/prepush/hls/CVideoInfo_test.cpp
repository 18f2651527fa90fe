// The success rule of the video-information record and what it keeps.
#include "app/prepush/hls/CVideoInfo.h"

#include <gtest/gtest.h>

#include <string>

using zmp2p::CVideoInfo;

namespace {
// Puts s first and body after it as siblings under root; each caller supplies the rest of the
// document.
std::string Doc(const std::string& s, const std::string& body) {
  return "<root><s>" + s + "</s>" + body + "</root>";
}
// A complete entry: url, vt and pt each add one to the counts in the table.
const char kUi[] = "<ui><url>http://c/1</url><vt>11</vt><hls><pt>p1</pt></hls></ui>";
}  // namespace

TEST(CVideoInfo, SuccessRuleTable) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    // The counts are checked on failing rows too, since what was read before the failure stays in
    // the record. With dltype 3, a full entry followed by one without url returns false but keeps
    // 1, 1 and 1. An entry without pt still adds its url and vt and then ends the walk: placed
    // first, it gives 1, 1, 0 and the full entry after it is never read. With dltype 5 nothing is
    // collected, even from a full entry.
    size_t urls, vts, pts;
  } cases[] = {
      {"failure s", Doc("f", "<type>-3</type><em>85</em>"), false, 0, 0, 0},
      {"empty s", Doc("", "<vl><vi><ul/></vi></vl>"), false, 0, 0, 0},
      {"no ul", Doc("o", "<dltype>3</dltype><vl><vi/></vl>"), false, 0, 0, 0},
      {"dltype 3 second ui without pt",
       Doc("o", std::string("<dltype>3</dltype><vl><vi><ul>") + kUi +
                    "<ui><url>http://c/2</url><vt>12</vt></ui></ul></vi></vl>"),
       true, 2, 2, 1},
      {"dltype 3 first ui without pt ends the walk",
       Doc("o", std::string("<dltype>3</dltype><vl><vi><ul><ui><url>u</url><vt>1</vt></ui>") + kUi +
                    "</ul></vi></vl>"),
       true, 1, 1, 0},
      {"dltype 3 ui without url",
       Doc("o", std::string("<dltype>3</dltype><vl><vi><ul>") + kUi +
                    "<ui><vt>12</vt></ui></ul></vi></vl>"),
       false, 1, 1, 1},
      {"dltype 3 ui without vt",
       Doc("o", "<dltype>3</dltype><vl><vi><ul><ui><url>u</url></ui></ul></vi></vl>"), false, 1, 0,
       0},
      {"dltype 3 without ui", Doc("o", "<dltype>3</dltype><vl><vi><ul/></vi></vl>"), false, 0, 0,
       0},
      {"dltype 5",
       Doc("o", std::string("<dltype>5</dltype><vl><vi><ul>") + kUi + "</ul></vi></vl>"), true, 0,
       0, 0},
      {"no dltype", Doc("ok", "<vl><vi><ul/></vi></vl>"), true, 0, 0, 0},
      {"dltype 8",
       Doc("o",
           "<dltype>8</dltype><vl><vi><ul><ui><vt>1</vt></ui><m3u8>#EXT</m3u8></ul></vi></vl>"),
       true, 0, 1, 0},
      {"not xml", "<root><s>o</s>", false, 0, 0, 0},
      {"no root", "<!-- nothing -->", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // A fresh record per row, so that no count can carry over from the row before.
    CVideoInfo info;
    EXPECT_EQ(info.Parse(c.text.c_str(), c.text.size()), c.ok) << c.name;
    EXPECT_EQ(info.Urls().size(), c.urls) << c.name;
    EXPECT_EQ(info.Vts().size(), c.vts) << c.name;
    EXPECT_EQ(info.Pts().size(), c.pts) << c.name;
  }
}

TEST(CVideoInfo, StoresTheTextOnlyPastTheStatusCheckAndReadsTheErrorType) {
  CVideoInfo info;
  // A null text and a zero length are both refused before anything is stored.
  EXPECT_FALSE(info.Parse(nullptr, 5));
  EXPECT_FALSE(info.Parse("<a/>", 0));
  EXPECT_EQ(info.GetErrorTye(), -1);  // nothing parsed
  const std::string failed = Doc("f", "<type>-3</type>");
  EXPECT_FALSE(info.Parse(failed.c_str(), failed.size()));
  // A well-formed document with a failure status is still kept, which is how its error type can be
  // read afterwards.
  EXPECT_EQ(info.Text(), failed);
  EXPECT_EQ(info.GetErrorTye(), -3);
  // Text that does not parse must not replace the stored one, so the failed document above is
  // still there.
  EXPECT_FALSE(info.Parse("<x", 2));  // parse error: text kept
  EXPECT_EQ(info.Text(), failed);
  const std::string noType = Doc("o", "<dltype>5</dltype><vl><vi><ul/></vi></vl>");
  EXPECT_TRUE(info.Parse(noType.c_str(), noType.size()));
  EXPECT_EQ(info.Text(), noType);
  // The type belongs to the latest document: this one has none, so the earlier -3 is gone and the
  // value is -1 again.
  EXPECT_EQ(info.GetErrorTye(), -1);
  // A NUL inside the length ends the document.
  const std::string withNul = noType + std::string("\0junk", 5);
  EXPECT_TRUE(info.Parse(withNul.data(), withNul.size()));
  // Only the part before the NUL is kept, so the stored text is shorter than the length passed in.
  EXPECT_EQ(info.Text(), noType);
}

TEST(CVideoInfo, FormatTableAndSelectedFormatInOrder) {
  // Each fi entry tests one rule: a plain one, one not selected, one without id, one with leading
  // zeros and a non-numeric iflag, and one whose id is 130 digits long.
  const std::string text = Doc("o",
                               "<fl><fi><id>10</id><name>sd</name><sl>1</sl><iflag>3</iflag></fi>"
                               "<fi><id>20</id><name>hd</name><sl>0</sl></fi>"
                               "<fi><name>noid</name><sl>1</sl></fi>"
                               "<fi><id>0030</id><name>fhd</name><sl>1</sl><iflag>x</iflag></fi>"
                               "<fi><id>" +
                                   std::string(130, '9') +
                                   "</id><name>long</name></fi></fl>"
                                   "<dltype>5</dltype><vl><vi><ul/></vi></vl>");
  CVideoInfo info;
  ASSERT_TRUE(info.Parse(text.c_str(), text.size()));
  EXPECT_EQ(info.FormatIds().at("sd"), 10);
  EXPECT_EQ(info.FormatIds().at("hd"), 20);
  EXPECT_EQ(info.FormatIds().at("fhd"), 30);
  EXPECT_EQ(info.FormatIds().at("long"), 0);  // an id text over 127 characters
  // An entry without an id gets no row in the table, even though its sl is 1.
  EXPECT_EQ(info.FormatIds().count("noid"), 0u);
  EXPECT_EQ(info.SelectedFormatName(), "fhd");  // sl "0" kept sd, the later "1" won
  // The selected id keeps its original text, leading zeros included, while the table holds the
  // number 30.
  EXPECT_EQ(info.SelectedFormatId(), "0030");
  EXPECT_EQ(info.FormatIflags().at(10), 3);
  // An iflag that is not a number is stored as 0 and the entry is kept.
  EXPECT_EQ(info.FormatIflags().at(30), 0);
}
