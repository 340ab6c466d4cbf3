"""The table of parts (parts.txt beside this file), for build-bootloader and the tests, and the
assembler's copy of it:

  parts.py --asm           prints pic18_part_table.inc
  parts.py --check FILE    exits 1, saying so, when FILE is not what --asm prints"""
import collections
import os
import sys

TABLE = os.path.join(os.path.dirname(os.path.realpath(__file__)), "parts.txt")

Family = collections.namedtuple("Family", "name serial max_clock xtal_max pll_xtal_max intosc intosc_pll pll osccon")
Part = collections.namedtuple("Part", "name family model flash eeprom write tx rx rx_analog pins tx2 rx2")

SERIAL = ("usart", "eusart")
PLLS = ("4x", "usb96")
RX_ANALOG = ("-", "PCFG6", "ANS11", "ANSC7")


class table_error(Exception):
    pass


def _number(text, where):
    try:
        return int(text, 0)
    except ValueError:
        raise table_error(f"{where}: {text!r} is not a number") from None


def read(path=TABLE):
    """(families by name, parts by name), each in the table's order."""
    families, parts = {}, {}
    with open(path, encoding="utf-8") as table:
        for number, line in enumerate(table, 1):
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            where = f"{path}:{number}"
            kind, fields = words[0], words[1:]
            if kind == "family" and len(fields) == len(Family._fields):
                name, serial, max_clock, xtal_max, pll_xtal_max, intosc, intosc_pll, pll, osccon = fields
                if serial not in SERIAL or pll not in PLLS or intosc_pll not in ("yes", "no"):
                    raise table_error(f"{where}: serial is usart or eusart, intosc_pll yes or no, pll 4x or usb96")
                families[name] = Family(name, serial, _number(max_clock, where), _number(xtal_max, where),
                                        _number(pll_xtal_max, where),
                                        None if intosc == "-" else _number(intosc, where), intosc_pll == "yes", pll,
                                        _number(osccon, where))
            elif kind == "part" and len(fields) == len(Part._fields):
                name, family, model, flash, eeprom, write, tx, rx, rx_analog, pins, tx2, rx2 = fields
                if family not in families:
                    raise table_error(f"{where}: family {family} is not in the table above the part")
                if rx_analog not in RX_ANALOG:
                    raise table_error(f"{where}: rx_analog is one of {', '.join(RX_ANALOG)}")
                part = Part(name, family, model, _number(flash, where), _number(eeprom, where), _number(write, where),
                            tx, rx, rx_analog, _number(pins, where), None if tx2 == "-" else tx2,
                            None if rx2 == "-" else rx2)
                if (part.tx2 is None) != (part.rx2 is None):
                    raise table_error(f"{where}: a second serial port has both tx2 and rx2, or neither is -")
                if part.flash % 64 or not 0 < part.flash <= 0x10000 or part.write not in (8, 16, 32, 64):
                    raise table_error(f"{where}: flash is whole 64-byte rows up to 64 KiB, write 8, 16, 32 or 64")
                if name in parts:
                    raise table_error(f"{where}: {name} is in the table twice")
                parts[name] = part
            else:
                raise table_error(f"{where}: a line is 'family' and {len(Family._fields)} fields or 'part' and "
                                  f"{len(Part._fields)}")
    return families, parts


def family_symbol(family):
    """F_4620 for 18F4620: the name the bootloader's source tests the family by."""
    return "F_" + family[3:]


def asm_table(families, parts):
    lines = [
        "; Made by parts.py --asm from parts.txt, the table of parts: change that, not this.",
        "; For the part gpasm -p names: FAMILY (its data sheet's), FLASH_BYTES, EEPROM_BYTES,",
        "; WRITE_BLOCK (the flash's write block; every part erases 64-byte rows), PART_NAME,",
        "; UART2_TX_PORT (the port letter of the second serial port's TX pin, 'B' for RB6; 0: none); for its",
        "; family: EUSART_BRG16 (the serial port has the 16-bit baud-rate generator), the clock limits",
        "; (MAX_CLOCK_HZ, XTAL_MAX_HZ, PLL_XTAL_MAX_HZ), HAS_INTOSC, INTOSC_PLL (the PLL takes the",
        "; internal oscillator), INTOSC_TOP_HZ (what IRCF<2:0> = 111 selects) and USB_PLL (the 96 MHz",
        "; PLL).",
        "",
    ]
    for number, family in enumerate(families.values(), 1):
        lines.append(f"{family_symbol(family.name):<15} equ     {number}")
    lines += ["", "FAMILY          set     0"]
    for part in parts.values():
        lines += [
            f"        ifdef __{part.name.upper()}",
            f"FAMILY          set     {family_symbol(part.family)}",
            f"FLASH_BYTES     equ     0x{part.flash:X}",
            f"EEPROM_BYTES    equ     {part.eeprom}",
            f"WRITE_BLOCK     equ     {part.write}",
            f'        #define PART_NAME "{part.name.upper()}"',
            f"UART2_TX_PORT   equ     {repr(part.tx2[1]) if part.tx2 else 0}",
            "        endif",
        ]
    lines += [
        "        if FAMILY == 0",
        '        error   "No part given with -p, or one the bootloader does not serve (the README lists them)"',
        "        endif",
    ]
    for family in families.values():
        lines += [
            f"        if FAMILY == {family_symbol(family.name)}",
            f"EUSART_BRG16    equ     {1 if family.serial == 'eusart' else 0}",
            f"MAX_CLOCK_HZ    equ     {family.max_clock * 1000000}",
            f"XTAL_MAX_HZ     equ     {family.xtal_max * 1000000}",
            f"PLL_XTAL_MAX_HZ equ     {family.pll_xtal_max * 1000000}",
            f"HAS_INTOSC      equ     {0 if family.intosc is None else 1}",
            f"INTOSC_PLL      equ     {1 if family.intosc_pll else 0}",
            f"INTOSC_TOP_HZ   equ     {(family.intosc or 0) * 1000000}",
            f"USB_PLL         equ     {1 if family.pll == 'usb96' else 0}",
            "        endif",
        ]
    return "\n".join(lines) + "\n"


def main(arguments):
    families, parts = read()
    text = asm_table(families, parts)
    if arguments == ["--asm"]:
        sys.stdout.write(text)
        return 0
    if len(arguments) == 2 and arguments[0] == "--check":
        with open(arguments[1], encoding="utf-8") as file:
            if file.read() == text:
                return 0
        print(f"{arguments[1]} is not what parts.txt makes: run firmware/parts.py --asm > {arguments[1]}",
              file=sys.stderr)
        return 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except table_error as error:
        print(f"parts.py: {error}", file=sys.stderr)
        sys.exit(1)
