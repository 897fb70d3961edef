"""The bzip2 decoders' part of the benchmark table: libbz2 and ours (with the kernels chosen at
run time, and the portable ones) on the records of each chunk set, their ratios by class of
records (the real chunks, generated weather, generated noise), process_chunk from Python in the
QUILVANE_LIBBZ2 build beside ours, and the decoder's speed targets."""

STAGES = ("decompress_libbz2", "decompress_ours", "decompress_ours_portable")
REAL_CLASS = "real records"
REAL_SPEED_UP = 2.0  # times libbz2's speed on all the real records together, at least
CLASS_SPEED_UP = 1.5  # on every class of records, at least
AIMED_SPEED_UP = 3.0  # what the real records aim for


def record_class(chunk_set, name):
    """The real set is one class; generated chunks are classed by their names."""
    if chunk_set == "real":
        return REAL_CLASS
    for kind in ("weather", "noise"):
        if kind in name:
            return f"generated {kind}"
    return f"generated {name}"


def print_set(native, chunk_set, names, row, ours, libbz2, speed_ups):
    """The set's rows; each class's speed-up (libbz2's time for all its records over ours) goes
    into speed_ups. ours and libbz2 are process_chunk's times from Python per chunk in the two
    builds."""
    for stage in STAGES:
        keys = [(stage, chunk_set, n) for n in names if (stage, chunk_set, n) in native]
        if keys:
            print(row(f"native {stage}", [native[k]["ms"] for k in keys]))
    if libbz2:
        print(row("process_chunk from Python, libbz2 build", libbz2))
        print(
            row(
                "call speed-up from Python: libbz2 build / ours",
                [b / o for b, o in zip(libbz2, ours)],
                unit="x",
                digits=2,
            )
        )
    decoded = [n for n in names if all((s, chunk_set, n) in native for s in STAGES)]
    if not decoded:
        return

    def speed_up(stage, n):
        return (
            native[("decompress_libbz2", chunk_set, n)]["ms"] / native[(stage, chunk_set, n)]["ms"]
        )

    print(
        row(
            "bzip2 speed-up: libbz2 / ours",
            [speed_up("decompress_ours", n) for n in decoded],
            unit="x",
        )
    )
    print(
        row(
            "bzip2 speed-up: libbz2 / ours, portable",
            [speed_up("decompress_ours_portable", n) for n in decoded],
            unit="x",
        )
    )
    classes = {}
    for n in decoded:
        classes.setdefault(record_class(chunk_set, n), []).append(n)
    for name, members in classes.items():
        total = {
            stage: sum(native[(stage, chunk_set, n)]["ms"] for n in members) for stage in STAGES
        }
        speed_ups[name] = total["decompress_libbz2"] / total["decompress_ours"]
        print(
            f"  bzip2 speed-up on the {name}, all together: {speed_ups[name]:.2f} x "
            f"({total['decompress_libbz2']:.2f} ms / {total['decompress_ours']:.2f} ms), portable "
            f"{total['decompress_libbz2'] / total['decompress_ours_portable']:.2f} x"
        )


def print_targets(speed_ups, line):
    """One target line for each class of records; line(label, bound, shown, met) prints it."""
    if REAL_CLASS not in speed_ups:
        print(
            f"  no real chunks: the bzip2 target of {REAL_SPEED_UP:.0f} x on the real records is not measured"
        )
    for name, value in speed_ups.items():
        bound = REAL_SPEED_UP if name == REAL_CLASS else CLASS_SPEED_UP
        shown = f"{value:.2f} x" + (f" (aim {AIMED_SPEED_UP:.0f} x)" if name == REAL_CLASS else "")
        line(f"bzip2 speed-up, {name}", f">= {bound:.1f} x", shown, value >= bound)
