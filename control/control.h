// Library control: the error information word, the stop request, the name of
// the file in transfer and the progress messages of a line.
#pragma once

#include <cstdint>

#include "control/control_part.h"
#include "platform/result.h"
#include "tarvik32.h"

namespace tvk {

struct line;

// Error-word bits, as the exported header numbers them (results: platform/result.h).
constexpr uint32_t ERR_NORESP = TVK_ERR_NORESP;
constexpr uint32_t ERR_LINEGONE = TVK_ERR_LINEGONE;
constexpr uint32_t ERR_PROTO = TVK_ERR_PROTO;
constexpr uint32_t ERR_PEEREOT = TVK_ERR_PEEREOT;
constexpr uint32_t ERR_FOPEN = TVK_ERR_FOPEN;
constexpr uint32_t ERR_FREAD = TVK_ERR_FREAD;
constexpr uint32_t ERR_PEERABORT = TVK_ERR_PEERABORT;

// Everything back to its load values, the queued messages dropped too.
void control_reset(line &ln);

void set_error(line &ln, uint32_t bits);
bool stop_requested(const line &ln);
// 1 when a stop was requested (and clears it), else 0.
int take_stop_request(line &ln);
void request_stop(line &ln);
void clear_stop_request(line &ln);
// error_word = 0, no file name: first step of every exchange call.
void reset_call_status(line &ln);
// The name tvk_getcomfname shows from now on (at most 255 characters of it;
// nullptr: none).
void show_file_name(line &ln, const char *name);

// Where progress messages go; the message number keeps its low 16 bits.
void set_progress_target(line &ln, uintptr_t window, uint32_t message);
// Copies the name of the file in transfer (at most 255 characters and the
// NUL; empty when none) to a buffer of 256 bytes.
void copy_cur_file_name(const line &ln, char *name_out);

// wParam of a progress message: 0 at 0, 100 at total, else done*100/total
// in 64 bits (truncated to 32 only when sent; not clamped).
uint32_t progress_percent(int32_t done, int32_t total);
void progress_start(line &ln, int32_t total);  // active = 1, total, done = 0
void post_progress(line &ln);
// The line's posted messages delivered (POSIX), or the thread's window
// messages dispatched (Win32).
void pump_line_messages(line &ln);

}  // namespace tvk
