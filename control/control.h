// Library control: the error information word, the stop request, the name of
// the file in transfer and the progress messages.
#pragma once

#include <atomic>
#include <cstdint>

#include "tarvik32.h"

namespace tvk {

// Error-word bits and result codes, as the exported header numbers them.
constexpr uint32_t ERR_NORESP = TVK_ERR_NORESP;
constexpr uint32_t ERR_LINEGONE = TVK_ERR_LINEGONE;
constexpr uint32_t ERR_PROTO = TVK_ERR_PROTO;
constexpr uint32_t ERR_PEEREOT = TVK_ERR_PEEREOT;
constexpr uint32_t ERR_FOPEN = TVK_ERR_FOPEN;
constexpr uint32_t ERR_FREAD = TVK_ERR_FREAD;
constexpr uint32_t ERR_PEERABORT = TVK_ERR_PEERABORT;

constexpr int32_t RESULT_FAILED = TVK_FAILED;
constexpr int32_t RESULT_NO_RECORD = TVK_NO_RECORD;
constexpr int32_t RESULT_STOPPED = TVK_STOPPED;
constexpr int32_t RESULT_BAD_ARGUMENT = TVK_BAD_ARGUMENT;

struct progress_record_t {
    int32_t active;
    int32_t total;
    int32_t done;
};

// The control layer's whole state.
struct control_state_t {
    uint32_t error_word;
    // Set from a window procedure or another thread; a whole word, so no lock.
    std::atomic<int32_t> stop_flag;
    const char *cur_file_name;  // nullptr or name_buffer
    progress_record_t progress_record;
    uintptr_t progress_window;
    uint16_t progress_message;
};
extern control_state_t control_state;
// Everything back to its load values, the queued messages dropped too.
void control_reset();

// The names the layers above use.
inline uint32_t &error_word = control_state.error_word;
inline std::atomic<int32_t> &stop_flag = control_state.stop_flag;
inline const char *&cur_file_name = control_state.cur_file_name;
inline progress_record_t &progress_record = control_state.progress_record;
inline uintptr_t &progress_window = control_state.progress_window;
inline uint16_t &progress_message = control_state.progress_message;

inline void set_error(uint32_t bits) { error_word |= bits; }
inline bool stop_requested() { return stop_flag.load(std::memory_order_relaxed) != 0; }
// 1 when a stop was requested (and clears it), else 0.
int take_stop_request();
void request_stop();
void clear_stop_request();
// error_word = 0, cur_file_name = none: first step of every exchange call.
void reset_call_status();

// Where progress messages go; the message number keeps its low 16 bits.
void set_progress_target(uintptr_t window, uint32_t message);
// Copies the name of the file in transfer (at most 255 characters and the
// NUL; empty when none) to a buffer of 256 bytes.
void copy_cur_file_name(char *name_out);

// wParam of a progress message: 0 at 0, 100 at total, else done*100/total
// in 64 bits (truncated to 32 only when sent; not clamped).
uint32_t progress_percent(int32_t done, int32_t total);
void progress_start(int32_t total);  // active = 1, total, done = 0
void post_progress();

}  // namespace tvk
