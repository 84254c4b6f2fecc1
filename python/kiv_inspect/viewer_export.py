"""`--export`: a copy of a recording that MCAP viewers decode, plot and show.

The copy holds JSON messages with JSON Schemas (see viewer_messages.py) on
"/kiv/cycle", "/kiv/latency" and "/kiv/outcomes", one of each per cycle, and
the camera frames on "/kiv/images/<camera>" in the compressed-image schema that
viewers show as pictures. Every message keeps the log time, publish time and
sequence number of the message it comes from. The file is written as every
output of the inspector is (outputs.py): a regular file under a temporary
name, renamed once it is complete, so an export that fails leaves nothing
that looks finished, and an earlier file at the destination stays as it was.
"""

from contextlib import contextmanager

from mcap.well_known import MessageEncoding, SchemaEncoding
from mcap.writer import CompressionType, Writer

from kiv_schemas import encode
from kiv_schemas.image import IMAGE_SCHEMA, IMAGE_SCHEMA_NAME

from .outputs import OutputFile
from .recording import CYCLE_TOPIC, IMAGE_TOPIC_PREFIX
from .viewer_messages import (
    CYCLE_SCHEMA_NAME,
    LATENCY_SCHEMA_NAME,
    LATENCY_TOPIC,
    OUTCOMES_SCHEMA,
    OUTCOMES_SCHEMA_NAME,
    OUTCOMES_TOPIC,
    cycle_message,
    cycle_schema,
    image_message,
    latency_message,
    latency_schema,
    outcomes_message,
)

LIBRARY = "kiv-inspect --export"


@contextmanager
def _naming(path):
    """Gives a write error without a file name the name of the export."""
    try:
        yield
    except OSError as exc:
        if exc.filename:
            raise
        raise OSError(exc.errno, exc.strerror or str(exc), path) from exc


class ViewerExport:
    """Writes the viewer copy of the cycles and frames it is given.

    `finish(recording)` completes the file and moves it to its path; `close()`
    without a finish throws the temporary file away.
    """

    def __init__(self, path):
        self.path = str(path)
        self.cycles = 0
        self.frames = 0
        self._schemas = {}  # name -> schema id
        self._channels = {}  # topic -> channel id
        self._output = OutputFile(self.path)
        try:
            self._writer = Writer(self._output.file, compression=CompressionType.ZSTD, enable_data_crcs=True)
            self._writer.start(profile="", library=LIBRARY)
        except BaseException:
            self.close()
            raise

    def _register(self, topic, schema_name, schema):
        # Every camera channel shares the one image schema.
        if schema_name not in self._schemas:
            self._schemas[schema_name] = self._writer.register_schema(
                schema_name, SchemaEncoding.JSONSchema, encode(schema))
        self._channels[topic] = self._writer.register_channel(
            topic, MessageEncoding.JSON, self._schemas[schema_name])

    def _write(self, topic, item, message):
        publish_time = item.log_time if item.publish_time is None else item.publish_time
        self._writer.add_message(self._channels[topic], item.log_time, encode(message), publish_time,
                                 sequence=item.sequence)

    def add_cycle(self, cycle):
        with _naming(self.path):
            self._add_cycle(cycle)

    def add_frame(self, frame):
        with _naming(self.path):
            self._add_frame(frame)

    def finish(self, recording):
        with _naming(self.path):
            self._finish(recording)

    def _add_cycle(self, cycle):
        messages = {
            CYCLE_TOPIC: cycle_message(cycle.record),
            LATENCY_TOPIC: latency_message(cycle.record),
            OUTCOMES_TOPIC: outcomes_message(cycle.record),
        }
        if CYCLE_TOPIC not in self._channels:
            # Map schemas take their names from the first cycle.
            self._register(CYCLE_TOPIC, CYCLE_SCHEMA_NAME, cycle_schema(messages[CYCLE_TOPIC]))
            self._register(LATENCY_TOPIC, LATENCY_SCHEMA_NAME, latency_schema(messages[LATENCY_TOPIC]))
            self._register(OUTCOMES_TOPIC, OUTCOMES_SCHEMA_NAME, OUTCOMES_SCHEMA)
        for topic, message in messages.items():
            self._write(topic, cycle, message)
        self.cycles += 1

    def _add_frame(self, frame):
        message = image_message(frame)
        if message is None:
            return
        topic = IMAGE_TOPIC_PREFIX + frame.camera
        if topic not in self._channels:
            self._register(topic, IMAGE_SCHEMA_NAME, IMAGE_SCHEMA)
        self._write(topic, frame, message)
        self.frames += 1

    def _finish(self, recording):
        ending = recording.ending
        about = {
            "source": recording.path,
            "source_library": recording.library,
            "source_status": "complete" if ending.complete else ending.note or "incomplete",
        }
        if getattr(recording, "files", None):  # a series: the files read, one a line
            about["source_files"] = "\n".join(recording.files)
        self._writer.add_metadata("kiv.export", about)
        self._writer.finish()
        self._output.commit()

    def close(self):
        self._output.discard()
