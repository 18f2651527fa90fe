// The playback endpoint ("playmp4") of the local server. Serving thread
// only. Without play data every request is refused at its open step, so
// the kit answers 404; nothing is kept on the connection.
#pragma once

#include "platform/httpserver/HttpServerKit.h"

// Request: MG_TRUE while the server stops, else MG_FALSE (404). Close,
// connect and auth events: MG_TRUE; any other event: MG_FALSE.
int ls_mp4_handler(struct mg_connection* conn, enum mg_event event);
