#pragma once
// The core libraries' log records to Python's logging: target "kiv_native"
// to the logger "kiv_native", any other target to "kiv_native.<target>"
// ("kiv_native.mcap_writer"), levels error, warning, information and debug
// to ERROR, WARNING, INFO and DEBUG, the message text as it is. With nothing
// configured, logging's defaults apply: its last-resort handler writes
// warnings and errors to stderr, and info and debug go nowhere.
//
// The threads that log never take the interpreter lock: the facade's sink
// keeps each record in a small bounded buffer (log_buffer.h). The module's
// delivery thread, a Python daemon thread named "kiv-log", waits for records
// without the interpreter lock and hands them to logging in batches, in the
// order they were logged. It holds no lock of the caller's, so a handler may
// take any lock of its own (a queue's, a file's); a handler that blocks holds
// up the delivery, never the caller. The thread starts with the first object
// that can log (start_log_delivery), again in a forked child, whose buffer
// starts empty. Records that find the buffer full are counted, and reported
// as one WARNING "kiv_native: N log records dropped" with the next delivery.
// At interpreter exit, after the recordings are complete, the thread
// delivers what is left and ends (5 s at most); records logged later are
// dropped.

#include <cstddef>

#include "limited_api.h"

namespace kiv::py {

// The number of records the buffer keeps between deliveries.
inline constexpr std::size_t kBufferedLogRecords = 256;

// Installs the sink for every level and registers the buffer's fork step and
// the delivery's exit step (kiv/common/lifecycle.h). Once per process, before
// anything can log.
void install_logging_bridge();

// Starts the delivery thread unless it runs in this process already. Called
// with the interpreter lock by the entry points that make something that
// logs. A thread that cannot be started (the interpreter is shutting down)
// leaves the records for the delivery at exit; no error is set.
void start_log_delivery();

}  // namespace kiv::py
