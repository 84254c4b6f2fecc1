// Python class McapWriter: parses the cycle record on the caller's thread and
// hands it to the recorder's worker; every file operation happens there.

#include "classes.h"
#include "cycle_record_dict.h"
#include "kiv/common/strings.h"
#include "kiv/cycle_record/cycle_record.h"
#include "kiv/image_hub/image_hub.h"
#include "kiv/recorder/recorder.h"
#include "logging_bridge.h"

namespace kiv::py {
namespace {

using image_hub::ImageHub;
using recorder::Recorder;

constexpr ClassSpec kClass{
    "McapWriter()\n--\n\n"
    "High-performance MCAP writer for KIV cycle records.\n\n"
    "Handles serialization (JSON for metadata, MessagePack for data) and\n"
    "MCAP channel/schema registration. Designed for fire-and-forget from Python.\n\n"
    "Constructor: ``McapWriter()``\n\n"
    "Methods:\n"
    "  - start(path: str) -> None  (starts writing to file)\n"
    "  - write_cycle(record: dict) -> int  (returns sequence number)\n"
    "  - stop() -> None\n"
    "  - current_sequence() -> int\n\n"
    "Example (Python):\n"
    "```python\n"
    "from kiv_native import McapWriter\n"
    "writer = McapWriter()\n"
    "writer.start(\"/tmp/session.mcap\")\n"
    "seq = writer.write_cycle(record_dict)  # Returns sequence number\n"
    "```"};
constexpr MethodSpec kStart{
    kClass,
    "start($self, path, *, split_seconds=None, split_bytes=None, keep_files=None, chunk_seconds=None)\n--\n\n"
    "Start writing to the MCAP file.\n\n"
    "Args:\n"
    "  path: Path to the MCAP file to create\n"
    "  split_seconds: Begin a new file with the first cycle this many seconds of log\n"
    "    time after the current file's first; path then names a series of files\n"
    "    {stem}_{index:04d}{suffix} beside it\n"
    "  split_bytes: Begin a new file once the current one holds this many bytes\n"
    "  keep_files: Keep this many completed files of the series, deleting older ones\n"
    "  chunk_seconds: Gather the cycles of up to this many seconds of log time into\n"
    "    one chunk (default: a chunk per cycle)"};
constexpr MethodSpec kWriteCycle{
    kClass,
    "write_cycle($self, record_json)\n--\n\n"
    "Write a complete cycle to MCAP.\n\n"
    "Args:\n"
    "  record: Dictionary representation of CycleRecord (as JSON string from Python)\n\n"
    "Returns:\n"
    "  Sequence number (u64) for ordering verification"};
constexpr MethodSpec kWriteCycleDict{
    kClass,
    "write_cycle_dict($self, record_dict)\n--\n\n"
    "Write a complete cycle to MCAP from the record as a dict.\n\n"
    "Records exactly what write_cycle(json.dumps(record_dict)) records, without\n"
    "making the JSON text: a record of plain dict, list, tuple, str, int, float,\n"
    "bool and None is read directly. Anything else goes through json.dumps and\n"
    "raises its errors; a record that does not read raises ValueError. Frame\n"
    "data may also be given as bytes.\n\n"
    "Args:\n"
    "  record_dict: Dictionary representation of CycleRecord\n\n"
    "Returns:\n"
    "  Sequence number (u64) for ordering verification"};
constexpr MethodSpec kStop{
    kClass,
    "stop($self, stop_timestamp=None)\n--\n\n"
    "Stop writing and close the MCAP file after draining images up to stop_timestamp."};
constexpr MethodSpec kCurrentSequence{kClass,
                                      "current_sequence($self)\n--\n\n"
                                      "Get the current sequence counter."};
constexpr MethodSpec kAttachImageHub{
    kClass, "attach_image_hub($self, image_hub, window_sec, capture_images_on_clamp, cursor=None)\n--\n\n"};

PyMethodDef kMethods[] = {
    method<kStart, Recorder>([](Recorder& writer, std::string_view path,
                                 std::optional<Quantity<double>> split_seconds,
                                 std::optional<Quantity<std::int64_t>> split_bytes,
                                 std::optional<Quantity<std::int64_t>> keep_files,
                                 std::optional<Quantity<double>> chunk_seconds) -> PyObject* {
      auto value = [](const auto& given) { return given ? std::optional(given->value) : std::nullopt; };
      recorder::RecordingOptions options{value(split_seconds), value(split_bytes), value(keep_files),
                                         value(chunk_seconds)};
      if (auto checked = recorder::check_options(options); !checked) return raise(PyExc_ValueError, checked.error());
      auto started = writer.start(std::string(path), options);
      if (started) return none();
      const Error& error = started.error();
      if (error.system_error != 0) return raise_system_error(error, path);
      // The worker is out of reach: OSError; starting another path: a misuse.
      return raise(error.message == "Channel closed" ? PyExc_OSError : PyExc_RuntimeError, error);
    }),
    method<kWriteCycle, Recorder>([](Recorder& writer, std::string_view record_json) -> PyObject* {
      // Read and encoded here, so that the worker only adds frames and writes.
      auto cycle = cycle_record::encode_cycle_text(record_json);
      if (!cycle)
        return raise(PyExc_ValueError, str_cat("Failed to parse CycleRecord JSON: ", cycle.error().message));
      auto sequence = writer.write_cycle(std::move(*cycle));
      return sequence ? to_py(*sequence) : raise(PyExc_RuntimeError, sequence.error());
    }),
    method<kWriteCycleDict, Recorder>([](Recorder& writer, PyObject* record_dict) -> PyObject* {
      auto cycle = encode_cycle_dict(record_dict);
      if (!cycle) return nullptr;
      auto sequence = writer.write_cycle(std::move(*cycle));
      return sequence ? to_py(*sequence) : raise(PyExc_RuntimeError, sequence.error());
    }),
    method<kStop, Recorder>([](Recorder& writer, std::optional<double> stop_timestamp) {
      if (stop_timestamp)
        writer.stop_at(*stop_timestamp);
      else
        writer.stop();
    }),
    method<kCurrentSequence, Recorder>([](Recorder& writer) { return writer.current_sequence(); }),
    // The recorder keeps its own handle to the hub's state, so the hub lives
    // on while attached even when its Python object is gone.
    method<kAttachImageHub, Recorder>([](Recorder& writer, InstanceArg<ImageHub> hub, double window_sec,
                                           bool capture_images_on_clamp, std::optional<std::uint64_t> cursor) {
      writer.attach_image_hub(*hub.core, window_sec, capture_images_on_clamp, cursor.value_or(0));
    }),
    {},
};

}  // namespace

PyTypeObject* mcap_writer_type() {
  return class_type<Recorder>(
      kClass, {
                  .construct = constructor<kClass, Recorder>([] {
                    start_log_delivery();  // the worker reports through the log
                    return std::make_unique<Recorder>();
                  }),
                  .repr = repr<Recorder>([](Recorder&) { return std::string("McapWriter(async)"); }),
                  .methods = kMethods,
              });
}

}  // namespace kiv::py
