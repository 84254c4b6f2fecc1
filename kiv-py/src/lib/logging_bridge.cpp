#include "logging_bridge.h"

#include <pthread.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "kiv/common/immortal.h"
#include "kiv/common/log.h"
#include "kiv/common/log_buffer.h"
#include "kiv/common/strings.h"
#include "at_exit.h"
#include "ref.h"

namespace kiv::py {
namespace {

// Never destroyed: detached workers may log while the process exits.
log::RecordBuffer& buffer() {
  static Immortal<log::RecordBuffer> kept(kBufferedLogRecords);
  return kept.value;
}

int python_level(log::Level level) {
  switch (level) {
    case log::Level::Error: return 40;  // logging.ERROR
    case log::Level::Warn: return 30;   // logging.WARNING
    case log::Level::Info: return 20;   // logging.INFO
    case log::Level::Debug: return 10;  // logging.DEBUG
    case log::Level::Off: break;
  }
  return 0;
}

std::string logger_name(std::string_view target) {
  return target == "kiv_native" ? std::string(target) : str_cat("kiv_native.", target);
}

// logging.getLogger(name).log(level, message); a failure (a filter or handler
// that raises past logging's own error handling) is reported as unraisable
// and does not stop the delivery of the other records.
void log_to_python(PyObject* logging, const std::string& name, int level, std::string_view message) {
  Ref logger = Ref::steal(PyObject_CallMethod(logging, "getLogger", "s", name.c_str()));
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  Ref done = logger && text ? Ref::steal(PyObject_CallMethod(logger.get(), "log", "iO", level, text.get())) : Ref();
  if (!done) PyErr_WriteUnraisable(logger ? logger.get() : logging);
}

// Runs on the interpreter's main thread, between bytecodes.
int delivery(void*) {
  deliver_log_records();
  return 0;
}

bool ask_delivery() { return Py_AddPendingCall(&delivery, nullptr) == 0; }

void keep(const log::Record& record) { buffer().push(record, ask_delivery); }

PyObject* deliver_at_exit(PyObject*, PyObject*) {
  // From here on nothing asks the interpreter for a pending call.
  buffer().close();
  deliver_log_records();
  return none();
}

PyMethodDef kExitDelivery = {"_deliver_log_records_at_exit", &deliver_at_exit, METH_NOARGS,
                             "Hand the log records still kept to logging."};

}  // namespace

void deliver_log_records() {
  log::RecordBuffer::Taken taken = buffer().take();
  if (taken.records.empty() && taken.dropped == 0) return;
  Ref logging = Ref::steal(PyImport_ImportModule("logging"));
  if (!logging) {
    PyErr_WriteUnraisable(nullptr);
    return;
  }
  for (const log::OwnedRecord& record : taken.records) {
    log_to_python(logging.get(), logger_name(record.target), python_level(record.level), record.message);
  }
  if (taken.dropped != 0) {
    log_to_python(logging.get(), "kiv_native", python_level(log::Level::Warn),
                  str_cat("kiv_native: ", taken.dropped, " log records dropped"));
  }
}

bool install_logging_bridge() {
  // logging first, so that its shutdown at exit comes after the delivery.
  Ref logging = Ref::steal(PyImport_ImportModule("logging"));
  if (!logging) return false;
  if (!register_at_exit(kExitDelivery)) return false;
  if (const int error = pthread_atfork([] { buffer().before_fork(); }, [] { buffer().after_fork_in_parent(); },
                                       [] { buffer().after_fork_in_child(); });
      error != 0) {
    errno = error;
    PyErr_SetFromErrno(PyExc_OSError);
    return false;
  }
  log::install(&keep, log::Level::Debug);
  return true;
}

}  // namespace kiv::py
