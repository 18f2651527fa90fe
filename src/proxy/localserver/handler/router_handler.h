// The router, status and option endpoints of the local server. Each answers
// the request event with one complete 200 response (echo_once), returns
// MG_TRUE for poll and close events and MG_FALSE for any other. Serving
// thread only; they read the global state and the managers' statistics
// through those owners' getters and locks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "platform/httpserver/HttpServerKit.h"

// Writes one 200 response with body[0..length) (content type "text/plain"
// when null), wrapped as callback(body) when the request carries a valid
// JSONP callback name ([A-Za-z_$][A-Za-z0-9_$.]*, at most 64 long; any
// other counts as absent). MG_TRUE.
int echo_once(struct mg_connection* conn, enum mg_event event, const char* body, int64_t length,
              const char* contentType);
// Whether text[0..length) is a callback name echo_once accepts (a NUL
// inside never is).
bool ls_valid_callback(const char* text, size_t length);
// text[0..length) with & < > " ' replaced by their HTML entities and a NUL
// shown as "%00", the way it was sent.
std::string ls_html_escape(const char* text, size_t length);

int ls_router_get_router_type(struct mg_connection* conn, enum mg_event event);
int ls_router_check_router_password(struct mg_connection* conn, enum mg_event event);
int ls_router_encode_mac(struct mg_connection* conn, enum mg_event event);
int ls_router_get_bind_info(struct mg_connection* conn, enum mg_event event);
int ls_router_has_storage(struct mg_connection* conn, enum mg_event event);
// Daemon status page; opt=upload_stat shows the upload statistics instead
// of the per-file statistics.
int ls_zm_stat(struct mg_connection* conn, enum mg_event event);
// Shows or sets the log level (opt=log_level[&val=n]); opt=exit&val=1 stops
// the log writer and ends the process at once with status -1, answering
// nothing. Option names match ignoring case, values exactly (decoded
// length and bytes): a level that is not exactly a decimal number is only
// shown, and nothing but "1" ends the process.
int ls_zm_opt(struct mg_connection* conn, enum mg_event event);
// The external module's status text.
int ls_zm_hls_stat(struct mg_connection* conn, enum mg_event event);
