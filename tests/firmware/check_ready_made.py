#!/usr/bin/env python3
"""Checks every file of the ready-made bootloader set against what its INDEX.md row claims, from
sources other than the bootloader's own source: the baud-rate generator value recomputed from the
clock and rate with the data sheets' formulas, and the configuration bits against the option
values in gputils' device headers: the oscillator, the watchdog and low-voltage programming off,
no code, write or table-read protection, and every bit INDEX.md's configuration section says the
file's family sets. On the 18F4550 family, the USB clock and regulator: full-speed USB takes
48 MHz, which only the 96 MHz PLL gives (divided by 2), so every file with the PLL must take the
USB clock from it, and come twice: with the USB regulator off, and as a "-usb" file with it on
(a board with the capacitor on VUSB); the rest take the primary oscillator as it is, regulator
off. Also the vectors, the boot block's bounds and, on the 18F1220 family, the NOP its errata
ask for at 0x0000.

  check_ready_made.py DIR [HEADER_DIR]"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "firmware"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree's firmware/
import parts  # noqa: E402  the table of parts

# The family of each part ("4620" for the 18F4620's), and those whose serial port is a USART.
TABLE_FAMILIES, TABLE_PARTS = parts.read()
FAMILY_OF = {part.name: part.family[3:].lower() for part in TABLE_PARTS.values()}
USART_FAMILIES = {family.name[3:].lower() for family in TABLE_FAMILIES.values() if family.serial == "usart"}

# The options each family's data sheet names for each oscillator choice, as (setting, option,
# configuration byte); clock and crystal in MHz pick among them where they matter.
def oscillator_options(family, osc, crystal, clock):
    internal = "INTIO67" if family in ("4520", "4620") else "INTIO2"
    # The PLL on the internal oscillator is turned on by code (OSCTUNE), not by a configuration bit.
    plain = {"xtal": "HS", "xtal-pll": "HSPLL", "intosc": internal, "intosc-pll": internal}
    if family in ("1220", "4321", "452", "458", "4520", "4620", "6520"):
        return [("OSC", plain[osc], "1H")]
    if family == "14k22":
        return [("FOSC", "HS" if osc.startswith("xtal") else "IRC", "1H"),
                ("PLLEN", "ON" if osc == "xtal-pll" else "OFF", "1H")]
    if family == "26k22":
        fosc = "INTIO67" if osc.startswith("intosc") else "HSHP" if crystal > 16 else "HSMP"
        return [("FOSC", fosc, "1H"), ("PLLCFG", "ON" if osc == "xtal-pll" else "OFF", "1H")]
    if family == "4550":
        if osc == "intosc":
            return [("FOSC", "INTOSCIO_EC", "1H"), ("USBDIV", "1", "1L")]
        if osc == "xtal":
            return [("FOSC", "HS", "1H"), ("CPUDIV", "OSC1_PLL2", "1L"), ("USBDIV", "1", "1L")]
        cpudiv = {48: "OSC1_PLL2", 32: "OSC2_PLL3", 24: "OSC3_PLL4", 16: "OSC4_PLL6"}[int(clock)]
        return [("FOSC", "HSPLL_HS", "1H"), ("CPUDIV", cpudiv, "1L"), ("PLLDIV", str(int(crystal) // 4), "1L"),
                ("USBDIV", "2", "1L")]
    raise ValueError(family)


def header_options(path):
    """{(setting, byte): {option: value}} from the __CONFIG symbols of a gputils header."""
    options = {}
    with open(path, encoding="latin-1") as header:
        for line in header:
            match = re.match(r"^_(\w+?)_(\w+)_(\d[LH])\s+EQU\s+H'([0-9A-F]{2})'", line)
            if match:
                setting, option, byte, value = match.groups()
                if option == "OSC":  # the older headers say _HS_OSC_1H for OSC = HS
                    setting, option = "OSC", setting
                options.setdefault((setting, byte), {})[option] = int(value, 16)
    return options


def option_value(options, setting, option, byte):
    """The option's bits and the mask of its field (the bits the setting's options differ in)."""
    choices = options.get((setting, byte))
    if choices is None or option not in choices:
        raise KeyError(f"_{setting}_{option}_{byte}")
    mask = 0
    for value in choices.values():
        mask |= ~value & 0xFF
    return choices[option] & mask, mask


def read_hex(path):
    memory, upper = {}, 0
    with open(path, encoding="ascii") as hex_file:
        for line in hex_file:
            record = bytes.fromhex(line.strip()[1:])
            count, offset, kind = record[0], record[1] << 8 | record[2], record[3]
            data = record[4:4 + count]
            if kind == 0:
                for i, byte in enumerate(data):
                    memory[upper + offset + i] = byte
            elif kind == 4:
                upper = (data[0] << 8 | data[1]) << 16
            elif kind == 1:
                break
    return memory


def baud_rate_value(family, clock_hz, baud):
    if family in USART_FAMILIES:
        divisor = 16
        if round(clock_hz / (16 * baud)) > 256:
            divisor = 64
    else:
        divisor = 4
    n = round(clock_hz / (divisor * baud)) - 1
    return n, clock_hz // (divisor * (n + 1))


def index_rows(directory):
    """The file table's rows, and the configuration section's as {part: (settings above 25 MHz,
    settings at 25 MHz or below, the setting it says turns the watchdog on)}."""
    rows, configuration = [], {}
    with open(os.path.join(directory, "INDEX.md"), encoding="utf-8") as index:
        for line in index:
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            if len(cells) == 9 and cells[0].endswith(".hex"):
                rows.append(cells)
            elif len(cells) == 5 and cells[0].startswith("PIC") and "=" in cells[1]:
                bits = re.findall(r"(\w+)=(\w+)", cells[1])
                high, low = re.findall(r"(\w+)=(\w+)", cells[2]), re.findall(r"(\w+)=(\w+)", cells[3])
                watchdog_on = re.findall(r"--config (\w+)=(\w+)", cells[4])
                for part in re.findall(r"PIC(\w+)", cells[0]):
                    configuration[part.lower()] = (bits + high, bits + low, watchdog_on)
    return rows, configuration


# Settings whose __CONFIG symbols some headers spell otherwise (the 18F452's CCP2MUX = ON is
# _CCP2MX_ON_3H).
SYMBOL_SPELLINGS = {"CCP2MUX": "CCP2MX"}


def setting_byte(options, setting, option):
    """The setting as the header's symbols spell it, and the configuration byte ("2H") that holds
    it; None when the header has no such option."""
    for spelling in (setting, SYMBOL_SPELLINGS.get(setting)):
        for (name, byte), choices in options.items():
            if name == spelling and option in choices:
                return spelling, byte
    return None


def protection_settings(options):
    """The header's code, write and table-read protection settings: CP0, WRTB, EBTR1, CPD, ..."""
    return sorted({(name, byte) for name, byte in options if re.fullmatch(r"(CP|WRT|EBTR)(\d+|B|C|D)", name)})


def number(text):
    return float(re.sub(r"[^0-9.+-]", "", text))


def main():
    directory = sys.argv[1]
    headers = sys.argv[2] if len(sys.argv) > 2 else "/usr/share/gputils/header"
    failures = []
    rows, configuration = index_rows(directory)
    listed = {row[0] for row in rows}
    on_disk = {name for name in os.listdir(directory) if name.endswith(".hex") and not name.startswith("bootloader-p18f")}
    if listed != on_disk:
        failures.append(f"INDEX.md and the directory disagree: {sorted(listed ^ on_disk)}")
    osc_of_text = {"crystal (HS)": "xtal", "crystal with the PLL": "xtal-pll", "internal oscillator": "intosc",
                   "internal oscillator with the PLL": "intosc-pll"}
    for name, part, osc_text, crystal_text, clock_text, baud_text, actual_text, error_text, size_text in rows:
        part = part.lower().removeprefix("pic")
        family = FAMILY_OF[part]
        osc = osc_of_text[osc_text]
        crystal = None if crystal_text == "-" else number(crystal_text)
        clock = number(clock_text)
        baud, actual = int(number(baud_text)), int(number(actual_text))
        memory = read_hex(os.path.join(directory, name))
        problems = []
        program = [a for a in memory if a < 0x300000]
        if max(program) >= 0x200:
            problems.append(f"a byte at 0x{max(program):X}, past the boot block")
        if len(program) != int(number(size_text)):
            problems.append(f"{len(program)} bytes, the index says {size_text}")
        # bra 0x208 at 0x0008, bra 0x218 at 0x0018: 0xD0FF, low byte first.
        for vector in (0x08, 0x18):
            if (memory.get(vector), memory.get(vector + 1)) != (0xFF, 0xD0):
                problems.append(f"the vector at 0x{vector:04X} does not branch to 0x{vector + 0x200:04X}")
        first = 0
        if family == "1220":
            if (memory.get(0), memory.get(1)) != (0x00, 0x00):
                problems.append("no NOP at 0x0000")
            first = 2
        n, expected_actual = baud_rate_value(family, int(clock * 1e6), baud)
        if (memory.get(first), memory.get(first + 1)) != (n & 0xFF, 0x0E):
            problems.append(f"the first instruction is not movlw 0x{n & 0xFF:02X} (the baud-rate generator value)")
        if actual != expected_actual:
            problems.append(f"the index says {actual} Bd, the generator gives {expected_actual}")
        if abs(actual - baud) * 50 > baud:
            problems.append(f"{actual} Bd is more than 2 % from {baud}")
        if abs(number(error_text) - (actual - baud) * 100 / baud) > 0.006:
            problems.append(f"the error {error_text} is not that of {actual} Bd")
        options = header_options(os.path.join(headers, f"p{part}.inc"))
        wanted = oscillator_options(family, osc, crystal, clock)
        # The watchdog off, left to SWDTEN; the 18F26K22 needs WDTEN = SWON for that (OFF locks it).
        if family == "26k22":
            wanted.append(("WDTEN", "SWON", "2H"))
        else:
            wanted.append(("WDTEN" if family == "14k22" else "WDT", "OFF", "2H"))
        wanted.append(("LVP", "OFF", "4L"))
        usb = "-usb-" in name
        if family == "4550":
            wanted.append(("VREGEN", "ON" if usb else "OFF", "2L"))
            if osc == "xtal-pll" and not usb and name.replace("mhz-", "mhz-usb-") not in listed:
                problems.append("no -usb twin with the USB regulator on")
        if usb and (family != "4550" or osc != "xtal-pll"):
            problems.append("a -usb file that cannot clock full-speed USB")
        wanted += [(setting, "OFF", byte) for setting, byte in protection_settings(options)]
        if part not in configuration:
            problems.append("INDEX.md does not say which configuration bits it sets")
        else:
            high, low, watchdog_on = configuration[part]
            for setting, option in high if clock > 25 else low:
                found = setting_byte(options, setting, option)
                if found is None:
                    problems.append(f"INDEX.md says {setting}={option}, which gputils does not know for the part")
                else:
                    wanted.append((found[0], option, found[1]))
            watchdog = "WDTEN" if family in ("14k22", "26k22") else "WDT"
            if len(watchdog_on) != 1 or watchdog_on[0][0] != watchdog or setting_byte(options, *watchdog_on[0]) is None:
                problems.append(f"INDEX.md's way to turn the watchdog on, {watchdog_on}, is not a {watchdog} option")
        for setting, option, byte in wanted:
            address = 0x300000 + (int(byte[0]) - 1) * 2 + (1 if byte[1] == "H" else 0)
            try:
                bits, mask = option_value(options, setting, option, byte)
            except KeyError as missing:
                problems.append(f"gputils has no {missing}")
                continue
            if memory.get(address, 0xFF) & mask != bits:
                problems.append(f"CONFIG{byte} = 0x{memory.get(address, 0xFF):02X} is not {setting} = {option}")
        for problem in problems:
            failures.append(f"{name}: {problem}")
    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"{len(rows)} ready-made bootloaders checked, {len(failures)} problems")
    return 1 if failures or not rows else 0


if __name__ == "__main__":
    sys.exit(main())
