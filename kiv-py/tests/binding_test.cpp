// The binding conventions, exercised through a probe class inside an embedded
// interpreter: argument matching, every conversion, result conversions, the
// internal-fault trap.

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "class_type.h"
#include "json_convert.h"
#include "kiv/common/json_walk.h"
#include "python_values.h"
#include "kiv/common/log.h"
#include "kiv/common/strings.h"
#include "logging_bridge.h"

namespace kiv::py {
namespace {

struct Probe {
  std::optional<std::uint64_t> mark;
};

constexpr ClassSpec kClass{"Probe(mark=None)\n--\n\nA probe of the binding layer."};
constexpr MethodSpec kNumbers{kClass, "numbers($self, f, u8, u32, u64)\n--\n\n"};
constexpr MethodSpec kFlag{kClass, "flag($self, flag)\n--\n\n"};
constexpr MethodSpec kText{kClass, "text($self, text)\n--\n\n"};
constexpr MethodSpec kInPlace{kClass, "in_place($self, data)\n--\n\n"};
constexpr MethodSpec kCopied{kClass, "copied($self, data)\n--\n\n"};
constexpr MethodSpec kListed{kClass, "listed($self, data)\n--\n\n"};
constexpr MethodSpec kPaired{kClass, "paired($self, text, f)\n--\n\n"};
constexpr MethodSpec kOptional{kClass, "optional($self, a, b=None, c=None)\n--\n\n"};
constexpr MethodSpec kKeywords{kClass, "keywords($self, a, b=None, *, c=None, d)\n--\n\n"};
constexpr MethodSpec kOnlyKeywords{kClass, "only_keywords($self, *, x=None)\n--\n\n"};
constexpr MethodSpec kQuantities{kClass, "quantities($self, seconds=None, count=None)\n--\n\n"};

// Parameters after a bare "*" are keyword-only, required or not, in any order.
static_assert(kKeywords.sig.count == 4 && kKeywords.sig.positional == 2 && kKeywords.sig.required == 1);
static_assert(!kKeywords.sig.is_required(2) && kKeywords.sig.is_required(3));
static_assert(kOnlyKeywords.sig.count == 1 && kOnlyKeywords.sig.positional == 0);
static_assert(kOptional.sig.positional == kOptional.sig.count);
constexpr MethodSpec kSame{kClass, "same($self, other)\n--\n\n"};
constexpr MethodSpec kFault{kClass, "fault($self)\n--\n\n"};
constexpr MethodSpec kOom{kClass, "oom($self)\n--\n\n"};
constexpr MethodSpec kThrow{kClass, "throw($self)\n--\n\n"};
constexpr MethodSpec kMark{kClass, "mark($self)\n--\n\n"};
constexpr MethodSpec kJsonWalk{kClass, "json_walk($self, value, max_depth)\n--\n\n"};

PyMethodDef kMethods[] = {
    method<kNumbers, Probe>([](Probe&, double f, std::uint8_t a, std::uint32_t b, std::uint64_t c) {
      return str_cat(f, ' ', a, ' ', b, ' ', c);
    }),
    method<kFlag, Probe>([](Probe&, bool flag) { return flag; }),
    method<kText, Probe>([](Probe&, std::string_view text) { return std::string(text) + "!"; }),
    method<kInPlace, Probe>([](Probe&, BytesArg data) { return Bytes(data.view.begin(), data.view.end()); }),
    method<kCopied, Probe>([](Probe&, Bytes data) { return data; }),
    method<kListed, Probe>([](Probe&, Bytes data) { return ByteList{std::move(data)}; }),
    method<kPaired, Probe>([](Probe&, std::string_view text, double f) {
      std::vector<std::tuple<std::string, double, Bytes>> out;
      if (f >= 0) out.emplace_back(std::string(text), f, Bytes(text.begin(), text.end()));
      return out;
    }),
    method<kOptional, Probe>([](Probe&, double a, std::optional<double> b, std::optional<std::uint32_t> c) {
      return str_cat(a, ' ', b.value_or(-1.0), ' ', c ? static_cast<long>(*c) : -1L);
    }),
    method<kKeywords, Probe>([](Probe&, double a, std::optional<double> b, std::optional<std::uint32_t> c,
                                std::uint32_t d) {
      return str_cat(a, ' ', b.value_or(-1.0), ' ', c ? static_cast<long>(*c) : -1L, ' ', d);
    }),
    method<kOnlyKeywords, Probe>([](Probe&, std::optional<std::uint32_t> x) { return x.value_or(0); }),
    method<kQuantities, Probe>([](Probe&, std::optional<Quantity<double>> seconds,
                                  std::optional<Quantity<std::int64_t>> count) {
      return str_cat(seconds ? str_cat(seconds->value) : "none", ' ', count ? str_cat(count->value) : "none");
    }),
    method<kSame, Probe>([](Probe& self, InstanceArg<Probe> other) { return &self == other.core; }),
    method<kFault, Probe>([](Probe&) -> PyObject* { throw Fault("probe fault"); }),
    method<kOom, Probe>([](Probe&) -> PyObject* { throw std::bad_alloc(); }),
    method<kThrow, Probe>([](Probe&) -> PyObject* { throw std::runtime_error(""); }),
    method<kMark, Probe>([](Probe& self) { return self.mark; }),
    // None when the direct walk declines the value; otherwise whether it built
    // exactly what json.dumps followed by the reader builds, and wrote the
    // text that the writer writes of that.
    method<kJsonWalk, Probe>([](Probe&, PyObject* value, std::uint32_t max_depth) -> PyObject* {
      auto walked = json_value_of_builtins(value, max_depth);
      if (PyErr_Occurred()) return nullptr;
      if (!walked) return none();
      std::string walked_text;
      json::TextOut text_out(walked_text);
      if (!values::Walk(max_depth).value(value, text_out, {}, 1) || !text_out.ok()) return to_py(false);
      Ref text = json_dumps(value);
      if (!text) return nullptr;
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
      if (utf8 == nullptr) return nullptr;
      auto parsed = json::parse(std::string_view(utf8, static_cast<std::size_t>(size)), max_depth);
      if (!parsed.has_value() || !(*parsed == *walked)) return to_py(false);
      auto written = json::write(*parsed);
      return to_py(written.has_value() && *written == walked_text);
    }),
    {},
};

PyTypeObject* probe_type() {
  return class_type<Probe>(
      kClass, {
                  .construct = constructor<kClass, Probe>([](std::optional<std::uint64_t> mark) {
                    auto probe = std::make_unique<Probe>();
                    probe->mark = mark;
                    return probe;
                  }),
                  .repr = repr<Probe>([](Probe&) { return std::string("Probe()"); }),
                  .methods = kMethods,
              });
}

class Binding : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Py_Initialize();
    PyObject* main = PyImport_AddModule("__main__");  // borrowed
    globals_ = PyModule_GetDict(main);                 // borrowed
    ASSERT_NE(probe_type(), nullptr);
    PyDict_SetItemString(globals_, "Probe", reinterpret_cast<PyObject*>(probe_type()));
    ASSERT_TRUE(run(R"py(
import gc, sys
def expect(exc_type, message, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except BaseException as e:
        assert type(e) is exc_type, f"{type(e).__name__}: {e}"
        assert message is None or str(e) == message, f"{str(e)!r} != {message!r}"
        return e
    raise AssertionError(f"no {exc_type.__name__} raised")
p = Probe()
)py"));
  }

  // Runs Python statements in __main__; prints the traceback on failure.
  static bool run(const char* code) {
    Ref compiled = Ref::steal(Py_CompileString(code, "<test>", Py_file_input));
    Ref result = compiled ? Ref::steal(PyEval_EvalCode(compiled.get(), globals_, globals_)) : Ref();
    if (!result) PyErr_Print();
    return static_cast<bool>(result);
  }

  static inline PyObject* globals_ = nullptr;
};

TEST_F(Binding, ClassShape) {
  EXPECT_TRUE(run(R"py(
assert Probe.__module__ == "builtins" and Probe.__qualname__ == "Probe"
assert Probe.__text_signature__ == "(mark=None)"
assert Probe.__doc__ == "A probe of the binding layer."
assert Probe.numbers.__text_signature__ == "($self, f, u8, u32, u64)"
assert "__init__" not in Probe.__dict__ and not gc.is_tracked(p)
expect(TypeError, None, type, "Sub", (Probe,), {})
expect(AttributeError, None, setattr, p, "x", 1)
assert repr(p) == "Probe()"
)py"));
}

TEST_F(Binding, ArgumentMatchingUsesTheInterpretersWording) {
  EXPECT_TRUE(run(R"py(
expect(TypeError, "Probe.numbers() missing 1 required positional argument: 'u64'", p.numbers, 1.0, 2, 3)
expect(TypeError, "Probe.numbers() missing 2 required positional arguments: 'u32' and 'u64'", p.numbers, 1.0, 2)
expect(TypeError, "Probe.numbers() missing 4 required positional arguments: 'f', 'u8', 'u32', and 'u64'", p.numbers)
expect(TypeError, "Probe.numbers() takes 4 positional arguments but 5 were given", p.numbers, 1, 2, 3, 4, 5)
expect(TypeError, "Probe.optional() takes from 1 to 3 positional arguments but 4 were given", p.optional, 1, 2, 3, 4)
expect(TypeError, "Probe.__new__() takes from 0 to 1 positional arguments but 2 were given", Probe, 1, 2)
expect(TypeError, "Probe.numbers() got an unexpected keyword argument 'x'", p.numbers, 1, 2, 3, 4, x=5)
expect(TypeError, "Probe.numbers() got multiple values for argument 'f'", p.numbers, 1, 2, 3, 4, f=5)
assert p.numbers(u64=4, u32=3, u8=2, f=1.5) == "1.5 2 3 4"
assert p.optional(1) == "1 -1 -1" and p.optional(1, c=7) == "1 -1 7" and p.optional(1, None, None) == "1 -1 -1"
assert Probe().mark() is None and Probe(mark=2**64 - 1).mark() == 2**64 - 1
)py"));
}

TEST_F(Binding, MethodsWithParametersTakeFastCalls) {
  for (const PyMethodDef* m = kMethods; m->ml_name != nullptr; ++m) {
    const bool has_parameters = Signature::parse(m->ml_doc).count != 0;
    EXPECT_EQ(m->ml_flags, has_parameters ? METH_FASTCALL | METH_KEYWORDS : METH_NOARGS) << m->ml_name;
  }
}

// One table of calls of optional($self, a, b=None, c=None), made through every
// way the interpreter hands arguments over: bound and unbound, literal keywords
// and a keyword dict.
TEST_F(Binding, FastCallArgumentMatching) {
  EXPECT_TRUE(run(R"py(
M = "Probe.optional()"
cases = [  # (positional, keywords, result or (exception type, message))
    ((1,), {}, "1 -1 -1"),
    ((1, 2, 3), {}, "1 2 3"),
    ((), {"a": 1, "b": 2, "c": 3}, "1 2 3"),
    ((), {"c": 3, "a": 1}, "1 -1 3"),
    ((1,), {"c": 3}, "1 -1 3"),
    ((1, 2), {"c": 3}, "1 2 3"),
    ((1, None), {"c": None}, "1 -1 -1"),
    ((), {"a": 1, "b": None}, "1 -1 -1"),
    ((), {}, (TypeError, M + " missing 1 required positional argument: 'a'")),
    ((), {"b": 2, "c": 3}, (TypeError, M + " missing 1 required positional argument: 'a'")),
    ((1, 2, 3, 4), {}, (TypeError, M + " takes from 1 to 3 positional arguments but 4 were given")),
    ((1, 2, 3, 4), {"d": 1}, (TypeError, M + " takes from 1 to 3 positional arguments but 4 were given")),
    ((1,), {"a": 2}, (TypeError, M + " got multiple values for argument 'a'")),
    ((1, 2), {"c": 3, "b": 2}, (TypeError, M + " got multiple values for argument 'b'")),
    ((1,), {"d": 4}, (TypeError, M + " got an unexpected keyword argument 'd'")),
    ((1,), {"b": 2, "d": 4}, (TypeError, M + " got an unexpected keyword argument 'd'")),
    ((), {"a": "x"}, (TypeError, "argument 'a': must be real number, not str")),
    ((1,), {"c": 1.5}, (TypeError, "argument 'c': 'float' object cannot be interpreted as an integer")),
    ((1,), {"c": -1}, (OverflowError, "out of range integral type conversion attempted")),
]
for args, kwargs, want in cases:
    for call in (p.optional, lambda *a, **k: Probe.optional(p, *a, **k)):
        if isinstance(want, str):
            assert call(*args, **kwargs) == want, (args, kwargs)
        else:
            e = expect(want[0], want[1], call, *args, **kwargs)
            if str(e).startswith("argument '"):
                assert type(e.__cause__) is TypeError and str(e).endswith(str(e.__cause__)), (args, kwargs)
# literal keywords reach the method as the names of a fast call, without a dict
assert p.optional(1, c=3) == "1 -1 3" and p.optional(a=1, b=2) == "1 2 -1"
expect(TypeError, M + " got multiple values for argument 'a'", lambda: p.optional(1, a=1))
expect(TypeError, M + " got an unexpected keyword argument 'x'", lambda: p.optional(1, x=1))
expect(TypeError, "Probe.mark() takes no arguments (1 given)", p.mark, 1)
)py"));
}

// Keyword-only parameters: shown as such to inspect.signature, never filled
// by position (not even when the call gives as many arguments as the method
// has parameters), and reported missing in the interpreter's words.
TEST_F(Binding, KeywordOnlyParameters) {
  EXPECT_TRUE(run(R"py(
import inspect
assert Probe.keywords.__text_signature__ == "($self, a, b=None, *, c=None, d)"
kinds = [(q.name, q.kind, q.default) for q in inspect.signature(p.keywords).parameters.values()]
P, K, E = inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY, inspect.Parameter.empty
assert kinds == [("a", P, E), ("b", P, None), ("c", K, None), ("d", K, E)], kinds
M = "Probe.keywords()"
cases = [  # (positional, keywords, result or (exception type, message))
    ((1,), {"d": 4}, "1 -1 -1 4"),
    ((1, 2), {"c": 3, "d": 4}, "1 2 3 4"),
    ((), {"d": 4, "a": 1, "c": 3}, "1 -1 3 4"),
    ((1, None), {"d": 4, "c": None}, "1 -1 -1 4"),
    ((1,), {}, (TypeError, M + " missing 1 required keyword-only argument: 'd'")),
    ((), {}, (TypeError, M + " missing 1 required positional argument: 'a'")),
    ((1, 2, 3), {"d": 4}, (TypeError, M + " takes from 1 to 2 positional arguments but 3 were given")),
    ((1, 2, 3, 4), {}, (TypeError, M + " takes from 1 to 2 positional arguments but 4 were given")),
    ((1,), {"d": 4, "e": 5}, (TypeError, M + " got an unexpected keyword argument 'e'")),
    ((1,), {"d": 4, "a": 2}, (TypeError, M + " got multiple values for argument 'a'")),
    ((1,), {"d": "x"}, (TypeError, "argument 'd': 'str' object cannot be interpreted as an integer")),
]
for args, kwargs, want in cases:
    for call in (p.keywords, lambda *a, **k: Probe.keywords(p, *a, **k)):
        if isinstance(want, str):
            assert call(*args, **kwargs) == want, (args, kwargs)
        else:
            expect(want[0], want[1], call, *args, **kwargs)
assert p.keywords(1, d=4) == "1 -1 -1 4"   # literal keywords: a fast call with names
assert p.only_keywords() == 0 and p.only_keywords(x=3) == 3
expect(TypeError, "Probe.only_keywords() takes 0 positional arguments but 1 was given", p.only_keywords, 1)
)py"));
}

// A quantity takes numbers of its kind, never a bool standing in for one.
TEST_F(Binding, QuantitiesRefuseBools) {
  EXPECT_TRUE(run(R"py(
import types
assert p.quantities(1.5, 3) == "1.5 3" and p.quantities(2, -4) == "2 -4" and p.quantities() == "none none"
expect(TypeError, "argument 'seconds': 'bool' object cannot be converted to 'PyFloat'", p.quantities, True)
expect(TypeError, "argument 'count': 'bool' object cannot be converted to 'PyLong'", p.quantities, 1, False)
expect(TypeError, "argument 'count': 'float' object cannot be interpreted as an integer", p.quantities, 1, 2.0)
e = expect(TypeError, None, p.quantities, "1")
assert str(e).startswith("argument 'seconds': ")
expect(OverflowError, None, p.quantities, 1, 2**63)
class bool_:
    def __float__(self): return 1.0
    def __index__(self): return 1
bool_.__module__ = "numpy"
expect(TypeError, "argument 'seconds': 'bool_' object cannot be converted to 'PyFloat'", p.quantities, bool_())
expect(TypeError, "argument 'count': 'bool_' object cannot be converted to 'PyLong'", p.quantities, None, bool_())
)py"));
}

TEST_F(Binding, IntegerConversions) {
  EXPECT_TRUE(run(R"py(
class Index:
    def __index__(self): return 7
assert p.numbers(Index(), 255, 2**32 - 1, 2**64 - 1) == "7 255 4294967295 18446744073709551615"
e = expect(TypeError, "argument 'u8': 'float' object cannot be interpreted as an integer", p.numbers, 1, 1.0, 1, 1)
assert type(e.__cause__) is TypeError and str(e.__cause__) == "'float' object cannot be interpreted as an integer"
expect(OverflowError, "out of range integral type conversion attempted", p.numbers, 1, 256, 1, 1)
expect(OverflowError, "out of range integral type conversion attempted", p.numbers, 1, -1, 1, 1)
expect(OverflowError, "out of range integral type conversion attempted", p.numbers, 1, 1, 2**32, 1)
expect(OverflowError, None, p.numbers, 1, 1, 2**64, 1)   # the interpreter's own refusal
expect(OverflowError, None, p.numbers, 1, 1, 1, -1)
expect(OverflowError, None, p.numbers, 1, 1, 1, 2**64)
expect(TypeError, "argument 'u64': 'str' object cannot be interpreted as an integer", p.numbers, 1, 1, 1, "1")
)py"));
}

TEST_F(Binding, FloatBoolTextAndBytesConversions) {
  EXPECT_TRUE(run(R"py(
class F:
    def __float__(self): return 2.5
assert p.numbers(F(), 0, 0, 0) == "2.5 0 0 0" and p.numbers(3, 0, 0, 0) == "3 0 0 0"
e = expect(TypeError, None, p.numbers, "1", 0, 0, 0)
assert str(e).startswith("argument 'f': ") and type(e.__cause__) is TypeError
assert p.flag(True) is True and p.flag(False) is False
expect(TypeError, "argument 'flag': 'int' object cannot be converted to 'PyBool'", p.flag, 1)
expect(TypeError, "argument 'text': 'bytes' object cannot be converted to 'PyString'", p.text, b"x")
assert p.text("é") == "é!"
class B(bytes): pass
assert p.in_place(b"ab") == b"ab" and p.in_place(B(b"cd")) == b"cd"
expect(TypeError, "argument 'data': 'bytearray' object cannot be converted to 'PyBytes'", p.in_place, bytearray(b"x"))
expect(TypeError, "argument 'data': 'memoryview' object cannot be converted to 'PyBytes'", p.in_place, memoryview(b"x"))
assert p.copied(b"ab") == b"ab" and p.copied(bytearray(b"cd")) == b"cd" and p.copied([1, 255]) == b"\x01\xff"
assert p.copied(memoryview(b"ef")) == b"ef" and p.copied((0,)) == b"\x00"
expect(TypeError, None, p.copied, "ab")
assert p.listed(bytes(range(256))) == list(range(256)) and p.listed(b"") == []
assert p.listed(b"\xff\x00\xff") == [255, 0, 255]
assert p.paired("ab", 1.5) == [("ab", 1.5, b"ab")] and p.paired("ab", -1.0) == []
expect(TypeError, "argument 'data': 'int' object cannot be converted to 'Sequence'", p.copied, 5)
expect(OverflowError, "out of range integral type conversion attempted", p.copied, [1, 256])
expect(TypeError, "argument 'data': 'float' object cannot be interpreted as an integer", p.copied, [1.0])
assert p.same(p) is True and p.same(Probe()) is False
expect(TypeError, "argument 'other': 'int' object cannot be converted to 'Probe'", p.same, 1)
)py"));
}

TEST_F(Binding, NumpyStyleBooleansConvertThroughTheirTruth) {
  EXPECT_TRUE(run(R"py(
import types
numpy = types.ModuleType("numpy")
class bool_:
    def __init__(self, v): self.v = v
    def __bool__(self): return self.v
bool_.__module__ = "numpy"
class bool(bool_): pass
bool.__module__ = "numpy"
class NotNumpy(bool_): pass
NotNumpy.__name__ = "bool_"; NotNumpy.__module__ = "other"
assert p.flag(bool_(True)) is True and p.flag(bool(False)) is False
expect(TypeError, "argument 'flag': 'bool_' object cannot be converted to 'PyBool'", p.flag, NotNumpy(True))
del bool
)py"));
}

TEST_F(Binding, TrapTurnsNativeFailuresIntoPythonErrors) {
  testing::internal::CaptureStderr();
  EXPECT_TRUE(run(R"py(
try:
    p.fault()
except Exception:
    raise AssertionError("an internal fault must not be caught as Exception")
except BaseException as e:
    Fault = type(e)
    assert str(e) == "probe fault"
assert Fault.__name__ == "InternalFault" and Fault.__module__ == "kiv_native"
assert Fault.__bases__ == (BaseException,)
expect(Fault, "internal fault in native code", p.throw)
expect(MemoryError, None, p.oom)
assert p.mark() is None   # the instance stays usable
)py"));
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("kiv_native: internal fault at "), std::string::npos) << report;
  EXPECT_NE(report.find("binding_test.cpp"), std::string::npos) << "the report names the source location";
  EXPECT_NE(report.find("probe fault"), std::string::npos);
}

TEST_F(Binding, DirectJsonWalkBuildsAndWritesWhatTheJsonTextGives) {
  EXPECT_TRUE(run(R"py(
import random
rng = random.Random(4242)
def value(depth=0):
    kind = rng.randrange(8 if depth < 5 else 5)
    if kind == 0: return rng.choice([None, True, False])
    if kind == 1: return rng.choice([0, 1, -1, 2**63 - 1, 2**63, -(2**63), 2**64 - 1, rng.randrange(-2**63, 2**64) >> rng.randrange(64)])
    if kind == 2: return rng.choice([0.0, -0.0, 5e-324, 1e-05, 1e16, 1.7976931348623157e308, rng.uniform(-1, 1) * 10.0 ** rng.randrange(-300, 300)])
    if kind in (3, 4): return "".join(rng.choice("a\"\\\x00\x1f\x7f\u00e9\u20ac\U0001f600") for _ in range(rng.randrange(5)))
    if kind == 5:
        items = [value(depth + 1) for _ in range(rng.randrange(4))]
        return tuple(items) if rng.random() < 0.3 else items  # json.dumps writes tuples as arrays
    return {rng.choice(["", "b", "a", "\u00e9", "B", "\U0001f600"]) + str(i): value(depth + 1) for i in range(rng.randrange(5))}
for _ in range(3000):
    v = value()
    assert p.json_walk(v, 127) is True, repr(v)
# The walk declines what only the text road can read, and what that road refuses.
class D(dict): pass
class L(list): pass
nested = []
for _ in range(4): nested = [nested]
for odd in [D(a=1), [L()], {1: 2}, {"a": {None: 1}}, 2**64, -(2**63) - 1, float("nan"),
            [float("inf")], "\ud800", {"\udfff": 1}, "\ud83d\ude00", 1 + 0j, b"x"]:
    assert p.json_walk(odd, 127) is None, repr(odd)
assert p.json_walk(nested, 5) is True and p.json_walk(nested, 4) is None
cyclic = []; cyclic.append(cyclic)
assert p.json_walk(cyclic, 127) is None
)py"));
}

// The log bridge, installed once for the tests below, with a handler that
// keeps what reaches the "kiv_native" logger. Records are logged from a
// thread without the interpreter lock, as the workers log; the delivery
// thread hands them over whenever it can take the lock.
class LogBridge : public Binding {
 protected:
  static void SetUpTestSuite() {
    Binding::SetUpTestSuite();
    install_logging_bridge();
    start_log_delivery();
    ASSERT_TRUE(run(R"py(
import logging, time
class Keep(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.seen = []
        self.gate = None
    def emit(self, record):
        self.seen.append((record.name, record.levelno, record.getMessage()))
        if self.gate is not None:  # holds up the delivery until a test opens it
            self.gate.wait(60)
keep = Keep()
top = logging.getLogger("kiv_native")
top.addHandler(keep)
top.setLevel(logging.DEBUG)
top.propagate = False
def received(n=None, until=None):
    """What arrived once n records have, or one matching until(record)."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        seen = keep.seen[:]
        if (n is not None and len(seen) >= n) or (until is not None and any(map(until, seen))):
            break
        time.sleep(0.001)
    keep.seen.clear()
    return seen
)py"));
  }

  template <class Log>
  static void from_a_worker(Log&& log) {
    std::thread(std::forward<Log>(log)).join();
  }
};

TEST_F(LogBridge, RecordsReachTheirLoggerAtTheirLevel) {
  from_a_worker([] {
    KIV_LOG(log::Level::Error, "mcap_writer", "McapWriter worker failed: ", "Failed to create file: x");
    KIV_LOG(log::Level::Warn, "mcap_writer", "McapWriter: received cycle but file not started");
    KIV_LOG(log::Level::Info, "mcap_writer", "McapWriter worker stopped");
    KIV_LOG(log::Level::Debug, "kiv_native", "ImageWriter: encoded ", 12, " bytes async");
    KIV_LOG(log::Level::Error, "kiv_native", "100% \xff not formatted %s");
  });
  EXPECT_TRUE(run(R"py(
assert received(5) == [
    ("kiv_native.mcap_writer", logging.ERROR, "McapWriter worker failed: Failed to create file: x"),
    ("kiv_native.mcap_writer", logging.WARNING, "McapWriter: received cycle but file not started"),
    ("kiv_native.mcap_writer", logging.INFO, "McapWriter worker stopped"),
    ("kiv_native", logging.DEBUG, "ImageWriter: encoded 12 bytes async"),
    ("kiv_native", logging.ERROR, "100% \ufffd not formatted %s"),
], keep.seen
)py"));
}

TEST_F(LogBridge, RecordsBeyondTheBufferAreCountedAndReportedOnce) {
  static_assert(kBufferedLogRecords == 256, "the script below counts on 256 kept records");
  // The delivery thread takes one batch at most while the worker logs (of up
  // to a whole buffer when it woke late, with what was dropped meanwhile): the
  // handler holds it up at the batch's first record. The buffer then fills up
  // again, and three buffers' worth overflows however late the thread woke.
  ASSERT_TRUE(run("import threading; keep.gate = threading.Event()"));
  from_a_worker([] {
    for (std::size_t i = 0; i < 3 * kBufferedLogRecords; ++i) KIV_LOG(log::Level::Info, "kiv_native", "record ", i);
  });
  EXPECT_TRUE(run(R"py(
import re
gate, keep.gate = keep.gate, None
gate.set()
def accounted(seen):
    return sum(int(m.split()[1]) if m.endswith(" dropped") else 1 for _, _, m in seen)
deadline = time.monotonic() + 60
while accounted(keep.seen[:]) < 768 and time.monotonic() < deadline:
    time.sleep(0.001)
seen = keep.seen[:]
keep.seen.clear()
# Each batch's drop count follows its records and stands for the records
# that were logged next: the numbers go on after the gap it names.
expected = 0
for name, level, message in seen:
    if message.startswith("record "):
        assert message == f"record {expected}", (message, expected)
        expected += 1
    else:
        assert name == "kiv_native" and level == logging.WARNING, (name, level, message)
        assert re.fullmatch(r"kiv_native: [1-9]\d* log records dropped", message), message
        expected += int(message.split()[1])
assert expected == 768, seen[-3:]
delivered = sum(m.startswith("record ") for _, _, m in seen)
assert 256 <= delivered <= 512 and len(seen) - delivered in (1, 2), (delivered, len(seen))
)py"));
  // Delivery goes on as before.
  from_a_worker([] { KIV_LOG(log::Level::Error, "mcap_writer", "after"); });
  EXPECT_TRUE(run(R"py(
assert received(1) == [("kiv_native.mcap_writer", logging.ERROR, "after")], keep.seen
)py"));
}

}  // namespace
}  // namespace kiv::py
