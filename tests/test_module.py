"""The module surface and the conventions every class shares."""

import gc
import importlib.metadata
import inspect
import threading
import tomllib
import weakref
from pathlib import Path

import pytest

import kiv_native
from helpers import FACTORIES, run_python


def test_version_all_and_docstring():
    # Written once, in pyproject.toml; the build hands it to the module.
    with open(Path(__file__).parent.parent / "pyproject.toml", "rb") as f:
        declared = tomllib.load(f)["project"]["version"]
    assert kiv_native.__version__ == declared == "0.7.0"
    # Installed from the wheel, the distribution says the same (a module built
    # in place, as the cross build's tests run it, has no distribution).
    try:
        installed = importlib.metadata.version("kiv-native")
    except importlib.metadata.PackageNotFoundError:
        installed = declared
    assert installed == declared
    assert kiv_native.__all__ == [
        "__version__", "ObservationBus", "WatchdogTimer", "RiskController", "MetricBus",
        "ActionBus", "ImageWriter", "ImageHub", "McapWriter", "SerializerBus",
    ]
    assert kiv_native.__doc__ == ""
    for name in kiv_native.__all__:
        assert hasattr(kiv_native, name)


def test_reimport_returns_the_same_module_object():
    run_python(
        """
        import sys, kiv_native as first
        del sys.modules["kiv_native"]
        import kiv_native as second
        assert second is first and second.ActionBus is first.ActionBus
        """
    )


def test_a_second_interpreter_is_refused_and_the_first_keeps_working():
    run_python(
        """
        import kiv_native
        import _xxsubinterpreters as interpreters
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import kiv_native")
        except interpreters.RunFailedError as e:
            assert "ImportError" in str(e), e
        else:
            raise SystemExit("a subinterpreter imported kiv_native")
        assert kiv_native.ActionBus(1).is_empty()
        """
    )


def test_class_shape(class_name):
    cls = getattr(kiv_native, class_name)
    instance = FACTORIES[class_name]()
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == class_name
    assert cls.__bases__ == (object,)
    assert "__init__" not in cls.__dict__
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})
    with pytest.raises(AttributeError):
        instance.anything = 1
    assert not hasattr(instance, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(instance)
    assert not gc.is_tracked(instance)
    # identity comparison and hashing
    assert instance == instance and instance != FACTORIES[class_name]()
    assert hash(instance) == object.__hash__(instance)


def test_init_on_an_existing_instance_changes_nothing():
    bus = kiv_native.ActionBus(1)
    bus.write("kept")
    bus.__init__(5)
    assert bus.read() == "kept"


def test_signatures_come_from_the_docstrings():
    assert str(inspect.signature(kiv_native.ActionBus)) == "(capacity)"
    assert kiv_native.ObservationBus.__text_signature__ == "(capacity)"
    assert kiv_native.ObservationBus.read_window.__text_signature__ == "($self, n)"
    assert kiv_native.ObservationBus.read_window.__doc__ == (
        "Return the last ``n`` observations in chronological order (oldest first)."
    )


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: kiv_native.ActionBus(), "ActionBus.__new__() missing 1 required positional argument: 'capacity'"),
        (lambda: kiv_native.ActionBus(1, 2), "ActionBus.__new__() takes 1 positional arguments but 2 were given"),
        (lambda: kiv_native.ActionBus(capacity=1, size=2), "ActionBus.__new__() got an unexpected keyword argument 'size'"),
        (lambda: kiv_native.ActionBus(1, capacity=1), "ActionBus.__new__() got multiple values for argument 'capacity'"),
        (lambda: kiv_native.ObservationBus(3).read_window(), "ObservationBus.read_window() missing 1 required positional argument: 'n'"),
    ],
)
def test_argument_matching_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


PUSH_GUARD = "MetricBus.push_guard()"


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        (("g", 3, 2.5), {}, None),
        ((), {"guard_name": "g", "layer": 3, "value_ms": 2.5}, None),
        (("g",), {"value_ms": 2.5, "layer": 3}, None),
        (("g", 3), {}, PUSH_GUARD + " missing 1 required positional argument: 'value_ms'"),
        ((), {"layer": 3}, PUSH_GUARD + " missing 2 required positional arguments: 'guard_name' and 'value_ms'"),
        (("g", 3, 2.5, 1), {}, PUSH_GUARD + " takes 3 positional arguments but 4 were given"),
        (("g", 3, 2.5), {"guard_name": "h"}, PUSH_GUARD + " got multiple values for argument 'guard_name'"),
        (("g", 3), {"value": 2.5}, PUSH_GUARD + " got an unexpected keyword argument 'value'"),
        (("g",), {"layer": 1.5, "value_ms": 2.5}, "argument 'layer': 'float' object cannot be interpreted as an integer"),
        (("g",), {"layer": 256, "value_ms": 2.5}, "out of range integral type conversion attempted"),
    ],
)
def test_method_arguments_by_position_and_keyword(args, kwargs, error):
    bus = kiv_native.MetricBus()
    if error is None:
        assert bus.push_guard(*args, **kwargs) is None
        bus.commit_cycle()
        assert bus.snapshot() == {"stages": {}, "layers": {"L3": 2.5}, "guards": {"g": 2.5}}
        return
    with pytest.raises((TypeError, OverflowError)) as info:
        bus.push_guard(*args, **kwargs)
    assert str(info.value) == error
    if str(error).startswith("argument '"):
        assert type(info.value.__cause__) is TypeError
    assert bus.guard_names() == []


@pytest.mark.parametrize("cursor", ["omitted", None, 0, 5])
def test_optional_arguments_omitted_none_or_given(cursor):
    hub = kiv_native.ImageHub(1.0)
    writer = kiv_native.McapWriter()
    kwargs = {} if cursor == "omitted" else {"cursor": cursor}
    assert writer.attach_image_hub(hub, 1.0, True, **kwargs) is None
    assert writer.attach_image_hub(image_hub=hub, window_sec=1.0, capture_images_on_clamp=False, **kwargs) is None
    assert writer.stop() is None and writer.stop(None) is None and writer.stop(stop_timestamp=1.0) is None
    with pytest.raises(TypeError, match=r"^McapWriter.stop\(\) takes from 0 to 1 positional arguments but 2 were given$"):
        writer.stop(1.0, 2.0)


def test_failed_calls_leave_the_instance_unchanged():
    bus = kiv_native.ObservationBus(3)
    bus.write(1)
    for bad in (lambda: bus.read_window(), lambda: bus.read_window(1, 2), lambda: bus.read_window(m=1),
                lambda: bus.read_window("1"), lambda: bus.read_window(-1), lambda: bus.write()):
        with pytest.raises((TypeError, OverflowError)):
            bad()
    assert len(bus) == 1 and bus.read_latest() == 1


@pytest.mark.parametrize(
    "value, error, message",
    [
        (1.0, TypeError, "argument 'capacity': 'float' object cannot be interpreted as an integer"),
        ("2", TypeError, "argument 'capacity': 'str' object cannot be interpreted as an integer"),
        (-1, OverflowError, "out of range integral type conversion attempted"),
        (2**32, OverflowError, "out of range integral type conversion attempted"),
        (2**64, OverflowError, None),  # refused by the interpreter's own conversion
    ],
)
def test_unsigned_32_bit_conversion(value, error, message):
    with pytest.raises(error) as info:
        kiv_native.ActionBus(value)
    if message is not None:
        assert str(info.value) == message
    if error is TypeError:
        assert type(info.value.__cause__) is TypeError
        assert str(info.value).endswith(str(info.value.__cause__))


def test_integer_like_objects_are_accepted():
    class Index:
        def __index__(self):
            return 2

    assert repr(kiv_native.ObservationBus(Index())) == "ObservationBus(len=0/2)"
    assert kiv_native.ObservationBus(True).capacity == 1


def test_two_threads_using_one_instance_both_succeed():
    bus = kiv_native.ObservationBus(64)
    errors = []

    def work(tag):
        try:
            for i in range(2000):
                bus.write((tag, i))
                bus.read_window(8)
                bus.read_latest()
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(bus) == 64
