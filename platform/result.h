// One result for every internal step that can fail, as libserialport's
// sp_return: RESULT_OK, or why not. The values that reach a caller are the
// exported header's result codes; the rest never leave the library.
#pragma once

#include <cstdint>

#include "tarvik32.h"

namespace tvk {

enum result : int32_t {
    RESULT_OK = TVK_OK,
    RESULT_FAILED = TVK_FAILED,              // the step failed; the cause is in the error word
    RESULT_NO_RECORD = TVK_NO_RECORD,        // no (further) station-information record
    RESULT_STOPPED = TVK_STOPPED,            // a stop request ended the call
    RESULT_BAD_ARGUMENT = TVK_BAD_ARGUMENT,  // an argument out of range, or a null pointer
    RESULT_BUSY = TVK_BUSY,                  // another call runs on the line: refused, nothing changed
    IO_NOT_OPEN = TVK_IO_NOT_OPEN,           // no port is open
    IO_FAILED = TVK_IO_FAILED,               // a request could not be started, or waiting failed
    IO_RESULT_FAILED = TVK_IO_RESULT_FAILED, // the result of a request could not be obtained
    IO_WRITE_TIMEOUT = TVK_IO_WRITE_TIMEOUT, // a write did not complete in its bound
    // Internal only.
    RESULT_FILE_LOST = -2,  // a received file failed; the transfer goes on
    RESULT_EXISTS = -4,     // a file of that name exists (exclusive creation)
    POLL_NO_ANSWER = 0xFFFE,  // the polled station did not answer
};

// Returns from the calling function with the result of `step` unless it is
// RESULT_OK.
#define TVK_TRY(step)                                       \
    do {                                                    \
        const ::tvk::result tvk_try_result_ = (step);       \
        if (tvk_try_result_ != ::tvk::RESULT_OK) return tvk_try_result_; \
    } while (0)

}  // namespace tvk
