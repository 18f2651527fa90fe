// The embedded HTTP server kit under the local server: a plain-function
// interface over one listening socket and a poll loop of our own, requests
// parsed by HttpRequestParser. No file serving, no authentication.
//
// Threads: mg_create_server, mg_set_option and mg_destroy_server run on the
// owner's thread while no poll runs; mg_poll_server and every call on a
// connection run on the serving thread, which also runs the handler;
// mg_wakeup_server may come from any thread. No lock is taken anywhere.
//
// Events passed to the handler, with its results (MG_FALSE not handled,
// MG_TRUE request finished: the kit sends what is queued and closes, MG_MORE
// keep the connection and send MG_POLL on every pass):
//   MG_RECV    bytes arrived (before MG_REQUEST); result ignored
//   MG_REQUEST request line, headers and body complete; MG_FALSE gets the
//              kit's own answer: 405 for CONNECT and proxy requests, 200 with
//              an Allow header for OPTIONS, 404 otherwise
//   MG_POLL    every open connection, every poll pass
//   MG_CLOSE   the connection goes (client left, answer done, destroy)
// A request the parser refuses (syntax, header over 8 KB, body over 64 KB)
// gets 400 and the connection is closed. A connection is closed when its
// request line and headers are not complete kHeaderTimeoutMs after accept,
// or its whole request kRequestTimeoutMs after accept.
// At most kMaxConnections are open, at most kMaxConnectionsPerAddress of them
// from one client address. A new connection from an address at its bound
// takes the place of that address's oldest connection still reading its
// request; one that finds the table full takes the place of the oldest
// connection still reading; with no such connection it is accepted and
// closed at once. Sends use MSG_NOSIGNAL.
#pragma once

#include <stddef.h>

enum mg_event {
  MG_POLL = 100,
  MG_CONNECT = 101,
  MG_AUTH = 102,
  MG_REQUEST = 103,
  MG_RECV = 105,
  MG_CLOSE = 106,
};

enum mg_result { MG_FALSE = 0, MG_TRUE = 1, MG_MORE = 2 };

struct mg_header {
  const char* name;
  const char* value;
};

struct mg_connection {
  const char* request_method;  // null before MG_REQUEST
  const char* uri;             // decoded path, without the query string
  const char* http_version;
  const char* query_string;  // null without '?'
  char remote_ip[48];
  char local_ip[48];
  unsigned short remote_port;
  unsigned short local_port;
  int num_headers;
  struct mg_header http_headers[32];
  const char* content;  // request body
  size_t content_len;
  int status_code;         // status of the answer, set by a handler
  void* server_param;      // as given to mg_create_server
  void* connection_param;  // free for the handler, null at accept
};

struct mg_server;
typedef int (*mg_handler_t)(struct mg_connection*, enum mg_event);

static const int kMaxConnections = 64;
static const int kMaxConnectionsPerAddress = 16;
static const int kHeaderTimeoutMs = 5000;
static const int kRequestTimeoutMs = 30000;

// A server without a listening socket yet; null when out of memory.
struct mg_server* mg_create_server(void* server_param, mg_handler_t handler);
// "listening_port" with a decimal port 1..65535 binds it on every local
// IPv4 address. Null on success, else an error text (bad value, port taken,
// unknown option).
const char* mg_set_option(struct mg_server* server, const char* name, const char* value);
// One pass: waits for socket activity, mg_wakeup_server or the nearest
// time-out of a connection still reading, at most milliseconds (negative: no
// bound), then accepts, reads, dispatches, sends, polls and closes. The
// number of open connections.
int mg_poll_server(struct mg_server* server, int milliseconds);
// Ends a wait of mg_poll_server at once, or makes the next one return at
// once. Any thread, while the server exists.
void mg_wakeup_server(struct mg_server* server);
// Closes every connection (MG_CLOSE to each) and the listener; frees the
// server and clears *server.
void mg_destroy_server(struct mg_server** server);

namespace httpkit {
struct HttpRequest;
}
// Points conn's request fields (method, uri, version, query string, headers,
// body) into request, which must outlive their use: what the kit does before
// MG_REQUEST.
void mg_set_request(struct mg_connection* conn, const httpkit::HttpRequest& request);

// Queues bytes for sending; the send-buffer length afterwards.
size_t mg_write(struct mg_connection* conn, const void* data, size_t len);
// Formats and queues a text; the send-buffer length afterwards.
size_t mg_printf(struct mg_connection* conn, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Header value by name, ignoring case; null when absent.
const char* mg_get_header(const struct mg_connection* conn, const char* name);
// Variable from the query string, else from a form-encoded body, decoded
// into dst: its length; -1 absent, -2 dst too small.
int mg_get_var(const struct mg_connection* conn, const char* name, char* dst, size_t dst_len);
// Bytes queued and not yet written to the socket, and the buffer's size.
size_t mg_get_send_buf_len(const struct mg_connection* conn);
size_t mg_get_send_buf_size(const struct mg_connection* conn);
