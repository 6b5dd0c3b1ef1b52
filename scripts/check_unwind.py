#!/usr/bin/env python3
"""Checks the unwind tables of the programs a build linked.

The unwinder finds a function's frame description (FDE) through the binary-search table of
`.eh_frame_hdr`, which keeps one entry per start address. A linker that keeps the entry of an
empty FDE where a real one starts at the same address (as lld 14 does when an empty cold fragment
of one object lands on the real cold fragment of another) leaves that code without unwind data,
and an exception crossing it aborts the process. This reads both sections itself and fails when
the table finds an empty FDE where a real one starts, or when a real FDE of `.eh_frame` is missing
from the table.
Usage: check_unwind.py FILE_OR_FOLDER...  (a folder: every ELF executable or shared object under it)
"""
import os
import struct
import sys

DW_EH_PE_omit = 0xFF


class Elf:
    def __init__(self, data):
        if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
            raise ValueError("not a 64-bit little-endian ELF file")
        self.data = data
        (shoff,) = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
        self.sections = {}
        heads = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
        names = heads[shstrndx][4] if heads else 0
        for name, stype, _flags, addr, offset, size, *_ in heads:
            end = data.index(b"\0", names + name)
            label = data[names + name:end].decode("ascii", "replace")
            self.sections[label] = (addr, offset, size, stype)

    def section(self, name):
        """(address, bytes) of a section, or None."""
        found = self.sections.get(name)
        if not found or found[3] == 8:  # SHT_NOBITS
            return None
        addr, offset, size, _ = found
        return addr, self.data[offset:offset + size]


def leb128(buf, pos, signed=False):
    """A LEB128 number at pos, and the position after it."""
    value = shift = 0
    while True:
        byte = buf[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            if signed and byte & 0x40:
                value -= 1 << shift
            return value, pos


def uleb(buf, pos):
    return leb128(buf, pos)


def sleb(buf, pos):
    return leb128(buf, pos, signed=True)


# The fixed-size DW_EH_PE value formats, as struct codes.
FIXED_FORMATS = {0x00: "<Q", 0x02: "<H", 0x03: "<I", 0x04: "<Q", 0x0A: "<h", 0x0B: "<i", 0x0C: "<q"}


def read_encoded(buf, pos, enc, field_addr, data_base):
    """The value of a DW_EH_PE-encoded pointer at pos, and the position after it."""
    fmt = enc & 0x0F
    if fmt in FIXED_FORMATS:
        code = FIXED_FORMATS[fmt]
        (value,) = struct.unpack_from(code, buf, pos)
        end = pos + struct.calcsize(code)
    elif fmt == 0x01:
        value, end = uleb(buf, pos)
    elif fmt == 0x09:
        value, end = sleb(buf, pos)
    else:
        raise ValueError(f"pointer encoding {enc:#x}")
    app = enc & 0x70
    if app == 0x10:
        value += field_addr
    elif app == 0x30:
        value += data_base
    elif app != 0x00:
        raise ValueError(f"pointer application {enc:#x}")
    return value & 0xFFFFFFFFFFFFFFFF, end


def frame_descriptions(addr, buf, fields=None):
    """Every FDE of .eh_frame as {address of the FDE: (start, length)}; `fields`, when given, gets
    {address of the FDE: (offset of its start field in buf, pointer encoding)}."""
    cies = {}
    fdes = {}
    pos = 0
    while pos + 4 <= len(buf):
        (length,) = struct.unpack_from("<I", buf, pos)
        if length == 0:
            break
        head = pos
        pos += 4
        if length == 0xFFFFFFFF:
            (length,) = struct.unpack_from("<Q", buf, pos)
            pos += 8
        end = pos + length
        id_pos = pos
        (cie_id,) = struct.unpack_from("<I", buf, pos)
        pos += 4
        if cie_id == 0:
            cies[head] = cie_encoding(buf, pos)
        else:
            cie = id_pos - cie_id
            if cie not in cies:
                raise ValueError(f"FDE at {addr + head:#x} names no CIE read before it")
            enc = cies[cie]
            if fields is not None:
                fields[addr + head] = (pos, enc)
            start, pos = read_encoded(buf, pos, enc, addr + pos, 0)
            length_pc, pos = read_encoded(buf, pos, enc & 0x0F, addr + pos, 0)
            fdes[addr + head] = (start, length_pc)
        pos = end
    return fdes


def cie_encoding(buf, pos):
    """The FDE pointer encoding a CIE names (absolute when it names none)."""
    version = buf[pos]
    pos += 1
    end = buf.index(b"\0", pos)
    augmentation = buf[pos:end].decode("ascii")
    pos = end + 1
    if "eh" in augmentation:
        pos += 8
    _, pos = uleb(buf, pos)
    _, pos = sleb(buf, pos)
    if version == 1:
        pos += 1
    else:
        _, pos = uleb(buf, pos)
    if not augmentation.startswith("z"):
        return 0
    _, pos = uleb(buf, pos)
    enc = 0
    for letter in augmentation[1:]:
        if letter == "R":
            enc = buf[pos]
            pos += 1
        elif letter == "L":
            pos += 1
        elif letter == "P":
            penc = buf[pos]
            _, pos = read_encoded(buf, pos + 1, penc & 0x7F, 0, 0)
        elif letter in "SB":
            pass
        else:
            break
    return enc


def search_table(addr, buf):
    """The .eh_frame_hdr table as a list of (start, address of the FDE), in table order."""
    version, ptr_enc, count_enc, table_enc = buf[0], buf[1], buf[2], buf[3]
    if version != 1:
        raise ValueError(f".eh_frame_hdr version {version}")
    pos = 4
    _, pos = read_encoded(buf, pos, ptr_enc, addr + pos, addr)
    if count_enc == DW_EH_PE_omit or table_enc == DW_EH_PE_omit:
        return []
    count, pos = read_encoded(buf, pos, count_enc, addr + pos, addr)
    table = []
    for _ in range(count):
        start, pos = read_encoded(buf, pos, table_enc, addr + pos, addr)
        fde, pos = read_encoded(buf, pos, table_enc, addr + pos, addr)
        table.append((start, fde))
    return table


def problems_of(path):
    with open(path, "rb") as f:
        elf = Elf(f.read())
    frame = elf.section(".eh_frame")
    header = elf.section(".eh_frame_hdr")
    if not frame:
        return []
    if not header:
        return [".eh_frame has no .eh_frame_hdr search table"]
    fdes = frame_descriptions(*frame)
    table = search_table(*header)
    problems = []
    if any(a[0] > b[0] for a, b in zip(table, table[1:])):
        problems.append("the table is not sorted by start address")
    # Among entries of one start address the unwinder's binary search ends on the last one.
    found = {}
    for start, fde in table:
        if fde not in fdes:
            problems.append(f"the table's entry for {start:#x} names no FDE ({fde:#x})")
        found[start] = fde
    real = {}
    for start, length in fdes.values():
        if length and start:
            real.setdefault(start, start + length)
    for start, end in sorted(real.items()):
        if start not in found:
            problems.append(f"the FDE of {start:#x}-{end:#x} is missing from the table")
        elif fdes.get(found[start], (0, 0))[1] == 0:
            problems.append(f"an empty FDE hides the real one of {start:#x}-{end:#x} in the table")
    return problems


def is_elf_program(path):
    if not os.path.isfile(path) or os.path.islink(path):
        return False
    try:
        with open(path, "rb") as f:
            head = f.read(18)
    except OSError:
        return False
    # ET_EXEC or ET_DYN: programs and shared objects, not the objects they were linked from.
    return head[:4] == b"\x7fELF" and len(head) == 18 and struct.unpack_from("<H", head, 16)[0] in (2, 3)


def programs(args):
    for arg in args:
        if os.path.isdir(arg):
            for folder, dirs, files in os.walk(arg):
                dirs[:] = [d for d in dirs if d not in ("CMakeFiles", "peers")]
                for name in sorted(files):
                    path = os.path.join(folder, name)
                    if is_elf_program(path):
                        yield path
        else:
            yield arg


def main(args):
    if not args:
        sys.exit(__doc__)
    failed = checked = 0
    for path in programs(args):
        checked += 1
        try:
            problems = problems_of(path)
        except (ValueError, IndexError, struct.error) as error:
            problems = [f"unreadable unwind data: {error}"]
        for problem in problems[:20]:
            print(f"check_unwind: {path}: {problem}", file=sys.stderr)
        if len(problems) > 20:
            print(f"check_unwind: {path}: and {len(problems) - 20} more", file=sys.stderr)
        failed += bool(problems)
    if checked == 0:
        sys.exit("check_unwind: no program found")
    print(f"check_unwind: {checked} programs, {failed} with broken unwind tables")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
