#include "logging_bridge.h"

#include <pthread.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "errors.h"
#include "kiv/common/immortal.h"
#include "kiv/common/lifecycle.h"
#include "kiv/common/log.h"
#include "kiv/common/log_buffer.h"
#include "kiv/common/strings.h"
#include "ref.h"

namespace kiv::py {
namespace {

// How long the exit waits for the delivery thread to hand over the last records.
constexpr double kExitDeliverySeconds = 5.0;

// Never destroyed: detached workers may log while the process exits.
log::RecordBuffer& buffer() {
  static Immortal<log::RecordBuffer> kept(kBufferedLogRecords);
  return kept.value;
}

// The delivery thread (a threading.Thread) and the fork generation of the
// process it runs in; both read and written with the interpreter lock held.
PyObject* g_thread = nullptr;
std::uint32_t g_thread_generation = std::numeric_limits<std::uint32_t>::max();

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
  Ref logger = Ref::steal(calling_python([&] { return PyObject_CallMethod(logging, "getLogger", "s", name.c_str()); }));
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  Ref done = logger && text ? Ref::steal(calling_python([&] {
               return PyObject_CallMethod(logger.get(), "log", "iO", level, text.get());
             }))
                            : Ref();
  if (!done) PyErr_WriteUnraisable(logger ? logger.get() : logging);
}

// Hands records to logging; needs the interpreter lock.
void deliver(const log::RecordBuffer::Taken& taken) {
  if (taken.empty()) return;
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

// The delivery thread's body: waits without the interpreter lock until
// records come, delivers them with it, until the exit asks it to stop.
PyObject* run_delivery(PyObject*, PyObject*) {
  return trap<PyObject*>(nullptr, [] {
    pthread_setname_np(pthread_self(), "kiv-log");
    for (;;) {
      PyThreadState* state = PyEval_SaveThread();
      log::RecordBuffer::Taken taken = buffer().take_waiting();
      // At exit CPython may end the thread here instead (thread_end.h).
      PyEval_RestoreThread(state);
      if (taken.empty()) break;
      deliver(taken);
    }
    return none();
  });
}

PyMethodDef kDelivery = {"_deliver_log_records", &run_delivery, METH_NOARGS,
                         "Hand kiv_native's log records to logging as they come."};

// threading.Thread(target=..., name="kiv-log", daemon=True).start(); a new
// reference to the thread, or nullptr with the error set.
PyObject* new_delivery_thread() {
  Ref target = Ref::steal(PyCFunction_NewEx(&kDelivery, nullptr, nullptr));
  Ref threading = Ref::steal(PyImport_ImportModule("threading"));
  if (!target || !threading) return nullptr;
  Ref thread_class = Ref::steal(PyObject_GetAttrString(threading.get(), "Thread"));
  Ref args = Ref::steal(PyTuple_New(0));
  Ref kwargs = Ref::steal(Py_BuildValue("{s:O,s:s,s:O}", "target", target.get(), "name", "kiv-log", "daemon", Py_True));
  if (!thread_class || !args || !kwargs) return nullptr;
  Ref thread = Ref::steal(PyObject_Call(thread_class.get(), args.get(), kwargs.get()));
  if (!thread) return nullptr;
  Ref started = Ref::steal(PyObject_CallMethod(thread.get(), "start", nullptr));
  if (!started) return nullptr;
  return thread.release();
}

// The exit step: the thread delivers what is left and ends; what comes later
// is dropped. Delivered here instead when no thread runs; a thread held up
// by a handler past the wait keeps its records.
void deliver_at_exit() {
  buffer().stop_waiting();
  bool delivery_ended = true;
  if (g_thread != nullptr && g_thread_generation == lifecycle::fork_generation()) {
    Ref joined = Ref::steal(PyObject_CallMethod(g_thread, "join", "d", kExitDeliverySeconds));
    Ref alive = joined ? Ref::steal(PyObject_CallMethod(g_thread, "is_alive", nullptr)) : Ref();
    if (!alive) {
      PyErr_WriteUnraisable(g_thread);
    } else {
      delivery_ended = alive.get() == Py_False;
    }
  }
  buffer().close();
  if (delivery_ended) deliver(buffer().take());
}

}  // namespace

void start_log_delivery() {
  if (g_thread_generation == lifecycle::fork_generation()) return;
  PyObject* thread = new_delivery_thread();
  if (thread == nullptr) {
    PyErr_Clear();  // tried again by the next object that logs
    return;
  }
  Py_XDECREF(g_thread);  // a forked child's copy of its parent's thread
  g_thread = thread;
  g_thread_generation = lifecycle::fork_generation();
}

void install_logging_bridge() {
  lifecycle::on_fork(lifecycle::ForkStep::LogBuffer, {.prepare = [] { buffer().before_fork(); },
                                                      .parent = [] { buffer().after_fork_in_parent(); },
                                                      .child = [] { buffer().after_fork_in_child(); }});
  lifecycle::at_exit(lifecycle::ExitStep::DeliverLogs, &deliver_at_exit);
  log::install([](const log::Record& record) { buffer().push(record); }, log::Level::Debug);
}

}  // namespace kiv::py
