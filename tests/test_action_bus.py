"""ActionBus: the latest-wins queue of pickled actions, and the pickle bridge."""

import pickle

import pytest

from helpers import run_python
from kiv_native import ActionBus


def read_all(bus, times):
    return [bus.read() for _ in range(times)]


def test_new_bus_is_empty():
    bus = ActionBus(1)
    assert bus.is_empty() is True
    assert bus.read() is None
    assert repr(bus) == "ActionBus(empty=true)"


@pytest.mark.parametrize(
    "capacity, writes, expected",
    [
        (1, "ab", ["b", None]),  # latest wins
        (0, "ab", ["b", None]),  # 0 behaves as 1
        (3, "abcd", ["b", "c", "d", None]),
        (2, "a", ["a", None]),
    ],
)
def test_queue_keeps_the_newest_entries_in_order(capacity, writes, expected):
    bus = ActionBus(capacity)
    for item in writes:
        bus.write(item)
    assert read_all(bus, len(expected)) == expected
    assert bus.is_empty()


def test_reads_return_new_objects_as_they_were_written():
    bus = ActionBus(1)
    action = [1.0, 2.0]
    bus.write(action)
    action.append(3.0)
    got = bus.read()
    assert got == [1.0, 2.0] and got is not action


def test_none_is_an_entry():
    bus = ActionBus(1)
    bus.write(None)
    assert bus.is_empty() is False
    assert repr(bus) == "ActionBus(empty=false)"
    assert bus.read() is None
    assert bus.is_empty() is True


def test_failed_pickle_raises_unchanged_and_keeps_the_queue():
    bus = ActionBus(1)
    bus.write("kept")
    with pytest.raises(Exception) as native:
        bus.write(lambda: 0)
    with pytest.raises(Exception) as python:
        pickle.dumps(lambda: 0)
    assert type(native.value) is type(python.value)
    assert bus.read() == "kept"


class Unloadable:
    def __reduce__(self):
        return (_refuse, ())


def _refuse():
    raise ValueError("cannot come back")


def test_failed_unpickle_raises_and_the_entry_is_gone():
    bus = ActionBus(1)
    bus.write(Unloadable())
    with pytest.raises(ValueError, match="cannot come back"):
        bus.read()
    assert bus.is_empty()


def test_has_no_length_and_is_always_true():
    bus = ActionBus(1)
    with pytest.raises(TypeError):
        len(bus)
    assert bool(bus) is True


def test_unreservable_capacity_raises_memory_error():
    with pytest.raises(MemoryError):
        ActionBus(2**32 - 1)
    assert ActionBus(1).is_empty()


@pytest.mark.parametrize(
    "result, accepted",
    [('bytearray(b"\\x80\\x04N.")', True), ('list(b"\\x80\\x04N.")', True), ('"not bytes"', False), ("5", False)],
)
def test_pickle_bridge_takes_any_byte_sequence_from_dumps(result, accepted):
    # The bridge keeps pickle.dumps from its first use: it is replaced before
    # that, in a fresh interpreter.
    run_python(
        f"""
        import pickle
        from kiv_native import ActionBus
        pickle.dumps = lambda obj: {result}
        bus = ActionBus(1)
        if {accepted}:
            bus.write("anything")
            assert bus.read() is None  # b"\\x80\\x04N." is the pickle of None
        else:
            try:
                bus.write("anything")
            except TypeError:
                pass
            else:
                raise AssertionError("a result that is not a byte sequence was taken")
            assert bus.is_empty()
        """
    )


def test_pickle_functions_are_kept_from_their_first_use():
    run_python(
        """
        import pickle
        from kiv_native import ActionBus, ObservationBus
        bus, history = ActionBus(1), ObservationBus(2)
        bus.write(1); bus.read(); history.write(1); history.read_latest()
        pickle.dumps = pickle.loads = lambda *args: 1 / 0
        bus.write([1, 2])
        history.write({"a": 2})
        assert bus.read() == [1, 2] and history.read_window(2) == [1, {"a": 2}]
        """
    )
