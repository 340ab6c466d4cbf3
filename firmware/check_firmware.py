#!/usr/bin/env python3
"""Checks a bootloader HEX file: valid records, program memory only below the application's
start, and the size used. Prints "NAME: N of 512 bytes of program memory"."""
import argparse
import sys

CONFIG_START, CONFIG_END = 0x300000, 0x30000D


def program_addresses(path):
    addresses = []
    upper = 0
    with open(path, encoding="ascii") as hex_file:
        for number, line in enumerate(hex_file, 1):
            line = line.strip()
            if not line:
                continue
            if not line.startswith(":"):
                raise ValueError(f"line {number}: not a record")
            record = bytes.fromhex(line[1:])
            if len(record) < 5 or len(record) != record[0] + 5 or sum(record) & 0xFF:
                raise ValueError(f"line {number}: bad length or checksum")
            kind, offset, data = record[3], record[1] << 8 | record[2], record[4:-1]
            if kind == 0:
                addresses.extend(upper + offset + i for i in range(len(data)))
            elif kind == 1:
                return addresses
            elif kind == 4:
                upper = (data[0] << 8 | data[1]) << 16
            else:
                raise ValueError(f"line {number}: record type {kind}")
    raise ValueError("no end-of-file record")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("hex_file")
    parser.add_argument("--limit", type=lambda text: int(text, 0), default=0x200)
    arguments = parser.parse_args()
    try:
        addresses = program_addresses(arguments.hex_file)
    except (OSError, ValueError) as error:
        print(f"{arguments.hex_file}: {error}", file=sys.stderr)
        return 1
    stray = [a for a in addresses if a >= arguments.limit and not CONFIG_START <= a <= CONFIG_END]
    if stray:
        print(f"{arguments.hex_file}: {len(stray)} bytes outside 0x0000-0x{arguments.limit - 1:04X}, "
              f"the first at 0x{stray[0]:X}", file=sys.stderr)
        return 1
    used = len({a for a in addresses if a < arguments.limit})
    print(f"{arguments.hex_file}: {used} of {arguments.limit} bytes of program memory")
    return 0


if __name__ == "__main__":
    sys.exit(main())
