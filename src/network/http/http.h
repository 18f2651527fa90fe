// HTTP/1.1 GET client for byte ranges of large files, driven by the socket
// layer's thread. One request (one id) asks for one range of one URL and
// reports the file size, each body chunk with its absolute file offset,
// completion or an error code.
//
// Threads and locks: every function may be called from any thread and takes
// the request lock (recursive). Callbacks run on the socket thread, except
// the URL and look-up errors of create_http_request, which run inside the
// call; the lock is released around every callback, so a callback may call
// back into the client (close_http_request from on_error, for instance).
// Host look-ups run with the lock released.
#pragma once

#include <stdint.h>

// Codes passed to on_error.
enum http_error_code {
  HTTP_ERR_URL = 2,              // URL or redirect target not http://host[:port]/path
  HTTP_ERR_DNS = 3,              // host look-up gave no IPv4 address
  HTTP_ERR_CONNECT_TIMEOUT = 6,  // the third connect time-out of the request
  HTTP_ERR_RECV = 10,            // receive failed or timed out
  HTTP_ERR_HEADER = 13,          // no status code, or a header over 8192 bytes
  HTTP_ERR_NO_LOCATION = 16,     // 301/302 without "Location:"
  HTTP_ERR_STATUS = 17,          // status outside 200..399, or a 206 not matching the range
  HTTP_ERR_SHORT_BODY = 19,      // closed by the server before the whole body
  HTTP_ERR_SOCKET = 20,          // socket error or failed connect
  HTTP_ERR_REDIRECT = 22,        // connecting to the redirect target failed, or too many hops
  HTTP_ERR_SEND = 24,            // sending the request stopped short
  HTTP_ERR_FORMAT = 25,          // the request text did not fit
};

typedef void (*http_on_file_size)(void* user, int id, int64_t total);
typedef void (*http_on_data)(void* user, int id, int64_t offset, const char* buf, int len);
typedef void (*http_on_complete)(void* user, int id);
typedef void (*http_on_error)(void* user, int id, int code);
// Non-zero while the body must not be read (the consumer is backed up): the
// connection waits without counting as silent. Called on the socket thread;
// must not block.
typedef int (*http_recv_hold)(void);

struct http_request_param {
  void* user_data;
  int64_t range_start;
  int64_t range_end;  // -1: to the end of the file
  int max_speed;      // receive cap in bytes per second, 0 none
  http_on_file_size on_file_size;
  http_on_data on_data;
  http_on_complete on_complete;
  http_on_error on_error;
  http_recv_hold recv_hold;  // null: none
};

struct http_request_info {
  char* url;       // null when absent
  char* location;  // the redirect target, null when none
  uint32_t ip;     // IPv4 in use, host order
  uint16_t port;
  int http_status;
};

// Started before the socket layer and stopped before it (NetworkLayer); the
// stop frees every request still open and closes its sockets. The request
// lock is the socket layer's socket_layer_request_lock().
void init_http_module();
void uninit_http_module();

// The request id (from 1000 up), or -1: null argument, socket layer not running,
// all 16 slots in use (no callback), a bad URL (on_error 2 first), a failed
// look-up (on_error 3 first) or a connect that failed at once (no callback).
int create_http_request(const char* url, http_request_param* param);
// Closes every connection of the id and frees its slots; no callback of the
// id starts afterwards (one already running on the socket thread finishes).
void close_http_request(int id);
// 0 with a new record in *out (when out is not null) for the first
// connection of the id, -1 when no connection holds it.
int get_http_request_info(int id, http_request_info** out);
void free_http_request_info(http_request_info* info);
// Receive cap of every connection of the id.
void set_http_request_speed(int id, int bytesPerSecond);

// Request slots in use, for the status page and tests.
int http_requests_in_use();
