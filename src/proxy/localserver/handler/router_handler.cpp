/*
 * Answers the small JSON, text and HTML endpoints, each in a single step. On the request event a
 * handler builds its whole body in memory and passes it to echo_once, which writes the header and
 * body and adds the JSONP wrapping if a valid callback was given. Nothing is kept on the
 * connection, so later polls and the close need only OtherEvent. Query values arrive as a buffer
 * plus a decoded length, and the helpers test that length before they read the buffer. Text
 * formatted into a fixed buffer goes out with the length Clamp allows.
 */
#include "proxy/localserver/handler/router_handler.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include "GlobalInfo.h"
#include "log/LogService.h"
#include "p2p/p2pservice/base/P2PCommon.h"
#include "p2p/p2pupload/P2PUploadManager.h"
#include "p2p/p2pvfs/P2PVirtualFileManager.h"
#include "platform/meshcore/meshcoreEx.h"
#include "publiclib/Singleton.h"

namespace {

const size_t kMaxCallbackLength = 64;

const char kNoUin[] = "{\"code\":-1, \"result\":\"no uin!\"}";
// The refresh tag makes a browser reload the status pages every 3 seconds.
const char kPageHead[] =
    "<html><head><meta http-equiv=\"refresh\" content=\"3\"></head><body><pre>";
// Has no refresh: zm_opt acts on its query, so a reload would run the same command again.
const char kPlainHead[] = "<html><head></head><body><pre>";
const char kPageTail[] = "</pre></body></html>";

// Events other than the request: poll and close finish, others are not ours.
int OtherEvent(mg_event event) {
  return event == MG_POLL || event == MG_CLOSE ? MG_TRUE : MG_FALSE;
}

// snprintf's length kept within the buffer.
int Clamp(int n, size_t size) {
  // snprintf returns the length the full text would have had, not what was stored. 300 for a
  // buffer of 256 becomes 255, the bytes before the terminating NUL; an error becomes 0. Sending
  // the raw value would read past the buffer.
  if (n < 0) return 0;
  return static_cast<size_t>(n) < size ? n : static_cast<int>(size - 1);
}

int EchoText(mg_connection* conn, mg_event event, const std::string& body, const char* type) {
  return echo_once(conn, event, body.data(), static_cast<int64_t>(body.size()), type);
}

// Whether a decoded query value of length bytes is exactly text, ignoring
// case: a NUL inside the value, or anything after the text, never matches.
bool ValueIs(const char* value, int length, const char* text) {
  // The length is tested first because mg_get_var reports a missing value through it; the buffer
  // may then be unset and must not be compared.
  return length >= 0 && static_cast<size_t>(length) == strlen(text) &&
         strncasecmp(value, text, static_cast<size_t>(length)) == 0;
}

// A decoded value that holds no NUL, so that it reads the same as a C text.
bool PlainValue(const char* value, int length) {
  return length > 0 && memchr(value, '\0', static_cast<size_t>(length)) == nullptr;
}

// A log level written exactly as a decimal number: an optional '-' and
// digits, nothing else. A number outside the int range reads as -1, which
// the setter refuses.
bool ReadLevel(const char* value, int length, int* level) {
  // Checks every character, even once the number is known to be too large, so "99999999999x" is
  // refused as text while "99999999999" is a number that reads as -1.
  int i = 0;
  const bool negative = length > 0 && value[0] == '-';
  if (negative) ++i;
  // Catches both an empty value and a lone "-", which have no digit to read.
  if (i == length) return false;
  int64_t n = 0;
  for (; i < length; ++i) {
    if (value[i] < '0' || value[i] > '9') return false;
    // Stops growing once n has passed INT_MAX, so n stays below about 2.2e10 and cannot overflow
    // int64 however many digits follow. It is already out of range by then, so the digits skipped
    // do not matter.
    if (n <= INT_MAX) n = n * 10 + (value[i] - '0');
  }
  // The sign is applied before the range test, which lets -2147483648 through as INT_MIN although
  // its positive form exceeds INT_MAX.
  if (negative) n = -n;
  *level = n < INT_MIN || n > INT_MAX ? -1 : static_cast<int>(n);
  return true;
}

// Shared by router_encode_mac and get_router_bind_info, whose answers are identical: the uin
// encoded together with the channel id. They differ only in whether a missing uin is also printed
// to stdout.
int DeviceIdAnswer(mg_connection* conn, mg_event event, bool printMissing) {
  char uin[31];
  // A uin with a NUL inside is not the uin its first part spells.
  if (!PlainValue(uin, mg_get_var(conn, "uin", uin, sizeof(uin)))) {
    if (printMissing) printf("ls_router_get_bind_info uin is empty!\n");
    return echo_once(conn, event, kNoUin, sizeof(kNoUin) - 1, nullptr);
  }
  return EchoText(conn, event, encodeDeviceID(uin, GlobalInfo::ChannelID), nullptr);
}

}  // namespace

// An accepted name is written unescaped in front of the body as script, so the permitted
// characters must not include any that could end the name or start other code. The first character
// is held to a stricter set: "a.b1" passes, "1a" and ".a" do not.
bool ls_valid_callback(const char* text, size_t n) {
  if (text == nullptr) return false;
  if (n == 0 || n > kMaxCallbackLength) return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '.'))) return false;
  }
  return true;
}

// Works in one pass from the source into a new string, so the '&' of an entity just added is not
// escaped again: "a<b" gives "a&lt;b". A null text gives an empty string.
std::string ls_html_escape(const char* text, size_t length) {
  std::string out;
  for (const char* p = text; p != nullptr && p < text + length; ++p) {
    switch (*p) {
      case '\0':
        out += "%00";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += *p;
    }
  }
  return out;
}

// Content-Range describes the bare body and Content-Length the bytes really sent. A 10-byte body
// gives "0-9/10" and length 10; wrapped as cb(...) the range stays the same and the length becomes
// 14, for the name and two brackets. The caller's content type is used only without a callback.
int echo_once(mg_connection* conn, mg_event, const char* body, int64_t length,
              const char* contentType) {
  static const char kHeader[] =
      "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nConnection: %s\r\nContent-Range: bytes "
      "%lld-%lld/%lld\r\nAccept-Ranges: bytes\r\nContent-Length: %lld\r\n\r\n";
  if (length < 0 || body == nullptr) length = 0;
  char callback[256];
  // The %lld conversions need exactly long long, which int64_t is not on every platform.
  const long long len = static_cast<long long>(length);
  const int callbackLength = mg_get_var(conn, "callback", callback, sizeof(callback));
  if (callbackLength > 0 && ls_valid_callback(callback, static_cast<size_t>(callbackLength))) {
    const long long n = callbackLength;
    mg_printf(conn, kHeader, 200, "OK", "application/javascript", "close", 0LL, len - 1, len,
              len + n + 2);
    mg_write(conn, callback, static_cast<size_t>(n));
    mg_write(conn, "(", 1);
    mg_write(conn, body, static_cast<size_t>(length));
    mg_write(conn, ")", 1);
  } else {
    mg_printf(conn, kHeader, 200, "OK", contentType != nullptr ? contentType : "text/plain",
              "close", 0LL, len - 1, len, len);
    mg_write(conn, body, static_cast<size_t>(length));
  }
  return MG_TRUE;
}

int ls_router_get_router_type(mg_connection* conn, mg_event event) {
  if (event != MG_REQUEST) return OtherEvent(event);
  char body[1024];
  int n = snprintf(body, sizeof(body),
                   "{\"code\":0, \"mac\":\"%s\", \"platform\":\"%d\", \"channel\":%d}",
                   GlobalInfo::MacAddress.c_str(), GlobalInfo::Platform, GlobalInfo::ChannelID);
  return echo_once(conn, event, body, Clamp(n, sizeof(body)), nullptr);
}

int ls_router_check_router_password(mg_connection* conn, mg_event event) {
  if (event != MG_REQUEST) return OtherEvent(event);
  char body[128];
  int n = snprintf(body, sizeof(body), "{\"code\":%d, \"result\":\"%s\"}", -1, "no implemention!");
  return echo_once(conn, event, body, Clamp(n, sizeof(body)), nullptr);
}

int ls_router_encode_mac(mg_connection* conn, mg_event event) {
  if (event != MG_REQUEST) return OtherEvent(event);
  return DeviceIdAnswer(conn, event, false);
}

int ls_router_get_bind_info(mg_connection* conn, mg_event event) {
  if (event != MG_REQUEST) return OtherEvent(event);
  return DeviceIdAnswer(conn, event, true);
}

int ls_router_has_storage(mg_connection* conn, mg_event event) {
  if (event != MG_REQUEST) return OtherEvent(event);
  char body[1024];
  int n =
      snprintf(body, sizeof(body),
               "{\"code\":0, \"method\":\"router_has_storage\", \"memory_mode\":%s, "
               "\"storage_dir\":\"%s\"}",
               GlobalInfo::MemoryMode.load() ? "true" : "false", GlobalInfo::StorageDir.c_str());
  return echo_once(conn, event, body, Clamp(n, sizeof(body)), nullptr);
}

int ls_zm_stat(mg_connection* conn, mg_event event) {
  if (event != MG_REQUEST) return OtherEvent(event);
  // Records the visit before the debug text is gathered.
  GlobalInfo::LastWebDebugInfoVisitTime.store(static_cast<int64_t>(time(nullptr)));
  std::string text;
  GlobalInfo::getDebugInfo(text);
  char opt[254];
  std::string stats;
  if (ValueIs(opt, mg_get_var(conn, "opt", opt, sizeof(opt)), "upload_stat")) {
    // A null manager leaves stats empty, and the page still goes out with the general debug text.
    if (P2PUploadManager* upload = publiclib::Singleton<P2PUploadManager>::GetInstance())
      upload->getStatInfo(stats);
    text += stats;
  } else {
    if (P2PVirtualFileManager* files = publiclib::Singleton<P2PVirtualFileManager>::GetInstance())
      files->getStatInfo2(stats);
    text += stats;
    text += "\n";
  }
  return EchoText(conn, event, kPageHead + text + kPageTail, "text/html");
}

int ls_zm_hls_stat(mg_connection* conn, mg_event event) {
  if (event != MG_REQUEST) return OtherEvent(event);
  GlobalInfo::LastWebDebugInfoVisitTime.store(static_cast<int64_t>(time(nullptr)));
  static const size_t kSize = 8192;
  // Zero-filled, so a module that writes nothing yields an empty text. If the allocation fails,
  // the page is sent with an empty body.
  char* buffer = static_cast<char*>(calloc(kSize, 1));
  std::string text;
  if (buffer != nullptr) {
    ZMP2P_GetDebugInfo(buffer, kSize);
    buffer[kSize - 1] = '\0';  // whatever the module wrote
    text = buffer;
    free(buffer);
  }
  return EchoText(conn, event, kPageHead + text + kPageTail, "text/html");
}

// Picks one message by option name, then wraps it in the plain page at the end. The exit branch is
// the one path that does not reach that answer.
int ls_zm_opt(mg_connection* conn, mg_event event) {
  if (event != MG_REQUEST) return OtherEvent(event);
  char opt[126];
  char val[126];
  // Decoded lengths: a value is compared as a whole, never as a C text
  // that a decoded NUL would cut short.
  const int optLength = mg_get_var(conn, "opt", opt, sizeof(opt));
  const int valLength = mg_get_var(conn, "val", val, sizeof(val));
  const bool hasOpt = optLength > 0;
  // False for a missing and for an empty val alike; both mean show the level.
  const bool hasVal = valLength > 0;
  char message[256];
  int n;
  if (!hasOpt) {
    n = snprintf(message, sizeof(message),
                 "opt is null! %s\n usage: zm_opt?opt=opt_name&val=opt_val\n empty val means show "
                 "opt value!\n exmaple:\n set log level: zm_opt?opt=log_level&val=1\n show log "
                 "level: zm_opt?opt=log_level",
                 "");
  } else if (ValueIs(opt, optLength, "log_level")) {
    int level = -1;
    // A value that is not exactly a number counts as missing: the level
    // is shown, not changed.
    if (!hasVal || !ReadLevel(val, valLength, &level)) {
      n = snprintf(message, sizeof(message), "opt[%s] val : %d",
                   ls_html_escape(opt, static_cast<size_t>(optLength)).c_str(),
                   LogService_LogLevel.load());
    } else {
      LogService_SetLogLevel(level);
      n = snprintf(message, sizeof(message), "set log level %d", level);
    }
  } else if (ValueIs(opt, optLength, "exit")) {
    if (valLength == 1 && val[0] == '1') {
      // Logged before LogService_DeInit, while the log writer still runs.
      LOG_AT(LOG_ERROR, "ls_zm_opt user exit !!!");
      LogService_DeInit();
      // At once, without static destructors under the threads still running.
      _exit(-1);
    }
    n = snprintf(message, sizeof(message), "opt[exit] need val = %d !!!", 1);
  } else {
    // Escaping can lengthen the name well past this buffer: 60 quote characters become 360 bytes.
    // snprintf then cuts the text, and Clamp below limits the append to the 255 bytes stored.
    n = snprintf(message, sizeof(message), "unknown opt! %s",
                 ls_html_escape(opt, static_cast<size_t>(optLength)).c_str());
  }
  std::string body = kPlainHead;
  body.append(message, static_cast<size_t>(Clamp(n, sizeof(message))));
  body += kPageTail;
  return EchoText(conn, event, body, "text/html");
}
