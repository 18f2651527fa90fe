/*
 * Answers a playback request in steps driven by connection events. OnRequest checks the id and
 * range, opens the item through the bridge and attaches an mp4_handler_param to the connection.
 * Each later poll first obtains the size and sends the header, then queues body slices until the
 * range is written and the send buffer has drained. That parameter block is the only state between
 * events, and _mp4_destroy_handler_param releases it on completion, close, server stop or a new
 * request.
 */
#include "proxy/localserver/handler/mp4_handler.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "log/LogService.h"
#include "proxy/localserver/ls_server.h"

// The handler writes and measures the queue through these two pointers, so both can be redirected
// together.
size_t (*ls_mp4_write)(mg_connection*, const void*, size_t) = mg_write;
size_t (*ls_mp4_send_buf_len)(const mg_connection*) = mg_get_send_buf_len;

namespace {

const mp4_bridge* gBridge = nullptr;

const int64_t kReadSlice = 8192;
const int64_t kMaxQueued = 0x80000;  // 512 KiB

// Checked at the start of a request and on both sides of a poll's work, so a stopping server does
// not wait for a long transfer.
bool Stopping(const mg_connection* conn) {
  const ls_server* server = static_cast<const ls_server*>(conn->server_param);
  return server != nullptr && server->stop.load() != 0;
}

// One number for parse_range, the way strtoll reads it (blanks, sign,
// digits). 1 read, 0 no number, -1 text ended first, -2 overflow.
int ReadNumber(const char** p, int64_t* out) {
  const char* s = *p;
  while (isspace(static_cast<unsigned char>(*s))) ++s;
  // The caller's position moves only on success; the other results leave it where it was.
  if (*s == '\0') return -1;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  if (!isdigit(static_cast<unsigned char>(*s))) return 0;
  int64_t value = 0;
  for (; isdigit(static_cast<unsigned char>(*s)); ++s) {
    const int digit = *s - '0';
    // Tests before multiplying, so the value cannot overflow. After 922337203685477580 a digit 7
    // still fits and gives INT64_MAX, while an 8 returns -2.
    if (value > (INT64_MAX - digit) / 10) return -2;
    value = value * 10 + digit;
  }
  *out = negative ? -value : value;
  *p = s;
  return 1;
}

// Bytes from first to last inclusive, checked before it is computed: the
// count of 0..INT64_MAX does not fit and saturates. Callers have
// 0 <= first and first - 1 <= last.
int64_t SpanLength(int64_t first, int64_t last) {
  return last - first < INT64_MAX ? last - first + 1 : INT64_MAX;
}

// Settles the range once the size is known. For 1000 bytes, no range gives 0-999 with 200, a start
// of 500 without an end gives 500-999 with 206, an end of 5000 is cut to 999, and a start of 1000
// gives 416.
void SendHeader(mg_connection* conn, mp4_handler_param* p) {
  char header[512];
  int n;
  // Only an empty file asked from its start has an (empty) range to send.
  if (p->range_start >= p->file_size && !(p->range_start == 0 && p->file_size == 0)) {
    conn->status_code = 416;
    n = snprintf(header, sizeof(header),
                 "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Type: %s\r\nConnection: "
                 "%s\r\nContent-Range: bytes */%lld\r\nContent-Length: 0\r\n\r\n",
                 "video/mp4", "close", static_cast<long long>(p->file_size));
    // Puts the end just before the position, so OnPoll's loop sends no body and the request
    // finishes once the header has drained.
    p->range_end = p->pos - 1;  // nothing to send
    p->content_length = 0;
  } else {
    if (p->range_end == -1 || p->range_end > p->file_size - 1) p->range_end = p->file_size - 1;
    p->content_length = SpanLength(p->range_start, p->range_end);
    const bool partial = p->content_length < p->file_size;
    conn->status_code = partial ? 206 : 200;
    n = snprintf(header, sizeof(header),
                 "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nConnection: %s\r\nContent-Range: bytes "
                 "%lld-%lld/%lld\r\nAccept-Ranges: bytes\r\nContent-Length: %lld\r\n\r\n",
                 conn->status_code, partial ? "Partial Content" : "OK", "video/mp4", "close",
                 static_cast<long long>(p->range_start), static_cast<long long>(p->range_end),
                 static_cast<long long>(p->file_size), static_cast<long long>(p->content_length));
  }
  if (n > 0 && static_cast<size_t>(n) < sizeof(header))
    ls_mp4_write(conn, header, static_cast<size_t>(n));
  LOG_AT(LOG_INFO, "localserver conn:%p send header Content-Range: %lld-%lld/%lld, fileID:%d",
         static_cast<void*>(conn), static_cast<long long>(p->range_start),
         static_cast<long long>(p->range_end), static_cast<long long>(p->file_size), p->file_id);
}

int OnRequest(mg_connection* conn) {
  LOG_AT(LOG_INFO, "localserver conn:%p mp4_handler MG_REQUEST %s:%u <=> %s:%u",
         static_cast<void*>(conn), conn->local_ip, conn->local_port, conn->remote_ip,
         conn->remote_port);
  mp4_handler_param* old = static_cast<mp4_handler_param*>(conn->connection_param);
  // A connection may carry a further request; the earlier one's item is closed before its block is
  // replaced.
  if (old != nullptr) _mp4_destroy_handler_param(conn, &old);
  if (Stopping(conn)) return MG_TRUE;
  char text[127];
  // An id with a decoded NUL inside is not the id its first part spells.
  const int idLength = mg_get_var(conn, "data_id", text, sizeof(text));
  if (idLength < 1 || memchr(text, '\0', static_cast<size_t>(idLength)) != nullptr) return MG_FALSE;
  if (gBridge == nullptr) return MG_FALSE;
  // Built on the stack, so the refusals below have nothing to free; it moves to the heap only
  // after the open succeeded.
  mp4_handler_param p = {};
  p.handler = ls_mp4_handler;
  p.data_id = gBridge->decode_dataid(text);
  int64_t start = -1, end = -1;
  const int n = parse_range(mg_get_header(conn, "Range"), &start, &end);
  if (n != 0) {
    // Refuses malformed ranges, which leave start at -1, reversed ones such as 10-5, and suffix
    // ranges: "bytes=-500" reads as a start of -500. A header in another unit gives n = 0 and
    // serves the whole file.
    if (start < 0 || (n == 2 && end < start)) return MG_FALSE;
    p.range_start = p.pos = start;
    p.range_end = n == 2 ? end : -1;
    if (n == 2) p.content_length = SpanLength(start, end);
  } else {
    p.range_start = p.pos = 0;
    p.range_end = -1;
  }
  // Marks the size as unknown and the header as unsent; OnPoll tests for this value.
  p.file_size = -1;
  const int r = gBridge->fopen(p.data_id, 0, 0, &p.file_id);
  const char* connection = mg_get_header(conn, "Connection");
  LOG_AT(LOG_INFO,
         "localserver conn:%p accept request, dataid:%d,fileID:%d, %lld-%lld Connection:%s",
         static_cast<void*>(conn), p.data_id, p.file_id, static_cast<long long>(p.range_start),
         static_cast<long long>(p.range_end), connection != nullptr ? connection : "");
  if (r != 0) return MG_FALSE;
  mp4_handler_param* param = new (std::nothrow) mp4_handler_param(p);
  if (param == nullptr) {
    // Balances the successful open, since no block exists that would close it later.
    gBridge->fclose(p.file_id);
    return MG_FALSE;
  }
  conn->connection_param = param;
  return MG_MORE;
}

int OnPoll(mg_connection* conn) {
  mp4_handler_param* p = static_cast<mp4_handler_param*>(conn->connection_param);
  if (p == nullptr) return MG_FALSE;
  if (Stopping(conn) || gBridge == nullptr) {
    _mp4_destroy_handler_param(conn, &p);
    return MG_TRUE;
  }
  if (p->file_size == -1) {
    int64_t size = -1;
    // A size still negative after success is not known either.
    if (gBridge->fsize(p->data_id, &size) != 0 || size < 0) return MG_FALSE;
    p->file_size = size;
    SendHeader(conn, p);
  }
  const int64_t passStart = p->pos;
  int64_t sent = 0;
  char buffer[kReadSlice];
  while (p->pos <= p->range_end) {
    const int64_t queued = static_cast<int64_t>(ls_mp4_send_buf_len(conn));
    if (queued > kMaxQueued - 1) break;
    // The slice is the smallest of the bytes left, 8192 and the room in the queue. With 520000
    // bytes queued the room is 4288, so at most 4288 are read.
    int64_t n = p->range_end - p->pos + 1;
    if (n > kReadSlice) n = kReadSlice;
    if (n > kMaxQueued - queued) n = kMaxQueued - queued;
    int got = 0;
    // On a failed or empty read the position stays put, and the next poll asks for the same
    // offset.
    if (gBridge->fread(p->data_id, p->pos, buffer, static_cast<int>(n), &got) != 0 || got <= 0)
      break;
    if (got > n) got = static_cast<int>(n);  // never more than asked
    const int64_t now = static_cast<int64_t>(ls_mp4_write(conn, buffer, static_cast<size_t>(got)));
    p->pos += got;
    sent += got;
    // Stops when the queue is full or this pass has sent 512 KiB, so one fast connection cannot
    // hold the poll indefinitely.
    if (now > kMaxQueued - 1 || sent > kMaxQueued - 1) break;
  }
  if (sent > 0)
    LOG_AT(LOG_INFO, "localserver conn:%p send response data:%lld,%lld", static_cast<void*>(conn),
           static_cast<long long>(passStart), static_cast<long long>(sent));
  // Having queued the last byte is not enough: the request ends only when the send buffer is
  // empty, so the tail still reaches the client.
  if ((p->pos > p->range_end && ls_mp4_send_buf_len(conn) == 0) || Stopping(conn)) {
    _mp4_destroy_handler_param(conn, &p);
    return MG_TRUE;
  }
  return MG_FALSE;
}

}  // namespace

// Keeps the pointer, not a copy, so the table must outlive the server. Without a bridge, requests
// are refused.
void ls_set_mp4_bridge(const mp4_bridge* bridge) { gBridge = bridge; }

// Returns 2 for both ends, 1 for a start alone, 0 for no usable range and -1 for a text that
// breaks off or overflows. "bytes=100-199" gives 100, 199 and 2; "bytes=100-" gives 1. Text after
// the second number is ignored, so of several ranges only the first counts.
int parse_range(const char* text, int64_t* start, int64_t* end) {
  if (start != nullptr) *start = -1;
  if (end != nullptr) *end = -1;
  if (text == nullptr) return 0;
  if (*text == '\0') return -1;
  static const char kPrefix[] = "bytes=";
  const char* s = text;
  for (const char* k = kPrefix; *k != '\0'; ++k, ++s) {
    if (*s == '\0') return -1;
    if (*s != *k) return 0;
  }
  int64_t a = -1, b = -1;
  int r = ReadNumber(&s, &a);
  if (r == -2) return -1;
  if (r != 1) return r;
  if (start != nullptr) *start = a;
  if (*s != '-') return 1;
  ++s;
  r = ReadNumber(&s, &b);
  if (r == -2) {
    // Clears the start already stored, so a caller that checks only start still sees the range as
    // invalid.
    if (start != nullptr) *start = -1;
    return -1;
  }
  if (r != 1) return 1;
  if (end != nullptr) *end = b;
  return 2;
}

void _mp4_destroy_handler_param(mg_connection* conn, mp4_handler_param** param) {
  if (param == nullptr || *param == nullptr) return;
  mp4_handler_param* p = *param;
  p->handler = nullptr;
  LOG_AT(LOG_INFO, "localserver conn:%p close fileID:%d", static_cast<void*>(conn), p->file_id);
  if (gBridge != nullptr) gBridge->fclose(p->file_id);
  delete p;
  *param = nullptr;
  // Clears the connection's own pointer, so the MG_CLOSE that follows finds nothing to free a
  // second time.
  if (conn != nullptr && conn->connection_param == p) conn->connection_param = nullptr;
}

int ls_mp4_handler(mg_connection* conn, mg_event event) {
  if (conn == nullptr) return MG_FALSE;
  switch (event) {
    case MG_REQUEST:
      return OnRequest(conn);
    case MG_POLL:
      return OnPoll(conn);
    case MG_CLOSE: {
      LOG_AT(LOG_INFO, "localserver conn:%p MG_CLOSE %s:%u <=> %s:%u", static_cast<void*>(conn),
             conn->local_ip, conn->local_port, conn->remote_ip, conn->remote_port);
      // Still set if the client left in the middle of a transfer; null after a finished one, which
      // the destroy call accepts.
      mp4_handler_param* p = static_cast<mp4_handler_param*>(conn->connection_param);
      _mp4_destroy_handler_param(conn, &p);
      return MG_TRUE;
    }
    case MG_CONNECT:
    case MG_AUTH:
      return MG_TRUE;
    default:
      return MG_FALSE;
  }
}
