"""A short control loop over the classes built so far: observations in, actions out."""

import time

import kiv_native
from kiv_native import ActionBus, ObservationBus


def main(cycles: int = 200, rate_hz: float = 100.0) -> None:
    observations = ObservationBus(64)
    actions = ActionBus(1)
    period = 1.0 / rate_hz
    start = time.perf_counter()
    sent = 0
    for cycle in range(cycles):
        observations.write({"cycle": cycle, "joints": [0.01 * cycle] * 7})
        window = observations.read_window(4)
        actions.write([sum(o["joints"][j] for o in window) / len(window) for j in range(7)])
        if actions.read() is not None:
            sent += 1
        time.sleep(max(0.0, start + (cycle + 1) * period - time.perf_counter()))
    print(f"kiv_native {kiv_native.__version__}: {cycles} cycles, {sent} actions sent, "
          f"{observations!r}, {actions!r}")


if __name__ == "__main__":
    main()
