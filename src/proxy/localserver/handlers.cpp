/*
 * Routes each event of a connection to the code that answers it. A request is looked up in the
 * path table unless the connection already carries a record with its own handler, which comes
 * first. Handlers that finish in one step leave no such record, so their later events end in the
 * fallbacks of ls_handler. Requests are also counted here for the rate kept by the serving loop.
 */
#include "proxy/localserver/handlers.h"

#include <strings.h>

#include "log/LogService.h"
#include "proxy/localserver/handler/mp4_handler.h"
#include "proxy/localserver/handler/router_handler.h"
#include "proxy/localserver/ls_server.h"

// Paths have no leading '/', since ls_find_handler strips it before comparing. The size is
// repeated in the header's declaration, so a new row changes both.
const ls_path_handler st_handlers[9] = {
    {"playmp4", ls_mp4_handler},
    {"router_get_router_type", ls_router_get_router_type},
    {"router_check_router_password", ls_router_check_router_password},
    {"router_encode_mac", ls_router_encode_mac},
    {"get_router_bind_info", ls_router_get_bind_info},
    {"router_has_storage", ls_router_has_storage},
    {"zm_stat", ls_zm_stat},
    {"zm_opt", ls_zm_opt},
    {"zm_hls_stat", ls_zm_hls_stat},
};

namespace {

ls_handler_fn ParamHandler(const mg_connection* conn) {
  // Valid only while the handler pointer is the first member of whatever record is stored, as it
  // is in mp4_handler_param.
  const ls_conn_param* param = static_cast<const ls_conn_param*>(conn->connection_param);
  return param != nullptr ? param->handler : nullptr;
}

bool Stopping(const mg_connection* conn) {
  const ls_server* server = static_cast<const ls_server*>(conn->server_param);
  return server != nullptr && server->stop.load() != 0;
}

}  // namespace

// "//ZM_STAT" finds zm_stat; "/zm_stat/" finds nothing.
ls_handler_fn ls_find_handler(const mg_connection* conn) {
  const char* uri = conn->uri;
  if (uri == nullptr) return nullptr;
  while (*uri == '/') ++uri;
  for (const ls_path_handler& row : st_handlers)
    if (strcasecmp(uri, row.path) == 0) return row.handler;
  return nullptr;
}

int ls_handler(mg_connection* conn, mg_event event) {
  if (event == MG_REQUEST) {
    // Counted before the lookup, so requests for unknown paths add to the rate too.
    if (ls_server* server = static_cast<ls_server*>(conn->server_param)) ++server->second_requests;
    if (ls_handler_fn own = ParamHandler(conn)) return own(conn, event);
    if (ls_handler_fn found = ls_find_handler(conn)) return found(conn, event);
    LOG_AT(LOG_INFO, "localserver ls_handler not found handler, uri:%s method:%s",
           conn->uri != nullptr ? conn->uri : "<null>",
           conn->request_method != nullptr ? conn->request_method : "<null>");
    return Stopping(conn) ? MG_TRUE : MG_FALSE;
  }
  // Close must reach the owning handler as well, because that is where it releases its record.
  if (ls_handler_fn own = ParamHandler(conn)) return own(conn, event);
  if (event == MG_POLL) return Stopping(conn) ? MG_TRUE : MG_FALSE;
  if (event == MG_CLOSE) return MG_TRUE;
  return MG_FALSE;
}
