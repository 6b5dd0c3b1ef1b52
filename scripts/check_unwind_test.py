#!/usr/bin/env python3
"""Tries scripts/check_unwind.py on a real program and on copies of it with a broken search table.

Usage: check_unwind_test.py PROGRAM (an ELF program linked with an .eh_frame_hdr table)
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_unwind  # noqa: E402

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_unwind.py")
PCREL_SDATA4 = 0x1B
DATAREL_SDATA4 = 0x3B


def check(path):
    run = subprocess.run([sys.executable, CHECK, path], capture_output=True, text=True)
    return run.returncode, run.stderr


def sections(data):
    elf = check_unwind.Elf(data)
    frame_addr, _, _, _ = elf.sections[".eh_frame"]
    hdr_addr, hdr_off, _, _ = elf.sections[".eh_frame_hdr"]
    return elf, frame_addr, elf.sections[".eh_frame"][1], hdr_addr, hdr_off


def table_layout(data, hdr_addr, hdr_off):
    """The file offset of the table's first entry and the entry count."""
    buf = data[hdr_off:]
    if buf[3] != DATAREL_SDATA4 or buf[1] != PCREL_SDATA4 or buf[2] != 0x03:
        raise SystemExit("check_unwind_test: the table's encodings are not the usual ones")
    (count,) = struct.unpack_from("<I", buf, 8)
    return hdr_off + 12, count


def empty_fde_over_a_real_one(data):
    """A copy where one FDE is made empty at another's start, and the table finds it there."""
    data = bytearray(data)
    elf, frame_addr, frame_off, hdr_addr, hdr_off = sections(data)
    fields = {}
    fdes = check_unwind.frame_descriptions(frame_addr, elf.section(".eh_frame")[1], fields)
    real = [(fde, start) for fde, (start, length) in fdes.items() if length and fields[fde][1] == PCREL_SDATA4]
    (victim, start), (donor, _) = real[len(real) // 2], real[len(real) // 3]
    field, _ = fields[donor]
    struct.pack_into("<i", data, frame_off + field, start - (frame_addr + field))
    struct.pack_into("<i", data, frame_off + field + 4, 0)
    first, count = table_layout(data, hdr_addr, hdr_off)
    for i in range(count):
        (loc,) = struct.unpack_from("<i", data, first + 8 * i)
        if loc + hdr_addr == start:
            struct.pack_into("<i", data, first + 8 * i + 4, donor - hdr_addr)
            return bytes(data)
    raise SystemExit("check_unwind_test: the chosen FDE is not in the table")


def entry_dropped(data):
    """A copy whose table lacks one entry (the last one repeated in its place keeps it sorted)."""
    data = bytearray(data)
    _, _, _, hdr_addr, hdr_off = sections(data)
    first, count = table_layout(data, hdr_addr, hdr_off)
    middle = first + 8 * (count // 2)
    data[middle:first + 8 * (count - 1)] = data[middle + 8:first + 8 * count]
    struct.pack_into("<I", data, hdr_off + 8, count - 1)
    return bytes(data)


def main(args):
    if len(args) != 1:
        sys.exit(__doc__)
    with open(args[0], "rb") as f:
        data = f.read()
    failures = []
    code, text = check(args[0])
    if code != 0:
        failures.append(f"the program itself fails the check: {text}")
    with tempfile.TemporaryDirectory() as folder:
        for name, make, expected in [
            ("empty", empty_fde_over_a_real_one, "an empty FDE hides the real one"),
            ("dropped", entry_dropped, "is missing from the table"),
        ]:
            path = os.path.join(folder, name)
            with open(path, "wb") as f:
                f.write(make(data))
            shutil.copymode(args[0], path)
            code, text = check(path)
            if code != 1 or expected not in text:
                failures.append(f"{name}: exit {code}, expected \"{expected}\" in: {text.strip()[:300]}")
    for failure in failures:
        print(f"check_unwind_test: {failure}", file=sys.stderr)
    print(f"{3 - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
