#include "board_record.hpp"
#include "gpsim_target.hpp"
#include "hex_file.hpp"
#include "part_image.hpp"
#include "part_memory.hpp"
#include "ready_made.hpp"
#include "signals.hpp"
#include "verdict.hpp"

#include "console.hpp"
#include "throw_error.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <getopt.h>
#include <unistd.h>

namespace {

const char* const usage_tail = " [--part PART] [--link NAME] [--expect FILE] [--output FILE] [fault options]\n"
                               "(pic18sim --help tells more)";

const char* const help_text =
    R"help(Usage: pic18sim [options]

A virtual PIC18 board: gpsim, the PIC simulator, runs the real serial
bootloader (a file of the ready-made set, or any bootloader HEX) on one of the
parts listed at the end, the part's serial line on a pseudo-terminal, so that
tarlow can be tried and tested without hardware. The first line of standard output is the
pseudo-terminal's path; give it, or the link made with --link, to the uploader:

    pic18sim --link ttyPIC --expect app.hex &
    tarlow app.ldr ttyPIC 115200

The part powers up when the uploader opens the line (--on-open tells
otherwise), and every kind of reset keeps it running: each one, and when the
application started after it, is told on standard error. Once the bootloader
has acknowledged the EOT, the uploaded program runs for a second. Then pic18sim reads the part's memory back and
prints a summary of the transfer (with the way the upload came in), a map of
the part (one mark per 64-byte row: B the bootloader, # holds data, . erased;
one per 4 bytes of data EEPROM), the rows and bytes the upload changed, the
verdict of --expect (NOTHING UPLOADED when no block arrived) and what the
program said on the line. Faults made on the wire go to standard error.
--stay-on keeps the part running from upload to upload instead.

Part and bootloader:
  -p, --part PART          18f4620 (default) or another of the parts below
                           ("p18f452", "PIC18F452" too)
  -c, --clock MHZ          the clock the board gives the part (Fosc, after any
                           PLL): picks among the part's ready-made files
      --oscillator KIND    xtal, xtal-pll, intosc or intosc-pll: picks too
                           (without it and --clock: a crystal with the PLL)
  -b, --baud RATE          the line rate the bootloader is built for (default
                           115200); 1000000 or 500000 picks the part's
                           high-speed file
      --bootloader FILE    run this bootloader HEX (say one build-bootloader
                           made) in place of a ready-made file: its name, as
                           build-bootloader gives it, says its part, clock and
                           rate; --part, --clock and --baud say otherwise, and
                           are needed for a file named any other way
      --uart N             the serial port the line is on: 1 (default), or 2,
                           the second port of the 28-pin 18F2xK22 parts (TX2
                           on RB6, RX2 on RB7) and the 18F6520 and 18F8520
                           (RG1, RG2), for a bootloader build-bootloader --uart
                           2 made (a name with "+uart=2" says so itself)
      --led PIN[:low]      watch an LED on the pin (RB0; RC5:low where a low
                           level lights it): each change is told on standard
                           error, and the summary counts them (a bootloader
                           named "+led=rb0" has it watched without --led)
      --rs485 PIN[:low]    watch an RS-485 driver enable on the pin (RC5; :low
                           where a low level turns it on): the summary counts
                           the bootloader's frames sent with the driver off for
                           part of the frame, and the times the driver stayed on
                           more than a frame after the last stop bit
      --app FILE           what the part holds already (an old application,
                           Intel HEX); repeatable, a later file winning
      --from-dump DIR      power the part up from program.bin, eeprom.bin and
                           config.bin in DIR (as --dump-dir writes them), as the
                           part, clock and rate board.txt there records (--part,
                           --clock and --baud override it, with a note)
  A combination no ready-made file serves is an error that lists the part's
  files.

Line:
  -l, --link NAME          also make a symbolic link NAME to the pseudo-terminal,
                           removed at the end (an old link to a pseudo-terminal
                           is replaced, anything else is refused)
      --paced              never let the part's time run ahead of real time
                           (otherwise it runs as fast as gpsim can: several
                           times faster at 40 MHz, and its time-outs with it)
      --start-now          start the part at once, not when the host opens
                           the line
      --on-open WHAT       what a host opening the line does: power-up (the
                           default: the board is switched on then) or reset
                           (the board runs from the start, and each opening
                           resets it through MCLR, as a USB serial adapter's
                           DTR does through an auto-reset circuit: 100 nF from
                           DTR to MCLR)
      --stay-on            keep the part running across uploads until Ctrl-C:
                           each transfer is summarised as it ends (with the
                           way it came in: the power-up window, an external
                           reset or the RESET instruction), and what the
                           program says is shown as it says it
  -t, --idle-limit S       give up when nothing arrives from the host for S
                           seconds (default 60, with --stay-on 0; 0: never)
      --time-limit S       give up after S seconds in all (default: never)

Results:
  -e, --expect FILE        after the transfer, compare the part's program memory
                           from 0x200 to its flash end and its EEPROM bytes
                           0-255 with this Intel HEX file (a byte it does not
                           give counts as 0xFF) and print the verdict
  -o, --output FILE        write what the part holds above the bootloader as
                           Intel HEX (EEPROM bytes at 0xF00000 and up)
  -d, --dump-dir DIR       write program.bin, eeprom.bin and config.bin here on
                           SIGUSR1 and at the end (with --stay-on, after each
                           transfer too), and board.txt: the part, clock, rate
                           and bootloader file
      --program-seconds S  after the EOT's ACK, let the uploaded program run S
                           seconds of the part's time (default 1) and print
                           what it says on the line
  -s, --stats FILE         log each byte the part sends: "START_US 0xBB
                           TURNAROUND_US" (its start bit, simulated
                           microseconds from the start; how long after the end
                           of the last byte it received)
  -v, --verbose            report where gpsim, the module and the ready-made set
                           were found, and at the end the module's counts, on
                           standard error; twice (-vv), every answer of the
                           part as seen on the wire too

Faults, made on the wire between the host and the part (BLOCK counts the blocks
of the transfer from 1; each arrival of a block takes its next fault, so a
fault given twice hits two arrivals):
  --nak BLOCK              damage the block's CRC on its way in, so that the
                           bootloader refuses it
  --corrupt BLOCK          damage one of its data bytes on its way in (the
                           bootloader refuses it too)
  --reply BLOCK:BYTE       the bootloader's answer to the block reaches the
                           host as BYTE
  --silent BLOCK           the bootloader's answer to the block is lost
  --hang-up-after N        hang the line up when a block arrives after N were
                           accepted
  --refuse-eot N           damage the first N EOTs on their way in, so that the
                           bootloader does not answer them
  --silent and --refuse-eot imply --paced: the host waits for the lost answer,
  and that wait must be as long for the part as on a board.

Bit errors (seeded, reproducible; start, data and stop bits):
  --bit-error-rate P       invert each bit on its own with probability P
  --burst-rate P           start a burst at each bit with probability P
  --burst-length N         bits a burst inverts (default 8)
  --error-seed N           seed (default 1)
  --error-direction D      both (default), to-part or to-host

Programs:
  --gpsim PATH             gpsim (default: gpsim from PATH)
  --module PATH            the gpsim module pty_bridge.so (default:
                           ../lib/brimmet-tarlow/gpsim/ from the program's
                           directory, else the one built with it)
  --firmware-dir DIR       the ready-made set with its INDEX.md (default:
                           ../share/brimmet-tarlow/firmware/ from the program's
                           directory, else the source tree's)
  -h, --help               show this text
      --version            show the version

Signals: SIGUSR1 writes a dump into the --dump-dir; SIGUSR2 presses the reset
button (MCLR; a part still waiting for the host starts); SIGPWR switches the
board off and on (its memory kept); SIGINT, SIGTERM and SIGHUP stop it.

Exit status: 0 when the transfer ended with the EOT acknowledged (and, with
--expect, the part matches), 2 when it ended but the part does not match, 1
when it did not end (an error, the host hanging up before the EOT, the idle or
time limit, a signal) or, with --expect, no block arrived. With --stay-on, that
of the last transfer (1 when none came).
)help";

// The parts, as --help lists them: each on gpsim's model of its own, or on a sibling's with
// the part's own memory ("18f45k22 (on the 18f26k22)").
std::string parts_text()
{
    std::string text = "\nParts (gpsim runs a part it has no model of on a sibling's, with the part's own\nmemory):\n";
    std::string line = " ";
    for (const part_info& part : all_parts()) {
        std::string item = part.gpasm_name();
        if (!part.runs_as_itself())
            item += " (on the " + std::string(part.model).substr(1) + ")";
        if (line.size() + 1 + item.size() + 1 > 80) {
            text += line + "\n";
            line = " ";
        }
        line += " " + item + ",";
    }
    line.pop_back();
    return text + line + "\n";
}

const std::string default_part = "18f4620";

// PIN[:low] of --led and --rs485 (RB0, RC5:low) as gpsim names the pin ("portb0"); true for :low.
bool pin_option(const char* given, const char* option, const char* turns_on, std::string& gpsim_pin)
{
    const std::string text = given;
    const std::string pin = text.substr(0, text.find(':'));
    const std::string level = text.find(':') == std::string::npos ? "" : text.substr(text.find(':') + 1);
    if (pin.size() != 3 || std::toupper(static_cast<unsigned char>(pin[0])) != 'R' ||
        !std::isalpha(static_cast<unsigned char>(pin[1])) || pin[2] < '0' || pin[2] > '7' ||
        !(level.empty() || level == "low"))
        throw_error("Error: Bad command line: %s is a pin, with :low where a low level %s (RB0, RC5:low), not \"%s\"",
                    option, turns_on, given);
    gpsim_pin = std::string("port") + static_cast<char>(std::tolower(static_cast<unsigned char>(pin[1]))) + pin[2];
    return !level.empty();
}

struct options
{
    std::optional<std::string> part;
    std::optional<double> clock_mhz;
    std::optional<std::string> oscillator;
    std::optional<int> baud;
    std::optional<int> uart;
    std::string led_pin;       // gpsim's name ("portb0"); empty: no LED watched
    bool led_active_low = false;
    std::string rs485_pin;     // an RS-485 driver enable's, likewise
    bool rs485_active_low = false;
    std::string bootloader;
    std::vector<std::string> apps;
    std::string from_dump;
    std::string link;
    bool paced = false;
    bool start_now = false;
    bool reset_on_open = false;
    bool stay_on = false;
    double idle_limit_s = 60;
    bool idle_limit_given = false;
    double time_limit_s = 0;
    std::string expect;
    std::string output;
    std::string dump_dir;
    double program_seconds = 1;
    std::string stats;
    int verbose = 0;          // -v: where things were found and the counts; -vv: each answer too
    std::string faults;
    bool waiting_faults = false; // --silent or --refuse-eot: the host waits for an answer that does not come
    double bit_error_rate = 0;
    double burst_rate = 0;
    unsigned burst_length = 8;
    std::uint64_t error_seed = 1;
    error_direction errors_to = error_direction::both;
    std::string gpsim;
    std::string module;
    std::string firmware_dir;
    bool help = false;
    bool version = false;
};

enum long_only_option
{
    option_oscillator = 256,
    option_bootloader,
    option_app,
    option_from_dump,
    option_paced,
    option_start_now,
    option_on_open,
    option_stay_on,
    option_uart,
    option_led,
    option_rs485,
    option_time_limit,
    option_program_seconds,
    option_nak,
    option_corrupt,
    option_reply,
    option_silent,
    option_hang_up_after,
    option_refuse_eot,
    option_bit_error_rate,
    option_burst_rate,
    option_burst_length,
    option_error_seed,
    option_error_direction,
    option_gpsim,
    option_module,
    option_firmware_dir,
    option_version,
};

unsigned long parse_number(const char* text, const char* option, unsigned long low, unsigned long high)
{
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value < low || value > high)
        throw_error("Error: Bad command line: %s wants a number from %lu to %lu, not \"%s\"", option, low, high,
                    text);
    return value;
}

double parse_real(const char* text, const char* option, double low, double high)
{
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(value >= low && value <= high))
        throw_error("Error: Bad command line: %s wants a number from %g to %g, not \"%s\"", option, low, high, text);
    return value;
}

void add_fault(options& chosen, const std::string& item)
{
    chosen.faults += (chosen.faults.empty() ? "" : "; ") + item;
}

std::string block_fault(const char* kind, const char* text, const char* option)
{
    return std::string(kind) + " " + std::to_string(parse_number(text, option, 1, UINT32_MAX));
}

std::string reply_fault(const char* text)
{
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr)
        throw_error("Error: Bad command line: --reply wants BLOCK:BYTE, not \"%s\"", text);
    const std::string block(text, colon);
    return "reply " + std::to_string(parse_number(block.c_str(), "--reply", 1, UINT32_MAX)) + " " +
           std::to_string(parse_number(colon + 1, "--reply", 0, 255));
}

error_direction direction_of(const std::string& text)
{
    if (text == "both")
        return error_direction::both;
    if (text == "to-part")
        return error_direction::to_part;
    if (text == "to-host")
        return error_direction::to_host;
    throw_error("Error: Bad command line: --error-direction is both, to-part or to-host, not \"%s\"", text.c_str());
}

void parse_command_line(int argc, char* argv[], options& chosen)
{
    static const option long_options[] = {
        {"part", required_argument, nullptr, 'p'},
        {"clock", required_argument, nullptr, 'c'},
        {"oscillator", required_argument, nullptr, option_oscillator},
        {"baud", required_argument, nullptr, 'b'},
        {"bootloader", required_argument, nullptr, option_bootloader},
        {"app", required_argument, nullptr, option_app},
        {"from-dump", required_argument, nullptr, option_from_dump},
        {"link", required_argument, nullptr, 'l'},
        {"paced", no_argument, nullptr, option_paced},
        {"start-now", no_argument, nullptr, option_start_now},
        {"on-open", required_argument, nullptr, option_on_open},
        {"stay-on", no_argument, nullptr, option_stay_on},
        {"uart", required_argument, nullptr, option_uart},
        {"led", required_argument, nullptr, option_led},
        {"rs485", required_argument, nullptr, option_rs485},
        {"idle-limit", required_argument, nullptr, 't'},
        {"time-limit", required_argument, nullptr, option_time_limit},
        {"expect", required_argument, nullptr, 'e'},
        {"output", required_argument, nullptr, 'o'},
        {"dump-dir", required_argument, nullptr, 'd'},
        {"program-seconds", required_argument, nullptr, option_program_seconds},
        {"stats", required_argument, nullptr, 's'},
        {"verbose", no_argument, nullptr, 'v'},
        {"nak", required_argument, nullptr, option_nak},
        {"corrupt", required_argument, nullptr, option_corrupt},
        {"reply", required_argument, nullptr, option_reply},
        {"silent", required_argument, nullptr, option_silent},
        {"hang-up-after", required_argument, nullptr, option_hang_up_after},
        {"refuse-eot", required_argument, nullptr, option_refuse_eot},
        {"bit-error-rate", required_argument, nullptr, option_bit_error_rate},
        {"burst-rate", required_argument, nullptr, option_burst_rate},
        {"burst-length", required_argument, nullptr, option_burst_length},
        {"error-seed", required_argument, nullptr, option_error_seed},
        {"error-direction", required_argument, nullptr, option_error_direction},
        {"gpsim", required_argument, nullptr, option_gpsim},
        {"module", required_argument, nullptr, option_module},
        {"firmware-dir", required_argument, nullptr, option_firmware_dir},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, option_version},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (;;) {
        const int previous = optind;
        const int chosen_option = getopt_long(argc, argv, ":p:c:b:l:t:e:o:d:s:vh", long_options, nullptr);
        if (chosen_option == -1)
            break;
        switch (chosen_option) {
        case 'p': chosen.part = optarg; break;
        case 'c': chosen.clock_mhz = parse_real(optarg, "--clock", 0.032768, 100); break;
        case option_oscillator:
            if (std::strcmp(optarg, "xtal") != 0 && std::strcmp(optarg, "xtal-pll") != 0 &&
                std::strcmp(optarg, "intosc") != 0 && std::strcmp(optarg, "intosc-pll") != 0)
                throw_error("Error: Bad command line: --oscillator is xtal, xtal-pll, intosc or intosc-pll, not \"%s\"",
                            optarg);
            chosen.oscillator = optarg;
            break;
        case 'b': chosen.baud = static_cast<int>(parse_number(optarg, "--baud", 300, 4000000)); break;
        case option_bootloader: chosen.bootloader = optarg; break;
        case option_app: chosen.apps.push_back(optarg); break;
        case option_from_dump: chosen.from_dump = optarg; break;
        case 'l': chosen.link = optarg; break;
        case option_paced: chosen.paced = true; break;
        case option_start_now: chosen.start_now = true; break;
        case option_on_open:
            if (std::strcmp(optarg, "power-up") != 0 && std::strcmp(optarg, "reset") != 0)
                throw_error("Error: Bad command line: --on-open is power-up or reset, not \"%s\"", optarg);
            chosen.reset_on_open = std::strcmp(optarg, "reset") == 0;
            break;
        case option_stay_on: chosen.stay_on = true; break;
        case option_uart: chosen.uart = static_cast<int>(parse_number(optarg, "--uart", 1, 2)); break;
        case option_led: chosen.led_active_low = pin_option(optarg, "--led", "lights it", chosen.led_pin); break;
        case option_rs485:
            chosen.rs485_active_low = pin_option(optarg, "--rs485", "turns the driver on", chosen.rs485_pin);
            break;
        case 't':
            chosen.idle_limit_s = parse_real(optarg, "--idle-limit", 0, 86400);
            chosen.idle_limit_given = true;
            break;
        case option_time_limit: chosen.time_limit_s = parse_real(optarg, "--time-limit", 1, 86400); break;
        case 'e': chosen.expect = optarg; break;
        case 'o': chosen.output = optarg; break;
        case 'd': chosen.dump_dir = optarg; break;
        case option_program_seconds: chosen.program_seconds = parse_real(optarg, "--program-seconds", 0, 3600); break;
        case 's': chosen.stats = optarg; break;
        case 'v': ++chosen.verbose; break;
        case option_nak: add_fault(chosen, block_fault("nak", optarg, "--nak")); break;
        case option_corrupt: add_fault(chosen, block_fault("corrupt", optarg, "--corrupt")); break;
        case option_reply: add_fault(chosen, reply_fault(optarg)); break;
        case option_silent:
            add_fault(chosen, block_fault("silent", optarg, "--silent"));
            chosen.waiting_faults = true;
            break;
        case option_hang_up_after:
            add_fault(chosen, "hang_up_after " + std::to_string(parse_number(optarg, "--hang-up-after", 0, UINT32_MAX)));
            break;
        case option_refuse_eot:
            add_fault(chosen, "refuse_eot " + std::to_string(parse_number(optarg, "--refuse-eot", 0, UINT32_MAX)));
            chosen.waiting_faults = true;
            break;
        case option_bit_error_rate: chosen.bit_error_rate = parse_real(optarg, "--bit-error-rate", 0, 1); break;
        case option_burst_rate: chosen.burst_rate = parse_real(optarg, "--burst-rate", 0, 1); break;
        case option_burst_length:
            chosen.burst_length = static_cast<unsigned>(parse_number(optarg, "--burst-length", 1, 1000));
            break;
        case option_error_seed: chosen.error_seed = parse_number(optarg, "--error-seed", 0, ULONG_MAX); break;
        case option_error_direction: chosen.errors_to = direction_of(optarg); break;
        case option_gpsim: chosen.gpsim = optarg; break;
        case option_module: chosen.module = optarg; break;
        case option_firmware_dir: chosen.firmware_dir = optarg; break;
        case 'h': chosen.help = true; break;
        case option_version: chosen.version = true; break;
        case ':': throw_error("Error: Bad command line: %s needs a value", argv[optind - 1]);
        default:
            throw_error("Error: Bad command line: unknown option %s", argv[previous < argc ? previous : argc - 1]);
        }
    }
    if (optind < argc)
        throw_error("Error: Bad command line: unexpected argument %s", argv[optind]);
    // A board left on waits for the next upload as long as it takes.
    if (chosen.stay_on && !chosen.idle_limit_given)
        chosen.idle_limit_s = 0;
    if (!chosen.from_dump.empty() && (!chosen.bootloader.empty() || !chosen.apps.empty()))
        throw_error("Error: Bad command line: --from-dump brings the part's whole memory; it takes no --bootloader "
                    "or --app");
}

std::string program_directory()
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.parent_path().string();
}

// The installed layout first (bin/pic18sim, lib/brimmet-tarlow/gpsim/, share/brimmet-tarlow/firmware/),
// then what the build tree holds.
std::string find_module(const options& chosen)
{
    std::string path = chosen.module;
    if (path.empty()) {
        path = program_directory() + "/../lib/brimmet-tarlow/gpsim/pty_bridge.so";
        if (!std::filesystem::exists(path))
            path = PIC18SIM_BUILT_MODULE;
    }
    if (!std::filesystem::exists(path))
        throw cex("Error: The gpsim module " + path + " is missing (--module names it)");
    return std::filesystem::absolute(path).lexically_normal().string();
}

std::string find_firmware(const options& chosen)
{
    if (!chosen.firmware_dir.empty())
        return chosen.firmware_dir;
    const std::string installed = program_directory() + "/../share/brimmet-tarlow/firmware";
    if (std::filesystem::exists(installed + "/INDEX.md"))
        return std::filesystem::path(installed).lexically_normal().string();
    return PIC18SIM_SOURCE_FIRMWARE;
}

// A directory of the run's own (the link when --link is not given, the dumps when --dump-dir
// is not), removed at the end.
class work_directory
{
public:
    work_directory()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "pic18sim-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw_error("Error: Cannot make a temporary directory: %s", std::strerror(errno));
        m_path = pattern;
    }
    ~work_directory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    work_directory(const work_directory&) = delete;
    work_directory& operator=(const work_directory&) = delete;

    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// What a reset's name says to a user.
std::string reset_text(const std::string& cause)
{
    if (cause == "power_up")
        return "power-up";
    if (cause == "brown_out")
        return "brown-out";
    if (cause == "external")
        return "external reset (MCLR)";
    if (cause == "instruction")
        return "RESET instruction";
    if (cause == "watchdog")
        return "watchdog time-out";
    if (cause == "stack_overflow")
        return "stack overflow";
    if (cause == "stack_underflow")
        return "stack underflow";
    return cause;
}

// The way an upload came in, by the reset before it.
std::string way_in_text(const std::string& cause)
{
    if (cause == "power_up")
        return "the power-up window";
    if (cause == "brown_out")
        return "the window after a brown-out";
    if (cause == "external")
        return "an external reset (MCLR)";
    if (cause == "instruction")
        return "the RESET instruction";
    return "a " + reset_text(cause);
}

// Milliseconds or seconds, as a person reads them.
std::string duration_text(double microseconds)
{
    char text[32];
    if (microseconds < 1e6)
        std::snprintf(text, sizeof text, "%.1f ms", microseconds / 1e3);
    else
        std::snprintf(text, sizeof text, "%.2f s", microseconds / 1e6);
    return text;
}

// A transfer a board left on has seen end, and the reset that let it in.
struct finished_transfer
{
    std::string end; // as the bridge names it: ended, host_left, reset
    gpsim_report counts;
    std::string way_in;
};

// What a board left on tells, in the order it happened: the program's words, a reset (which
// ends a line of them) or a transfer's end.
struct board_news
{
    std::vector<std::uint8_t> said;
    bool reset = false;
    std::optional<finished_transfer> transfer;
};

// What the bridge told about the line and the part while it ran.
struct line_events
{
    bool ended = false;        // the EOT acknowledged
    bool host_left = false;    // in the middle of a transfer
    std::vector<std::uint8_t> said;
    std::string last_reset;    // its cause, as the bridge names it
    std::string way_in;        // the last reset before the EOT's ACK
    bool staying_on = false;   // said, resets and transfers go to news
    std::deque<board_news> news;
    double line_baud = 0;      // the bootloader's rate
    std::string application_started; // "62.8 ms after the power-up", for the last reset
    // Until the line that says what runs has been printed (a part that runs from the start has
    // powered up before then).
    bool holding = true;
    std::vector<std::string> held;

    void release()
    {
        holding = false;
        for (const std::string& line : held)
            take(line);
        held.clear();
    }

    void take(const std::string& line)
    {
        if (holding) {
            held.push_back(line);
            return;
        }
        if (line.rfind("fault ", 0) == 0) {
            std::cerr << "pic18sim: fault: " << line.substr(6) << std::endl;
        }
        else if (line.rfind("block ", 0) == 0) {
            // Only with -vv: the module tells blocks when asked to.
            std::cerr << "pic18sim: " << (line.rfind("block EOT ", 0) == 0 ? line.substr(6) : line) << std::endl;
        }
        else if (line == "ended") {
            ended = true;
            way_in = last_reset;
        }
        else if (line.rfind("transfer ", 0) == 0 && staying_on) {
            std::istringstream words(line.substr(9));
            finished_transfer transfer;
            words >> transfer.end;
            for (std::string item; words >> item;)
                if (const std::size_t equals = item.find('='); equals != std::string::npos)
                    transfer.counts.counts[item.substr(0, equals)] = std::stoll(item.substr(equals + 1));
            transfer.way_in = last_reset;
            news.push_back(board_news{{}, false, transfer});
        }
        else if (line == "host_left in_transfer") {
            host_left = true;
        }
        else if (line.rfind("said ", 0) == 0) {
            std::vector<std::uint8_t>& bytes = staying_on ? news.emplace_back().said : said;
            for (std::size_t at = 5; at + 1 < line.size(); at += 2)
                bytes.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(at, 2), nullptr, 16)));
        }
        else if (line.rfind("reset ", 0) == 0) {
            std::istringstream words(line.substr(6));
            double at_us = 0;
            words >> last_reset >> at_us;
            application_started.clear();
            if (staying_on)
                news.push_back(board_news{{}, true, std::nullopt});
            std::cerr << "pic18sim: " << reset_text(last_reset) << " at " << duration_text(at_us) << std::endl;
        }
        else if (line.rfind("host_rate ", 0) == 0) {
            std::istringstream words(line.substr(10));
            double baud = 0;
            std::string verdict;
            words >> baud >> verdict;
            char text[200];
            if (verdict == "off")
                std::snprintf(text, sizeof text,
                              "the host set the line to %.0f Bd, %+.1f %% off the bootloader's %.0f Bd: the bytes "
                              "cross it garbled, both ways",
                              baud, (baud - line_baud) * 100 / line_baud, line_baud);
            else
                std::snprintf(text, sizeof text, "the host set the line to %.0f Bd, within 2.5 %% of the bootloader's",
                              baud);
            std::cerr << "pic18sim: " << text << std::endl;
        }
        else if (line.rfind("led ", 0) == 0) {
            std::istringstream words(line.substr(4));
            std::string state;
            double at_us = 0;
            words >> state >> at_us;
            std::cerr << "pic18sim: the LED " << (state == "on" ? "lit" : "went dark") << " at " << duration_text(at_us)
                      << std::endl;
        }
        else if (line.rfind("application ", 0) == 0) {
            application_started = duration_text(std::stod(line.substr(12))) + " after the " + reset_text(last_reset);
            std::cerr << "pic18sim: the application started " << application_started << std::endl;
        }
    }
};

cex error_of(const std::runtime_error& error)
{
    const std::string text = error.what();
    return cex(text.rfind("Error: ", 0) == 0 ? text : "Error: " + text);
}

enum class transfer_end { completed, hung_up, sender_gone, reset_cut, idle_limit, time_limit, interrupted, other };

// The transfer's end and counts; how it came in (the cause of the reset before it), once a block
// has.
void write_summary(std::ostream& out, transfer_end end, const gpsim_report& report, const options& chosen,
                   const std::string& way_in)
{
    const auto count = [&report](const char* name) {
        const auto found = report.counts.find(name);
        return found == report.counts.end() ? std::int64_t{0} : found->second;
    };
    const std::int64_t blocks = count("blocks_accepted");
    switch (end) {
    case transfer_end::completed: out << "Transfer complete: " << blocks << " blocks programmed"; break;
    case transfer_end::hung_up: out << "Transfer cut: the line was hung up, as asked, after " << blocks << " blocks"; break;
    case transfer_end::sender_gone:
        out << "Transfer incomplete: the sender closed the line after " << blocks << " blocks";
        break;
    case transfer_end::reset_cut: out << "Transfer cut: the part was reset after " << blocks << " blocks"; break;
    case transfer_end::idle_limit:
        out << "Transfer incomplete: nothing arrived for " << chosen.idle_limit_s << " s, after " << blocks << " blocks";
        break;
    case transfer_end::time_limit:
        out << "Transfer incomplete: the time limit of " << chosen.time_limit_s << " s was reached after " << blocks
            << " blocks";
        break;
    case transfer_end::interrupted: out << "Transfer interrupted after " << blocks << " blocks"; break;
    case transfer_end::other:
        out << "Transfer incomplete: gpsim stopped (" << report.reason << ") after " << blocks << " blocks";
        break;
    }
    out << " (" << count("naks") << " NAK sent, " << count("repeats") << " repeated blocks, " << count("wire_faults")
        << " faults injected).\n";
    if (blocks > 0 && !way_in.empty())
        out << "The upload came in through " << way_in_text(way_in) << ".\n";
    if (report.counts.count("led_changes") != 0)
        out << "The LED changed " << count("led_changes") << " times.\n";
    if (report.counts.count("rs485_frames") != 0)
        out << "RS-485: the bootloader sent " << count("rs485_frames") << " frames, " << count("rs485_frames_lost")
            << " of them with the driver off for part of the frame (lost on a bus); the driver held the bus after "
               "the last stop bit "
            << count("rs485_bus_held") << " times.\n";
}

// What a board left on hears its program say, shown as it comes: a line at a time as the
// summary shows it, a line left open until its end or the next summary.
class program_words
{
public:
    void show(const std::vector<std::uint8_t>& bytes)
    {
        for (const std::uint8_t byte : bytes) {
            const bool crlf = byte == '\n' && m_last == '\r';
            m_last = byte;
            if (crlf)
                continue;
            if (!m_line_open) {
                std::cout << (m_spoke ? "  " : "The program says: ");
                m_line_open = true;
                m_spoke = true;
            }
            if (byte == '\n' || byte == '\r') {
                std::cout << '\n';
                m_line_open = false;
            }
            else if (byte >= 0x20 && byte < 0x7F) {
                std::cout << static_cast<char>(byte);
            }
            else {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(byte));
                std::cout << escaped;
            }
        }
        std::cout << std::flush;
    }

    // Before a summary, or after a reset: what the program says next starts anew.
    void close()
    {
        if (m_line_open)
            std::cout << '\n' << std::flush;
        m_line_open = false;
        m_spoke = false;
        m_last = 0;
    }

private:
    bool m_line_open = false;
    bool m_spoke = false;
    std::uint8_t m_last = 0;
};

// Printable characters as they are, line ends as line breaks, anything else as \xNN.
void write_program_words(std::ostream& out, const std::vector<std::uint8_t>& said, double seconds)
{
    constexpr std::size_t shown = 2000;
    std::vector<std::string> lines(1);
    for (std::size_t i = 0; i < said.size() && i < shown; ++i) {
        const std::uint8_t byte = said[i];
        if (byte == '\n' || (byte == '\r' && (i + 1 == said.size() || said[i + 1] != '\n'))) {
            lines.emplace_back();
        }
        else if (byte >= 0x20 && byte < 0x7F) {
            lines.back() += static_cast<char>(byte);
        }
        else if (byte != '\r') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(byte));
            lines.back() += escaped;
        }
    }
    while (lines.size() > 1 && lines.back().empty())
        lines.pop_back();
    if (said.empty()) {
        out << "The program said nothing in " << seconds << " s.\n";
        return;
    }
    out << "The program said: " << lines[0] << '\n';
    for (std::size_t i = 1; i < lines.size(); ++i)
        out << "  " << lines[i] << '\n';
    if (said.size() > shown)
        out << "  ... and " << said.size() - shown << " more bytes\n";
}

// The part, its clock and line, and what it holds at power-on, as the options choose them; the
// name of what it runs, for the first line on standard error.
struct board_choice
{
    std::string part;
    gpsim_target_options target;
    std::string started_with;
    std::string firmware_dir;   // the ready-made set's, when a file of it was chosen
    std::string bootloader;     // the bootloader file, as board.txt records it; empty: unknown
    std::vector<std::string> notes; // what a dump's board gave way to, or what was assumed for it

    board_record record() const
    {
        return board_record{part, target.clock_hz / 1e6, static_cast<int>(target.baud), bootloader};
    }
};

// The part, clock and rate a --bootloader file is built for, as its name says, or as the
// ready-made set says of the file of it that it is a copy of (the first release's names, a file
// renamed); what the options say instead wins. A file that says nothing needs all three
// options: a bootloader run at another clock or rate than its own never answers, which would
// look like a fault of the host.
ready_made_file what_bootloader_is_built_for(const options& chosen)
{
    std::optional<ready_made_file> named = bootloader_named(chosen.bootloader);
    if (!named && !(chosen.part && chosen.clock_mhz && chosen.baud)) {
        try {
            named = ready_made_copy(chosen.bootloader, find_firmware(chosen));
        }
        catch (const cex&) {
            // No set to look in: only the options can tell.
        }
    }
    if (named)
        return *named;
    if (chosen.part && chosen.clock_mhz && chosen.baud)
        return ready_made_file{};
    std::string missing;
    for (const auto& [given, name] : {std::pair{chosen.part.has_value(), "--part"},
                                      std::pair{chosen.clock_mhz.has_value(), "--clock"},
                                      std::pair{chosen.baud.has_value(), "--baud"}})
        if (!given)
            missing += std::string(missing.empty() ? "" : ", ") + name;
    throw cex("Error: Bad command line: the name of " + chosen.bootloader +
              " does not say which part, clock and rate it is built for (build-bootloader names its files so, as in "
              "bootloader-18f452-xtal16-16mhz-38400.hex), and no " + missing +
              " says it: give --part, --clock and --baud as the bootloader was built.");
}

std::string number_text(double number)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", number);
    return text;
}

std::string mhz_text(double mhz)
{
    return number_text(mhz) + " MHz";
}

// The LED and driver enable a bootloader's name says it drives ("+led=rb0", "+rs485=rc5-low"),
// watched unless --led or --rs485 says otherwise.
void wired(const ready_made_file& file, board_choice& board)
{
    const auto pin = [](const std::string& named, std::string& gpsim_pin, bool& active_low) {
        if (named.size() < 3)
            return;
        gpsim_pin = "port" + named.substr(1, 2);
        active_low = named.size() > 3 && named.substr(3) == "-low";
    };
    pin(file.led, board.target.led_pin, board.target.led_active_low);
    pin(file.rs485, board.target.rs485_pin, board.target.rs485_active_low);
}

// The board a dump was taken from, as its board.txt records it; an option given says otherwise,
// with a note. A dump from before boards were recorded powers up as it always did, and the
// note says what was assumed.
void restore_board(const options& chosen, board_choice& board)
{
    gpsim_target_options& target = board.target;
    std::optional<board_record> recorded;
    try {
        recorded = read_board_record(chosen.from_dump);
    }
    catch (const std::runtime_error& error) {
        throw error_of(error);
    }
    target.from_dump = chosen.from_dump;
    board.started_with = "the dump in " + chosen.from_dump;
    if (!recorded) {
        board.part = part_name_of(chosen.part.value_or(default_part));
        target.clock_hz = chosen.clock_mhz.value_or(40) * 1e6;
        target.baud = chosen.baud.value_or(115200);
        target.uart = chosen.uart.value_or(1);
        std::string assumed;
        if (!chosen.part)
            assumed += "the " + display_name(board.part);
        if (!chosen.clock_mhz)
            assumed += (assumed.empty() ? "" : " at ") + mhz_text(target.clock_hz / 1e6);
        if (!chosen.baud)
            assumed += (assumed.empty() ? "" : ", ") + std::to_string(static_cast<int>(target.baud)) + " Bd";
        if (!assumed.empty())
            board.notes.push_back(chosen.from_dump + " has no " + board_record_file +
                                  " (a dump from before pic18sim recorded the board): assuming " + assumed);
        return;
    }
    board.part = part_name_of(chosen.part.value_or(recorded->part));
    target.clock_hz = chosen.clock_mhz.value_or(recorded->clock_mhz) * 1e6;
    target.baud = chosen.baud.value_or(recorded->baud);
    board.bootloader = recorded->bootloader;
    const std::optional<ready_made_file> named = bootloader_named(board.bootloader);
    target.uart = chosen.uart.value_or(named ? named->uart : 1);
    if (named)
        wired(*named, board);
    if (!board.bootloader.empty())
        board.started_with += " (" + board.bootloader + ")";
    if (board.part != part_name_of(recorded->part))
        board.notes.push_back("--part " + *chosen.part + " overrides the dump's " +
                              display_name(part_name_of(recorded->part)));
    if (chosen.clock_mhz && *chosen.clock_mhz != recorded->clock_mhz)
        board.notes.push_back("--clock " + number_text(*chosen.clock_mhz) + " overrides the dump's " +
                              mhz_text(recorded->clock_mhz));
    if (chosen.baud && *chosen.baud != recorded->baud)
        board.notes.push_back("--baud " + std::to_string(*chosen.baud) + " overrides the dump's " +
                              std::to_string(recorded->baud) + " Bd");
}

board_choice choose_board(const options& chosen)
{
    board_choice board;
    gpsim_target_options& target = board.target;
    if (chosen.bootloader.empty() && chosen.from_dump.empty()) {
        board.part = part_name_of(chosen.part.value_or(default_part));
        board.firmware_dir = find_firmware(chosen);
        const ready_made_file file = choose_ready_made(
            read_ready_made_index(board.firmware_dir),
            bootloader_wish{board.part, chosen.clock_mhz, chosen.oscillator, chosen.baud.value_or(115200)});
        target.hex_files.push_back(board.firmware_dir + "/" + file.name);
        target.clock_hz = file.clock_mhz * 1e6;
        target.baud = file.baud;
        if (chosen.uart.value_or(1) != 1)
            throw cex("Error: Bad command line: --uart " + std::to_string(*chosen.uart) +
                      ": the ready-made files use the part's first serial port; give --bootloader with a file "
                      "build-bootloader --uart 2 made");
        board.started_with = file.name;
        board.bootloader = file.name;
    }
    else if (!chosen.bootloader.empty()) {
        const ready_made_file built_for = what_bootloader_is_built_for(chosen);
        board.part = part_name_of(chosen.part.value_or(built_for.part));
        target.hex_files.push_back(chosen.bootloader);
        target.clock_hz = chosen.clock_mhz.value_or(built_for.clock_mhz) * 1e6;
        target.baud = chosen.baud.value_or(built_for.baud);
        target.uart = chosen.uart.value_or(built_for.uart);
        wired(built_for, board);
        board.started_with = chosen.bootloader;
        board.bootloader = chosen.bootloader;
    }
    else {
        restore_board(chosen, board);
    }
    target.processor = find_part("p" + board.part).name;
    target.hex_files.insert(target.hex_files.end(), chosen.apps.begin(), chosen.apps.end());
    target.paced = chosen.paced || chosen.waiting_faults;
    target.wait_for_host = !chosen.start_now;
    target.reset_on_open = chosen.reset_on_open;
    // As on a board: a host at another rate than the bootloader's reads garbage, and sends it.
    target.follow_host_rate = true;
    target.idle_limit_s = chosen.idle_limit_s;
    target.time_limit = std::chrono::seconds(static_cast<long>(std::ceil(chosen.time_limit_s)));
    target.program_seconds = chosen.stay_on ? -1 : chosen.program_seconds;
    target.stay_on = chosen.stay_on;
    target.faults = chosen.faults;
    target.stats_file = chosen.stats;
    target.bit_error_rate = chosen.bit_error_rate;
    target.burst_rate = chosen.burst_rate;
    target.burst_length = chosen.burst_length;
    target.error_seed = chosen.error_seed;
    target.errors_to = chosen.errors_to;
    target.block_events = chosen.verbose >= 2;
    if (!chosen.led_pin.empty()) {
        target.led_pin = chosen.led_pin;
        target.led_active_low = chosen.led_active_low;
    }
    if (!chosen.rs485_pin.empty()) {
        target.rs485_pin = chosen.rs485_pin;
        target.rs485_active_low = chosen.rs485_active_low;
    }
    return board;
}

// The part's memory at power-on, checked before it starts rather than after a long wait.
part_memory memory_at_power_on(const gpsim_target_options& target)
{
    const part_info& info = find_part(target.processor);
    try {
        const part_image image = target.from_dump.empty() ? merge_hex_files(target.hex_files)
                                                           : read_dump_directory(target.from_dump, info);
        check_image_fits(image, info);
        return memory_of(image, info);
    }
    catch (const std::runtime_error& error) {
        throw error_of(error);
    }
}

void say_what_runs(const board_choice& board, const options& chosen)
{
    char clock[32];
    std::snprintf(clock, sizeof clock, "%g MHz", board.target.clock_hz / 1e6);
    const part_info& part = find_part(board.target.processor);
    // A sibling gpsim has no model of runs as the family's part gpsim has, with its own memory.
    const std::string model = part.runs_as_itself()
                                  ? ""
                                  : " (gpsim's " + display_name(std::string(part.model).substr(1)) +
                                        ", with this part's memory)";
    std::cerr << "pic18sim: the " << display_name(board.part) << model << " at " << clock << " runs "
              << board.started_with
              << ", its line at " << static_cast<long long>(board.target.baud) << " Bd"
              << (board.target.paced ? ", paced" : "")
              << (board.target.reset_on_open ? "; opening the line resets it" : "") << std::endl;
    if (chosen.verbose)
        std::cerr << "pic18sim: gpsim " << board.target.gpsim_program << " with the module "
                  << board.target.bridge_module
                  << (board.firmware_dir.empty() ? "" : ", the ready-made set in " + board.firmware_dir) << std::endl;
}

// The board beside the dump, so that --from-dump powers the same part up again.
void record_board(const board_choice& board, const options& chosen)
{
    if (chosen.dump_dir.empty())
        return;
    try {
        write_board_record(chosen.dump_dir, board.record());
    }
    catch (const std::runtime_error& error) {
        std::cerr << "pic18sim: " << error.what() << std::endl;
    }
}

// Acts on the signals that came since the last look; true when asked to stop.
bool obey_signals(gpsim_target& part, const options& chosen, const board_choice& board)
{
    if (stop_requested())
        return true;
    if (take_reset_request() && !part.reset(reset_kind::external))
        std::cerr << "pic18sim: the part runs without a host" << std::endl;
    if (take_power_cycle_request() && !part.reset(reset_kind::power_up))
        std::cerr << "pic18sim: the part runs without a host" << std::endl;
    if (take_dump_request()) {
        if (chosen.dump_dir.empty()) {
            std::cerr << "pic18sim: no --dump-dir given, nothing dumped" << std::endl;
        }
        else {
            part.dump();
            record_board(board, chosen);
            std::cerr << "pic18sim: dumped into " << chosen.dump_dir << std::endl;
        }
    }
    return false;
}

transfer_end end_of_stop(const std::string& reason)
{
    if (reason == "hung up")
        return transfer_end::hung_up;
    if (reason == "idle limit")
        return transfer_end::idle_limit;
    if (reason == "time limit")
        return transfer_end::time_limit;
    if (reason == "request")
        return transfer_end::interrupted;
    return transfer_end::other;
}

// Runs the part until the transfer ends (and the program has run its while), the host leaves in
// the middle of it, a limit is reached or a signal asks to stop.
transfer_end run_board(gpsim_target& part, const line_events& events, const options& chosen,
                       const board_choice& board, gpsim_report& report)
{
    for (;;) {
        if (obey_signals(part, chosen, board)) {
            report = part.stop();
            return transfer_end::interrupted;
        }
        if (events.host_left && !events.ended) {
            report = part.stop();
            return transfer_end::sender_gone;
        }
        if (const std::optional<gpsim_report> stopped = part.wait_stopped(std::chrono::milliseconds(50))) {
            report = *stopped;
            const transfer_end end = end_of_stop(report.reason);
            return end == transfer_end::interrupted ? transfer_end::other : end;
        }
    }
}

hex_content read_expected(const options& chosen)
{
    hex_content expected;
    if (chosen.expect.empty())
        return expected;
    std::ifstream in(chosen.expect);
    if (!in)
        throw_error("Error: Cannot open %s", chosen.expect.c_str());
    return read_hex_file(in, chosen.expect);
}

part_memory read_part(const gpsim_target_options& target)
{
    try {
        return read_memory_dump(target.dump_dir);
    }
    catch (const std::runtime_error& error) {
        throw cex(std::string("Error: The part's memory could not be read back: ") + error.what());
    }
}

void write_output(std::ofstream& output, const part_memory& now, const options& chosen)
{
    write_hex_file(output, now);
    output.close();
    if (output.fail())
        throw_error("Error: Cannot write output file %s", chosen.output.c_str());
    std::cout << "The part's content above the bootloader written to " << chosen.output << ".\n";
}

// The verdict of --expect, if given; true when the part holds the file.
bool write_expectation(const part_memory& now, const hex_content& expected, const options& chosen, bool uploaded)
{
    if (chosen.expect.empty())
        return true;
    const part_comparison comparison = compare_part(now, expected);
    write_verdict(std::cout, comparison, chosen.expect, uploaded);
    return comparison.matches();
}

// A part that still holds the file from before, with no block arrived, is no upload's success.
int exit_status(transfer_end end, bool uploaded, bool matches, const options& chosen)
{
    if (end != transfer_end::completed || (!chosen.expect.empty() && !uploaded))
        return 1;
    return matches ? 0 : 2;
}

void write_counts(const gpsim_report& report, const options& chosen)
{
    if (!chosen.verbose)
        return;
    std::cerr << "pic18sim: stopped (" << report.reason << "), the module's counts:";
    for (const auto& [name, value] : report.counts)
        std::cerr << ' ' << name << '=' << value;
    std::cerr << std::endl;
}

// The summary, the map, --output and --expect from the part's memory as it was left; the exit
// status.
int report_results(transfer_end end, const gpsim_report& report, const line_events& events, const options& chosen,
                   const gpsim_target_options& target, const part_memory& at_power_on, const hex_content& expected,
                   std::ofstream& output)
{
    write_summary(std::cout, end, report, chosen, events.ended ? events.way_in : events.last_reset);
    const part_memory now = read_part(target);
    write_part_map(std::cout, now, at_power_on);
    if (output.is_open())
        write_output(output, now, chosen);
    const bool uploaded = report.count("blocks_accepted") > 0;
    const bool matches = write_expectation(now, expected, chosen, uploaded);
    if (!events.application_started.empty())
        std::cout << "The application started " << events.application_started << ".\n";
    if (events.ended)
        write_program_words(std::cout, events.said, chosen.program_seconds);
    std::cout << std::flush;
    write_counts(report, chosen);
    return exit_status(end, uploaded, matches, chosen);
}

// A board left on: each transfer summarised as it ends, what the part holds then against the
// last, what the program says as it says it; until a signal, a limit or an error stops it. The
// exit status is the last transfer's.
class board_left_on
{
public:
    board_left_on(gpsim_target& part, line_events& events, const options& chosen, const board_choice& board,
                  const part_memory& at_power_on)
        : m_part(part), m_events(events), m_chosen(chosen), m_board(board), m_before(at_power_on)
    {
    }

    int run()
    {
        gpsim_report report;
        for (bool stopped = false; !stopped;) {
            if (obey_signals(m_part, m_chosen, m_board)) {
                report = m_part.stop();
                stopped = true;
            }
            else if (const std::optional<gpsim_report> by_itself = m_part.wait_stopped(std::chrono::milliseconds(50))) {
                report = *by_itself;
                stopped = true;
            }
            take_news();
        }
        m_words.close();
        // A transfer under way when the board stopped.
        if (!m_told_since_reset && report.count("blocks_accepted") > 0) {
            write_summary(std::cout, end_of_stop(report.reason), report, m_chosen, m_events.last_reset);
            m_status = 1;
        }
        std::cout << std::flush;
        record_board(m_board, m_chosen);
        write_counts(report, m_chosen);
        return m_status;
    }

private:
    void take_news()
    {
        while (!m_events.news.empty()) {
            board_news news = std::move(m_events.news.front());
            m_events.news.pop_front();
            if (news.reset) {
                m_words.close();
                m_told_since_reset = false;
            }
            m_words.show(news.said);
            if (news.transfer)
                summarise(*news.transfer);
        }
    }

    void summarise(const finished_transfer& transfer)
    {
        m_words.close();
        m_told_since_reset = true;
        const transfer_end end = transfer.end == "ended"       ? transfer_end::completed
                                 : transfer.end == "host_left" ? transfer_end::sender_gone
                                                               : transfer_end::reset_cut;
        write_summary(std::cout, end, transfer.counts, m_chosen, transfer.way_in);
        // Stopped meanwhile: its last dump is there already.
        if (m_part.running())
            m_part.dump();
        record_board(m_board, m_chosen);
        const part_memory now = read_part(m_part.options());
        write_changes(std::cout, now, m_before, m_first ? "power-on" : "the last transfer");
        if (!m_chosen.output.empty()) {
            std::ofstream output(m_chosen.output, std::ios::trunc);
            write_output(output, now, m_chosen);
        }
        const bool uploaded = transfer.counts.count("blocks_accepted") > 0;
        bool matches = true;
        try {
            // Read again each time: the file is rebuilt between uploads.
            matches = write_expectation(now, read_expected(m_chosen), m_chosen, uploaded);
        }
        catch (const cex& error) {
            std::cout << error.message() << " (no verdict)\n";
            matches = false;
        }
        std::cout << std::flush;
        m_before = now;
        m_first = false;
        m_status = exit_status(end, uploaded, matches, m_chosen);
    }

    gpsim_target& m_part;
    line_events& m_events;
    const options& m_chosen;
    const board_choice& m_board;
    part_memory m_before;
    program_words m_words;
    bool m_first = true;
    bool m_told_since_reset = false;
    int m_status = 1;
};

int run(int argc, char* argv[])
{
    options chosen;
    parse_command_line(argc, argv, chosen);
    if (chosen.help) {
        std::cout << help_text << parts_text();
        return 0;
    }
    if (chosen.version) {
        std::cout << "pic18sim " << PIC18SIM_VERSION << '\n';
        return 0;
    }

    board_choice board = choose_board(chosen);
    for (const std::string& note : board.notes)
        std::cerr << "pic18sim: " << note << std::endl;
    gpsim_target_options& target = board.target;
    const hex_content expected = read_expected(chosen);
    std::ofstream output;
    if (!chosen.output.empty()) {
        output.open(chosen.output, std::ios::trunc);
        if (!output)
            throw_error("Error: Cannot open output file %s", chosen.output.c_str());
    }
    const part_memory at_power_on = memory_at_power_on(target);
    target.gpsim_program = chosen.gpsim.empty() ? find_gpsim() : chosen.gpsim;
    if (target.gpsim_program.empty())
        throw cex("Error: pic18sim needs gpsim, the PIC simulator: sudo apt install gpsim");
    target.bridge_module = find_module(chosen);

    work_directory work;
    target.link = chosen.link.empty() ? work.file("ttyPIC") : chosen.link;
    target.dump_dir = chosen.dump_dir.empty() ? work.file("dump") : chosen.dump_dir;
    std::error_code made;
    std::filesystem::create_directories(target.dump_dir, made);
    line_events events;
    events.line_baud = target.baud;
    events.staying_on = chosen.stay_on;
    target.on_event = [&events](const std::string& line) { events.take(line); };

    install_signal_handlers();
    transfer_end end = transfer_end::other;
    gpsim_report report;
    try {
        gpsim_target part(target);
        std::cout << part.terminal() << std::endl;
        say_what_runs(board, chosen);
        events.release();
        if (chosen.stay_on) {
            output.close();
            return board_left_on(part, events, chosen, board, at_power_on).run();
        }
        end = run_board(part, events, chosen, board, report);
    }
    catch (const std::runtime_error& error) {
        throw error_of(error);
    }
    if (events.ended)
        end = transfer_end::completed;
    record_board(board, chosen);
    return report_results(end, report, events, chosen, target, at_power_on, expected, output);
}

} // namespace

int main(int argc, char* argv[])
{
    set_console_buffering();
    try {
        return run(argc, argv);
    }
    catch (const cex& error) {
        std::cout << std::flush;
        report_error(std::cerr, error, argc > 0 ? argv[0] : "pic18sim", usage_tail);
        return 1;
    }
}
