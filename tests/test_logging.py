"""Log records of the recorder's worker and the asynchronous encoder reach
Python's logging: "kiv_native.mcap_writer" and "kiv_native", at their levels,
delivered on the main thread while it runs bytecode."""

import logging
import re
import time

import pytest

import kiv_native
from helpers import first, run_python
from recording import held_path, helpers_dir, minimal_record


def test_the_workers_failure_reaches_a_logging_handler(tmp_path, kept):
    holder, path = held_path(tmp_path)
    w = kiv_native.McapWriter()
    w.start(path)
    first(kept, "kiv_native.mcap_writer", logging.ERROR,
          re.escape(f'McapWriter worker failed: Failed to create file: already being written by another writer: "{path}"'))
    first(kept, "kiv_native.mcap_writer", logging.INFO, re.escape(f'McapWriter: starting file "{path}"'))
    holder.stop()


@pytest.mark.parametrize("data, level, pattern", [
    (bytes(2 * 2 * 3), logging.DEBUG, r"ImageWriter: encoded \d+ bytes async"),
    (bytes(5), logging.ERROR, r"ImageWriter: async encoding failed: .+"),
])
def test_the_encoders_outcome_reaches_the_kiv_native_logger(kept, data, level, pattern):
    kiv_native.ImageWriter().submit_async(data, 2, 2, 85)
    first(kept, "kiv_native", level, pattern)


UNCONFIGURED = """
    import sys, time, kiv_native
    sys.path.insert(0, HELPERS)
    from recording import held_path
    holder, path = held_path(DIRECTORY)   # a second writer's worker fails on it
    w = kiv_native.McapWriter()
    w.start(path)
    kiv_native.ImageWriter().submit_async(bytes(12), 2, 2, 85)   # a debug record
    {wait}
"""

MINIMAL = minimal_record()

# Until the worker has ended (its error is logged by then), then a little longer.
WAIT_FOR_THE_WORKER = f"""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            w.write_cycle_dict({MINIMAL!r})
        except RuntimeError as e:
            if str(e) == "Channel closed":
                break
        time.sleep(0.01)
    {{then}}
"""


@pytest.mark.parametrize("wait", [WAIT_FOR_THE_WORKER.replace("{then}", "time.sleep(0.2)"),
                                  WAIT_FOR_THE_WORKER.replace("{then}", "pass  # delivered at exit, if not before")],
                         ids=["running", "at_exit"])
def test_without_configuration_warnings_and_errors_go_to_stderr(tmp_path, wait):
    code = (UNCONFIGURED.replace("HELPERS", repr(helpers_dir())).replace("DIRECTORY", repr(str(tmp_path)))
            .replace("{wait}", wait))
    proc = run_python(code, check=False)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stderr.splitlines()
    assert [line for line in lines if line.startswith("McapWriter worker failed: Failed to create file: ")], proc.stderr
    assert not [line for line in lines if "starting file" in line or "ImageWriter" in line], proc.stderr


def test_a_forked_child_logs_while_the_parent_keeps_logging(threads_in_forked_children):
    """Forks while worker threads log: the child's records reach its logging;
    a lock held by a parent's thread at the fork would hang the child."""
    run_python("""
        import logging, os, threading, time, kiv_native
        stop = False
        def spam():
            writer = kiv_native.ImageWriter()
            while not stop:
                writer.submit_async(bytes(5), 2, 2, 85)   # an error record each
                time.sleep(0.001)
        threads = [threading.Thread(target=spam) for _ in range(2)]
        for t in threads: t.start()
        for _ in range(20):
            pid = os.fork()
            if pid == 0:
                seen = []
                class Keep(logging.Handler):
                    def emit(self, record): seen.append(record.getMessage())
                logging.getLogger("kiv_native").addHandler(Keep())
                kiv_native.ImageWriter().submit_async(bytes(5), 2, 2, 85)
                deadline = time.monotonic() + 30
                while not seen and time.monotonic() < deadline:
                    time.sleep(0.001)
                os._exit(0 if seen else 1)
            deadline = time.monotonic() + 60
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    break
                assert time.monotonic() < deadline, "the child hung"
                time.sleep(0.01)
            assert os.waitstatus_to_exitcode(status) == 0, "the child's record did not reach its logging"
        stop = True
        for t in threads: t.join()
    """, timeout=180)


def test_a_queue_handler_on_the_root_logger_does_not_freeze_a_loop_that_logs():
    """The standard queue-based set-up: the loop logs every cycle through a
    QueueHandler (which holds the queue's lock while it runs Python code)
    while the encoder's failures are logged too. The module's records must
    not be delivered inside the loop's own logging call."""
    proc = run_python("""
        import logging, logging.handlers, queue, time, kiv_native
        records = queue.Queue(-1)
        root = logging.getLogger()
        root.setLevel(logging.INFO)
        root.addHandler(logging.handlers.QueueHandler(records))
        seen = []
        class Keep(logging.Handler):
            def emit(self, record):
                seen.append(record.getMessage())
        listener = logging.handlers.QueueListener(records, Keep())
        listener.start()
        writer = kiv_native.ImageWriter()
        log = logging.getLogger("loop")
        end = time.monotonic() + 4
        cycles = 0
        while time.monotonic() < end:
            writer.submit_async(bytes(5), 2, 2, 85)   # fails: an error record each
            for stage in range(20):
                log.info("cycle %d stage %d", cycles, stage)
            cycles += 1
        listener.stop()
        print(cycles, sum(m.startswith("ImageWriter: async encoding failed") for m in seen))
    """, timeout=60)
    cycles, failures = map(int, proc.stdout.split())
    assert cycles > 100 and failures > 0, proc.stdout
