// The playback endpoint ("playmp4") of the local server: answers a player's
// request for play data ?data_id=<encoded id> with a 200 or 206 header once
// the size is known, then streams the range in reads of at most 8192 bytes,
// never letting the connection's send buffer pass 512 KiB. Serving thread
// only.
//
// The data comes through a bridge the download core installs at its start
// (ls_set_mp4_bridge); without one every request fails its open step and
// the kit answers 404.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/httpserver/HttpServerKit.h"

// The download core's side: results 0 success, non-zero failure (for
// fsize, non-zero means the size is not known yet).
struct mp4_bridge {
  int (*fopen)(int dataId, int64_t a, int64_t b, int* fileId);
  int (*fsize)(int dataId, int64_t* size);
  int (*fread)(int dataId, int64_t offset, char* buffer, int length, int* got);
  int (*fclose)(int fileId);
  int (*decode_dataid)(const char* text);
};
// Installs the bridge (null removes it). Owner's thread, while no serving
// thread runs.
void ls_set_mp4_bridge(const mp4_bridge* bridge);

// The connection's send side; the kit's mg_write/mg_get_send_buf_len unless
// a test replaces them.
extern size_t (*ls_mp4_write)(struct mg_connection* conn, const void* data, size_t len);
extern size_t (*ls_mp4_send_buf_len)(const struct mg_connection* conn);

struct mp4_handler_param {
  int (*handler)(struct mg_connection*, enum mg_event);
  int data_id;
  int file_id;
  int64_t pos;          // next byte to send
  int64_t range_start;  //
  int64_t range_end;    // -1: to the end
  int64_t file_size;    // -1: not known yet
  int64_t content_length;
};

// Request: MG_MORE with the open done and the parameter on the connection;
// MG_FALSE (404) for a missing data_id or one with a decoded NUL, a bad
// range (negative start, end before start, a number past int64) or a failed
// open; MG_TRUE while the server stops. Poll: header, then slices; a start
// at or past the size answers 416 with "Content-Range: bytes */size", an end
// past it ends at the last byte; MG_TRUE when the response is complete. Close: clean-up, MG_TRUE.
// Connect, auth: MG_TRUE; any other event: MG_FALSE.
int ls_mp4_handler(struct mg_connection* conn, enum mg_event event);
// Closes the file and frees *param, clearing the connection's pointer.
void _mp4_destroy_handler_param(struct mg_connection* conn, mp4_handler_param** param);
// Reads "bytes=<start>-[<end>]": the number of values read (0 none, 1 start
// only, 2 both), -1 for an empty text, 0 for null. *start and *end are -1
// unless read; a number that overflows int64 or is negative reads as none.
int parse_range(const char* text, int64_t* start, int64_t* end);
