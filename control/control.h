// Library control: the error information word, the stop request, the name of
// the file in transfer and the progress messages.
#pragma once

#include <atomic>
#include <cstdint>

namespace tvk {

constexpr uint32_t ERR_NORESP = 0x0100;
constexpr uint32_t ERR_PROTO = 0x0400;
constexpr uint32_t ERR_PEEREOT = 0x0800;
constexpr uint32_t ERR_FOPEN = 0x1000;
constexpr uint32_t ERR_FREAD = 0x2000;
constexpr uint32_t ERR_PEERABORT = 0x4000;

// Result codes of the exported functions.
constexpr int32_t RESULT_FAILED = -1;
constexpr int32_t RESULT_NO_RECORD = -3;
constexpr int32_t RESULT_STOPPED = -11;
constexpr int32_t RESULT_BAD_ARGUMENT = -15;

extern uint32_t error_word;
// Set from a window procedure or another thread; a whole word, so no lock.
extern std::atomic<int32_t> stop_flag;
extern const char *cur_file_name;  // nullptr or name_buffer

struct progress_record_t {
    int32_t active;
    int32_t total;
    int32_t done;
};
extern progress_record_t progress_record;
extern uintptr_t progress_window;
extern uint16_t progress_message;

inline void set_error(uint32_t bits) { error_word |= bits; }
inline bool stop_requested() { return stop_flag.load(std::memory_order_relaxed) != 0; }
// 1 when a stop was requested (and clears it), else 0.
int take_stop_request();
// error_word = 0, cur_file_name = none: first step of every exchange call.
void reset_call_status();

// wParam of a progress message: 0 at 0, 100 at total, else done*100/total
// in 64 bits (truncated to 32 only when sent; not clamped).
uint32_t progress_percent(int32_t done, int32_t total);
void progress_start(int32_t total);  // active = 1, total, done = 0
void post_progress();

}  // namespace tvk
