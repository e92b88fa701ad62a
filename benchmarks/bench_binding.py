"""Call overhead of the module's functions against plain Python functions.

Prints the time per call of a bound function and of a Python function with
the same signature doing the same work, and their ratio (below 1: the bound
call is faster).

    python benchmarks/bench_binding.py
"""
import timeit

import vorlix_mesh as vm


def py_accumulate_timing(timings: "Dict[str, float]", name: "str", dt: "float") -> "None":
    if type(timings) is not dict or type(name) is not str:
        raise TypeError("bad argument")
    timings[name] = timings.get(name, 0.0) + float(dt)


def py_is_naca4(profile: "str"):
    if type(profile) is not str:
        raise TypeError("bad argument")
    digits = profile.lower().replace("naca", "").strip()
    return len(digits) == 4 and digits.isdigit()


def bench(stmt, number, env):
    best = min(timeit.repeat(stmt, globals=env, number=number, repeat=7))
    return best / number * 1e9


def main():
    number = 200_000
    timings = {}
    env = {"vm": vm, "py_accumulate_timing": py_accumulate_timing, "py_is_naca4": py_is_naca4, "t": timings}
    cases = [
        ("_accumulate_timing positional", "vm._accumulate_timing(t, 'a_s', 0.5)", "py_accumulate_timing(t, 'a_s', 0.5)"),
        (
            "_accumulate_timing keywords",
            "vm._accumulate_timing(timings=t, name='a_s', dt=0.5)",
            "py_accumulate_timing(timings=t, name='a_s', dt=0.5)",
        ),
        ("is_naca4", "vm.is_naca4('NACA 2412')", "py_is_naca4('NACA 2412')"),
    ]
    print(f"{'call':34s} {'bound ns':>10s} {'python ns':>10s} {'ratio':>7s}")
    for label, bound, plain in cases:
        tb = bench(bound, number, env)
        tp = bench(plain, number, env)
        print(f"{label:34s} {tb:10.1f} {tp:10.1f} {tb / tp:7.2f}")


if __name__ == "__main__":
    main()
