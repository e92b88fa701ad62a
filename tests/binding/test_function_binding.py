"""Argument binding, attributes, tracebacks and profiler events of the
module's functions."""
import inspect
import sys
import traceback

import numpy as np
import pytest

import vorlix_mesh as vm


def _functions():
    return {n: f for n, f in vars(vm).items() if type(f) is type(vm.compute_d0)}


def _error(call):
    with pytest.raises(BaseException) as info:
        call()
    return info.value


BINDING_CASES = [
    # (call, exception type, message)
    (lambda: vm.compute_d0(1, 2, 3), TypeError, "compute_d0() takes exactly 4 positional arguments (3 given)"),
    (lambda: vm.compute_d0(1, 2, 3, 4, 5), TypeError, "compute_d0() takes exactly 4 positional arguments (5 given)"),
    (lambda: vm.compute_d0(), TypeError, "compute_d0() takes exactly 4 positional arguments (0 given)"),
    # With keywords the count is the number of parameters ahead of the missing one.
    (
        lambda: vm.compute_d0(1, 2, reynolds_number=3),
        TypeError,
        "compute_d0() takes exactly 4 positional arguments (3 given)",
    ),
    (
        lambda: vm.compute_d0(mach_number=2, reynolds_number=3, ref_chord=4),
        TypeError,
        "compute_d0() takes exactly 4 positional arguments (0 given)",
    ),
    # A missing parameter is reported before a surplus keyword.
    (
        lambda: vm.compute_d0(1, 2, 3, bogus=4),
        TypeError,
        "compute_d0() takes exactly 4 positional arguments (3 given)",
    ),
    (
        lambda: vm.compute_d0(1, 2, 3, 4, bogus=4),
        TypeError,
        "compute_d0() got an unexpected keyword argument 'bogus'",
    ),
    (
        lambda: vm.compute_d0(1, 2, 3, 4, y_plus=4),
        TypeError,
        "compute_d0() got multiple values for keyword argument 'y_plus'",
    ),
    (lambda: vm.is_naca4(), TypeError, "is_naca4() takes exactly 1 positional argument (0 given)"),
    (lambda: vm.is_naca4("a", "b"), TypeError, "is_naca4() takes exactly 1 positional argument (2 given)"),
    # Type tests name the parameter, the expected and the given type.
    (
        lambda: vm.is_naca4(None),
        TypeError,
        "Argument 'profile' has incorrect type (expected str, got NoneType)",
    ),
    (
        lambda: vm.parse_naca4(2412),
        TypeError,
        "Argument 'profile' has incorrect type (expected str, got int)",
    ),
    (
        lambda: vm._accumulate_timing({}, None, 1.0),
        TypeError,
        "Argument 'name' has incorrect type (expected str, got NoneType)",
    ),
    (
        lambda: vm._accumulate_timing(None, "a", 1.0),
        TypeError,
        "Argument 'timings' has incorrect type (expected dict, got NoneType)",
    ),
    # Conversions run before the type tests.
    (lambda: vm._accumulate_timing(None, None, "x"), TypeError, "must be real number, not str"),
    (lambda: vm.compute_d0(1, 2, None, 4), TypeError, "must be real number, not NoneType"),
    (lambda: vm.compute_d0(1, 2, 3, 4j), TypeError, "must be real number, not complex"),
    (lambda: vm.compute_d0(1, 2, 10**400, 4), OverflowError, "int too large to convert to float"),
]


@pytest.mark.parametrize("call,exc,message", BINDING_CASES)
def test_binding_messages(call, exc, message):
    err = _error(call)
    assert type(err) is exc
    assert str(err) == message


def test_exact_types_refuse_subclasses():
    class S(str):
        pass

    class D(dict):
        pass

    assert "expected str, got S" in str(_error(lambda: vm.is_naca4(S("2412"))))
    assert "expected dict, got D" in str(_error(lambda: vm._accumulate_timing(D(), "a", 1.0)))
    from collections import OrderedDict

    assert "expected dict, got collections.OrderedDict" in str(
        _error(lambda: vm._accumulate_timing(OrderedDict(), "a", 1.0))
    )


def test_real_parameters_take_host_float_conversion():
    class WithFloat:
        def __float__(self):
            return 1e6

    class WithIndex:
        def __index__(self):
            return 1

    expected = vm.compute_d0(1.0, 0.2, 1e6, 1.0)
    assert vm.compute_d0(True, np.float64(0.2), WithFloat(), WithIndex()) == expected
    assert vm.compute_d0(1, 0.2, np.int64(1000000), np.float64(1.0)) == expected


def test_non_string_keywords_are_refused():
    err = _error(lambda: vm.compute_d0(1, 2, 3, 4, **{1: 2}))
    assert type(err) is TypeError and "keywords must be strings" in str(err)


def test_keyword_only_call_and_single_keyword():
    assert vm.compute_d0(ref_chord=1.0, reynolds_number=1e6, mach_number=0.2, y_plus=1.0) == 3.361256943730474e-05
    assert vm.is_naca4(profile="naca2412") is True


def _last_frame_name(err):
    return traceback.extract_tb(err.__traceback__)[-1].name


@pytest.mark.parametrize(
    "call,entry",
    [
        (lambda: vm.compute_d0(1, 2, 3), True),  # binding count
        (lambda: vm.compute_d0(1, 2, "x", 4), True),  # conversion
        (lambda: vm.compute_d0(0, 0, 0, 0), True),  # the function's own error
        (lambda: vm.parse_naca4("naca"), True),
        (lambda: vm.is_naca4(1), False),  # type refusal adds no entry
    ],
)
def test_traceback_entry(call, entry):
    err = _error(call)
    names = [f.name for f in traceback.extract_tb(err.__traceback__)]
    fname = None
    for n in ("compute_d0", "parse_naca4", "is_naca4"):
        if f"vorlix_mesh.{n}" in names:
            fname = n
    assert (fname is not None) == entry, names


def test_attributes_and_signature():
    f = vm._accumulate_timing
    assert f.__name__ == f.__qualname__ == "_accumulate_timing"
    assert f.__module__ == "vorlix_mesh"
    assert f.__defaults__ is None and f.__kwdefaults__ is None
    assert f.__annotations__ == {"timings": "Dict[str, float]", "name": "str", "dt": "float", "return": "None"}
    assert list(f.__annotations__) == ["timings", "name", "dt", "return"]
    assert f.__globals__ is vars(vm)
    assert str(inspect.signature(f)) == "(timings: 'Dict[str, float]', name: 'str', dt: 'float') -> 'None'"
    assert str(inspect.signature(vm.is_naca4)) == "(profile: 'str')"
    assert inspect.signature(vm.compute_d0).return_annotation == "float"
    for p in inspect.signature(vm.compute_d0).parameters.values():
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD


def test_every_function_is_well_formed():
    """Whatever the module binds: fixed module name, string annotations that
    evaluate in the module namespace, signature consistent with the
    defaults, and one of the three docstring layouts."""
    namespace = vars(vm)
    for name, f in _functions().items():
        assert f.__name__ == name and f.__module__ == "vorlix_mesh" and f.__kwdefaults__ is None
        sig = inspect.signature(f)
        defaults = [p.default for p in sig.parameters.values() if p.default is not inspect.Parameter.empty]
        assert (f.__defaults__ is None and not defaults) or list(f.__defaults__) == defaults, name
        for key, text in f.__annotations__.items():
            assert type(text) is str, (name, key)
            eval(text, namespace)
        keys = [k for k in f.__annotations__ if k != "return"]
        assert keys == [k for k in sig.parameters if k in keys], name
        doc = f.__doc__
        assert isinstance(doc, str) and doc.strip(), name
        if "\n" not in doc:
            continue  # one line
        assert doc.endswith("\n    "), name
        lines = doc.split("\n")
        if doc.startswith("\n"):
            # Sectioned: summary, "Inputs:", "Output:" headings, items "- ".
            body = lines[1:-1]
            for line in body:
                assert line == "" or line.startswith("    "), (name, line)
            stripped = [line[4:] for line in body]
            assert "Inputs:" in stripped and "Output:" in stripped, name
            assert stripped.index("Inputs:") < stripped.index("Output:")
            assert stripped[1] == "", name
        else:
            # Summary with notes.
            assert lines[1] == "", name
            for line in lines[2:-1]:
                assert line.startswith("    "), (name, line)


def test_profiler_events():
    events = []

    def prof(frame, event, arg):
        if frame.f_code.co_name in ("compute_d0", "is_naca4"):
            events.append((event, frame.f_code.co_name, arg))

    sys.setprofile(prof)
    try:
        vm.compute_d0(1.0, 0.2, 1e6, 1.0)
        try:
            vm.compute_d0(0.0, 0.2, 0.0, 1.0)
        except ZeroDivisionError:
            pass
        for refused in (lambda: vm.compute_d0(1), lambda: vm.compute_d0(1, 2, "x", 4), lambda: vm.is_naca4(1)):
            try:
                refused()
            except TypeError:
                pass
    finally:
        sys.setprofile(None)
    assert events == [
        ("call", "compute_d0", None),
        ("return", "compute_d0", 3.361256943730474e-05),
        ("call", "compute_d0", None),
        ("return", "compute_d0", None),
    ]


def test_failing_profile_function_fails_the_call():
    class Boom(Exception):
        pass

    def prof(frame, event, arg):
        if frame.f_code.co_name == "compute_d0":
            raise Boom()

    sys.setprofile(prof)
    try:
        with pytest.raises(Boom):
            vm.compute_d0(1.0, 0.2, 1e6, 1.0)
    finally:
        sys.setprofile(None)


def test_repr_and_method_binding():
    assert repr(vm.compute_d0).startswith("<function compute_d0 at 0x")

    class Holder:
        check = vm.is_naca4

    assert Holder.check is vm.is_naca4
    with pytest.raises(TypeError, match="expected str, got Holder"):
        Holder().check()
