#pragma once
// The core libraries' log records to Python's logging: target "kiv_native"
// to the logger "kiv_native", any other target to "kiv_native.<target>"
// ("kiv_native.mcap_writer"), levels error, warning, information and debug
// to ERROR, WARNING, INFO and DEBUG, the message text as it is. With nothing
// configured, logging's defaults apply: its last-resort handler writes
// warnings and errors to stderr, and info and debug go nowhere.
//
// The threads that log never take the interpreter lock: the facade's sink
// keeps each record in a small bounded buffer (log_buffer.h), and a pending
// call, which the interpreter runs on its main thread between bytecodes,
// hands what the buffer holds to logging. Records that find the buffer full
// are counted, and reported as one WARNING "kiv_native: N log records
// dropped" with the next delivery. At interpreter exit what is still kept is
// delivered; records logged later are dropped. The buffer's lock is held
// across fork(), and a child starts with an empty buffer.

#include <cstddef>

#include "limited_api.h"

namespace kiv::py {

// The number of records the buffer keeps between deliveries.
inline constexpr std::size_t kBufferedLogRecords = 256;

// Imports logging, registers the delivery at exit and installs the sink for
// every level. Once per process, before anything can log; the exit delivery
// runs after the exit hooks registered later (the recorders'), and before
// logging's own shutdown. False with the Python error set.
bool install_logging_bridge();

// Hands the buffered records to logging now; needs the interpreter lock.
void deliver_log_records();

}  // namespace kiv::py
