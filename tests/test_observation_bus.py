"""ObservationBus: the bounded history of pickled observations."""

import pytest

from kiv_native import ObservationBus


@pytest.fixture
def bus_1_to_5():
    bus = ObservationBus(3)
    for i in range(1, 6):
        bus.write(i)
    return bus


def test_new_bus():
    bus = ObservationBus(3)
    assert bus.len() == 0 and len(bus) == 0
    assert bus.is_empty() is True and bool(bus) is False
    assert bus.read_latest() is None
    assert bus.read_window(5) == []
    assert bus.capacity == 3
    assert repr(bus) == "ObservationBus(len=0/3)"


@pytest.mark.parametrize("n, expected", [(2, [4, 5]), (3, [3, 4, 5]), (10, [3, 4, 5]), (0, [])])
def test_read_window_is_the_last_n_oldest_first(bus_1_to_5, n, expected):
    assert bus_1_to_5.read_window(n) == expected


def test_full_bus_drops_the_oldest_and_reads_do_not_consume(bus_1_to_5):
    assert bus_1_to_5.read_latest() == 5
    assert bus_1_to_5.read_latest() == 5
    assert bus_1_to_5.len() == 3
    assert repr(bus_1_to_5) == "ObservationBus(len=3/3)"
    assert bool(bus_1_to_5) is True


def test_each_read_is_a_new_object():
    bus = ObservationBus(2)
    obs = {"q": [0.1, 0.2]}
    bus.write(obs)
    first, second = bus.read_latest(), bus.read_window(1)[0]
    assert first == second == obs
    assert first is not obs and second is not first


def test_capacity_zero_keeps_the_newest_only():
    bus = ObservationBus(0)
    bus.write("a")
    bus.write("b")
    assert bus.len() == 1
    assert bus.read_latest() == "b"
    assert bus.capacity == 0
    assert repr(bus) == "ObservationBus(len=1/0)"


def test_failed_pickle_keeps_the_contents():
    bus = ObservationBus(2)
    bus.write("kept")
    with pytest.raises(Exception):
        bus.write(lambda: 0)
    assert bus.read_window(5) == ["kept"]


class Unloadable:
    def __reduce__(self):
        return (_refuse, ())


def _refuse():
    raise ValueError("cannot come back")


def test_failed_unpickle_raises_and_keeps_the_entry():
    bus = ObservationBus(3)
    bus.write(1)
    bus.write(Unloadable())
    with pytest.raises(ValueError, match="cannot come back"):
        bus.read_latest()
    with pytest.raises(ValueError, match="cannot come back"):
        bus.read_window(2)
    assert bus.len() == 2 and bus.read_window(0) == []


@pytest.mark.parametrize("n, error, names_n", [(-1, OverflowError, False), ("2", TypeError, True)])
def test_read_window_argument_errors(n, error, names_n):
    with pytest.raises(error) as info:
        ObservationBus(2).read_window(n)
    assert str(info.value).startswith("argument 'n': ") == names_n


def test_unreservable_capacity_raises_memory_error():
    with pytest.raises(MemoryError):
        ObservationBus(2**32 - 1)
