#include "proxy/localserver/handler/mp4_handler.h"

#include "proxy/localserver/ls_server.h"

int ls_mp4_handler(mg_connection* conn, mg_event event) {
  switch (event) {
    case MG_REQUEST: {
      const ls_server* server = static_cast<const ls_server*>(conn->server_param);
      return server != nullptr && server->stop.load() != 0 ? MG_TRUE : MG_FALSE;
    }
    case MG_CLOSE:
    case MG_CONNECT:
    case MG_AUTH:
      return MG_TRUE;
    default:
      return MG_FALSE;
  }
}
