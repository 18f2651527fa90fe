/*
 * Requests the information of one video and turns the JSON answer into a CGIResult. Go builds the
 * form body and passes it to Start; the answer reaches ParseVinfoResult through the Parse
 * override, and ReadAnswer is given ReadInfo as the step that fills the result. ReadInfo works in
 * a fixed order (formats, video, DRM, duration, clips, URLs) and stops at the first required field
 * that is absent or of the wrong type. Optional fields keep their defaults, because the read
 * helpers write only on a type match.
 */
#include "app/prepush/mp4/CVInfoCGI.h"

#include <stdio.h>

#include "app/prepush/clientkey/ClientKey.h"
#include "app/prepush/clientkey/ClientKeyHelper.h"
#include "app/prepush/mp4/VideoCGIRequest.h"

namespace {
const char kFn[] = "ParseVinfoResult";
const VideoJsonCGI::Texts kTexts = {
    kFn, nullptr, VideoJsonCGI::kErrField, "[prepush]%s(), cgi return error !!!\n", false, "exem"};

// Leaves out untouched on a mismatch, which lets callers ignore the return value for optional
// fields. A number sent as a string, such as "5", does not count.
bool ReadInt(const Json::Value& v, const char* name, int& out) {
  const Json::Value& m = VideoJsonCGI::Member(v, name);
  if (!m.isInt()) return false;
  out = m.asInt();
  return true;
}

bool ReadText(const Json::Value& v, const char* name, std::string& out) {
  const Json::Value& m = VideoJsonCGI::Member(v, name);
  if (!m.isString()) return false;
  out = m.asString();
  return true;
}

// The first entry of a non-empty array member, or null.
const Json::Value* FirstOf(const Json::Value& v, const char* name) {
  const Json::Value& a = VideoJsonCGI::Member(v, name);
  if (!a.isArray() || a.empty()) return nullptr;
  // The unsigned index picks the array operator; a plain 0 could also be taken as a null member
  // name. The pointer refers into the parsed document and is valid only as long as that lives.
  return &a[0u];
}

// msg is used as the printf format, so it must hold exactly one %s, for the function name. A null
// msg fails silently.
int Fail(int code, const char* msg) {
  if (msg != nullptr) printf(msg, kFn);
  return code;
}
}  // namespace

CVInfoCGI::CVInfoCGI() : VideoJsonCGI(kTexts) {}

int CVInfoCGI::Go(const char* context) {
  if (m_vid.empty() && m_cid.empty()) return 1;
  using V = VideoCGIRequest;
  // The client key is made from the same id that ends the body: the vid if there is one, else the
  // cid.
  const std::string cKey = GetClientKey(!m_vid.empty() ? m_vid : m_cid);
  std::string body =
      "appVer=" + V::FormValue(GetAppVersion()) + "&cKey=" + V::FormValue(cKey) +
      "&otype=json&encryptVer=2.0&newplatform=10303&platform=10303&defnpayver=1&fhdswitch=0" +
      "&sb=" + std::to_string(m_sb) + "&dlna=" + std::to_string(m_dlna) +
      "&h265=" + std::to_string(m_h265) + "&ocx=" + std::to_string(m_ocx) +
      "&sdtfrom=" + std::to_string(m_sdtfrom) + "&uin=" + std::to_string(m_uin) +
      "&klong=" + std::to_string(m_klong) + "&device=21&lsky=";
  // The body so far ends in "&lsky=", so the token has to be the very next text appended. With uin
  // 0 the value stays empty and charge is left out.
  if (m_uin != 0) body += V::FormValue(m_lsky) + "&charge=1";
  // A dtype of 0 is sent and only a negative one left out, whereas ptime is sent only above 0.
  if (m_dtype >= 0) body += "&dtype=" + std::to_string(m_dtype);
  if (m_ptime > 0) body += "&ptime=" + std::to_string(m_ptime);
  // A named format wins; speed is sent only when no name is set.
  if (!m_defn.empty())
    body += "&defn=" + V::FormValue(m_defn);
  else if (m_speed > 0)
    body += "&speed=" + std::to_string(m_speed);
  if (!m_vid.empty())
    body += "&vid=" + V::FormValue(m_vid);
  else
    body += "&cid=" + V::FormValue(m_cid);
  return Start("/getclient", body, context);
}

void CVInfoCGI::ParseClipItem(const Json::Value& v, ClipItem& item) {
  const Json::Value& cs = Member(v, "cs");
  if (cs.isInt64()) item.size = cs.asInt64();
  ReadInt(v, "idx", item.idx);
  ReadText(v, "cmd5", item.cmd5);
  ReadText(v, "keyid", item.keyid);
  ReadText(v, "fvkey", item.fvkey);
  const Json::Value& cd = Member(v, "cd");
  if (cd.isString()) item.duration = Seconds(cd.asString());
}

int CVInfoCGI::ParseVinfoResult(const char* data, int len) {
  // The result lives in this stack frame, so the pointer to it is good only until this method
  // returns; a listener has to copy what it wants to keep.
  CGIResult r;
  return ReadAnswer(
      data, len, [&](const Json::Value& root) { return ReadInfo(root, r); }, &r);
}

int CVInfoCGI::ReadInfo(const Json::Value& root, CGIResult& r) {
  if (!ReadInt(root, "dltype", r.dltype))
    return Fail(kErrField, "[prepush]%s(), json field \"dltyp\" leaks !!!\n");
  if (r.dltype != 1 && r.dltype != 2) return Fail(kErrDlType, nullptr);

  const Json::Value& fl = Member(root, "fl");
  const Json::Value& fi = Member(fl, "fi");
  int cnt = 0;
  if (!fi.isArray() || !ReadInt(fl, "cnt", cnt))
    return Fail(kErrField, "[prepush]%s(), json field fi or cnt leaks !!!\n");
  if (cnt < 1) return Fail(kErrValue, "[prepush]%s(), json value of \"cnt\" is invalid !!!\n");
  const FormatItem* current = nullptr;
  // A count that disagrees with the array, say cnt 3 with two entries, leaves the list empty and
  // ends in the format error below.
  if (fi.size() == static_cast<Json::ArrayIndex>(cnt)) {
    r.formats.reserve(fi.size());
    for (const Json::Value& e : fi) {
      FormatItem f;
      // An entry lacking one of the six fields is skipped, not treated as an error, so formats can
      // be shorter than cnt.
      if (!ReadInt(e, "id", f.id) || !ReadInt(e, "br", f.br) || !ReadInt(e, "lmt", f.lmt) ||
          !ReadInt(e, "sl", f.sl) || !ReadText(e, "name", f.name) || !ReadText(e, "cname", f.cname))
        continue;
      r.formats.push_back(f);
    }
    // Runs after the list is complete, because a later push_back could move the elements and leave
    // current dangling. If several entries have sl 1, the last one wins.
    for (const FormatItem& f : r.formats)
      if (f.sl == 1) current = &f;
  }
  if (r.formats.empty() || current == nullptr || current->name.empty())
    return Fail(kErrValue, "[prepush]%s(), format list is empty or current format is empty !!!\n");
  r.formatId = current->id;
  r.formatName = current->name;

  if (!ReadInt(root, "preview", r.preview))
    return Fail(kErrField, "[prepush]%s(), lack of preview !!!\n");
  const Json::Value* vi = FirstOf(Member(root, "vl"), "vi");
  if (vi == nullptr) return Fail(kErrValue, "[prepush]%s(), json field \"vi\" is invalid !!!\n");
  const Json::Value& v = *vi;
  if (!ReadText(v, "vid", r.vid))
    return Fail(kErrValue, "[prepush]%s(), json field \"vid\" is invalid !!!\n");
  if (!ReadInt(v, "st", r.st))
    return Fail(kErrValue, "[prepush]%s(), json field \"st\" is invalid !!!\n");
  if (!ReadInt(v, "br", r.br))
    return Fail(kErrValue, "[prepush]%s(), json field \"br\" is invalid !!!\n");
  if (!ReadInt(v, "fst", r.fst))
    return Fail(kErrValue, "[prepush]%s(), json field \"fst\" is invalid !!!\n");
  // Decides two later steps: whether dur is preferred to td, and whether each URL entry must carry
  // dt.
  const bool live = r.st == 2 && r.fst == 5;

  ReadInt(v, "ch", r.ch);
  int drm = 0;
  if (!ReadInt(v, "drm", drm))
    return Fail(kErrValue, "[prepush]%s(), json field \"drm\" is invalid !!!\n");
  if (drm == 2) {
    r.drm = true;
    const Json::Value& ti = Member(Member(v, "tl"), "ti");
    if (ti.isArray()) {
      for (const Json::Value& e : ti) {
        std::string ph, val;
        // Incomplete pairs are passed over, and for a repeated ph the later val replaces the
        // earlier.
        if (ReadText(e, "ph", ph) && ReadText(e, "val", val)) r.drmValues[ph] = val;
      }
    }
  }

  std::string fvkey;
  ReadText(v, "fvkey", fvkey);
  int etime = 0;
  // A missing, non-integer or zero etime becomes 300 seconds.
  if (!ReadInt(v, "etime", etime) || etime == 0) etime = 300;
  ReadInt(v, "sp", r.sp);
  // Only the type of pay is checked; its value is not kept.
  if (!Member(v, "pay").isString())
    return Fail(kErrValue, "[prepush]%s(), json field \"pay\" is invalid !!!\n");
  const Json::Value* pl = FirstOf(v, "pl");
  const Json::Value* pd = pl != nullptr ? FirstOf(*pl, "pd") : nullptr;
  if (pd == nullptr) return Fail(kErrValue, "[prepush]%s(), json field \"pd\" is invalid !!!\n");
  ReadText(*pd, "url", r.pdUrl);
  ReadText(v, "fsha", r.fsha);
  ReadText(v, "ti", r.ti);
  ReadText(v, "fn", r.fileName);
  ReadInt(v, "videotype", r.videotype);

  bool haveDuration = false;
  // The read comes first in the condition, so type is stored whatever st is; its absence is an
  // error only when st is 2.
  if (!ReadInt(v, "type", r.type) && r.st == 2)
    return Fail(kErrValue, "[prepush]%s(), json field \"type\" is invalid !!!\n");
  std::string text;
  if (live && ReadText(v, "dur", text)) {
    r.duration = Seconds(text);
    haveDuration = true;
  }
  if (!haveDuration) {
    // Reached without live, or when live has no dur; td is then required.
    if (!ReadText(v, "td", text))
      return Fail(kErrValue, "[prepush]%s(), json field \"td\" is invalid !!!\n");
    r.duration = Seconds(text);
  }

  const Json::Value& cl = Member(v, "cl");
  int fc = -1;
  // Without an integer fc the clip list stays empty and reading goes on.
  if (ReadInt(cl, "fc", fc)) {
    const Json::Value& ci = Member(cl, "ci");
    // fc 0 means an unsplit video: one clip is read from cl itself, then takes size, duration, key
    // and expiry from the video, overriding what cs, cd and fvkey in cl gave.
    if (fc == 0) {
      ClipItem c;
      ParseClipItem(cl, c);
      const Json::Value& fs = Member(v, "fs");
      c.size = fs.isInt64() ? fs.asInt64() : 0;
      c.duration = r.duration;
      c.fvkey = fvkey;
      c.keyExpiry = etime;
      r.clips.push_back(c);
    } else if (fc > 0 && ci.isArray() && ci.size() == static_cast<Json::ArrayIndex>(fc)) {
      r.clips.reserve(ci.size());
      for (const Json::Value& e : ci) {
        ClipItem c;
        ParseClipItem(e, c);
        r.clips.push_back(c);
      }
      // fc is above 0 and equals the array size, so clips[0] exists. Only this first clip can
      // inherit the video's key and etime.
      if (r.clips[0].fvkey.empty()) {
        r.clips[0].fvkey = fvkey;
        r.clips[0].keyExpiry = etime;
      }
    }
  }

  const Json::Value& ui = Member(Member(v, "ul"), "ui");
  // No URL array at all still counts as success; an array whose first entry is unusable is an
  // error.
  if (!ui.isArray()) return 0;
  // The first incomplete entry ends the list: if the third of five lacks its url, two are kept.
  for (const Json::Value& e : ui) {
    URLItem u;
    if (live && !ReadInt(e, "dt", u.dt)) break;
    if (!ReadInt(e, "dtc", u.dtc) || !ReadInt(e, "vt", u.vt) || !ReadText(e, "url", u.url) ||
        u.url.empty())
      break;
    r.urls.push_back(u);
  }
  if (r.urls.empty())
    return Fail(kErrValue, "[prepush]%s(), json field \"url\" array is empty !!!\n");
  return 0;
}
