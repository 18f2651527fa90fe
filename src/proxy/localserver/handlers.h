// Dispatch of the local server's requests: the fixed path table and the
// kit's event callback. Everything here runs on the serving thread.
#pragma once

#include "platform/httpserver/HttpServerKit.h"

typedef int (*ls_handler_fn)(struct mg_connection*, enum mg_event);

// A handler serving one request over many events stores, as the
// connection parameter, a record that starts with this: while handler is
// set every later event of the connection goes straight to it.
struct ls_conn_param {
  ls_handler_fn handler;
};

struct ls_path_handler {
  const char* path;
  ls_handler_fn handler;
};

extern const ls_path_handler st_handlers[9];

// The kit's event callback; the connection's server parameter is the
// ls_server record.
int ls_handler(struct mg_connection* conn, enum mg_event event);
// The handler for the request path (leading '/' skipped, case ignored,
// whole match only), or null.
ls_handler_fn ls_find_handler(const struct mg_connection* conn);
