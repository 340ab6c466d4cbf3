#include "gpsim_target.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

#include <getopt.h>

namespace {

const char* const help_text = R"help(Usage: gpsim_runner --link PATH (--hex FILE ... | --from-dump DIR) [options]

Runs a PIC18 headless in gpsim, its serial port (TX on RC6, RX on RC7, or the
part's own pins) connected bit by bit, 8N1, to a pseudo-terminal that PATH
links to, so that an uploader can talk to the firmware in the simulated part:

    gpsim_runner --link ttyPIC --hex boot.hex --hex old-app.hex -d dump &
    tarlow app.ldr ttyPIC 115200
    kill $!; wait           # dump/program.bin, eeprom.bin, config.bin

Prints one line once the link exists and the part waits for the host:
    gpsim_runner: ttyPIC -> /dev/pts/N, the part waits for the host
The part starts when a program opens the link (as a board reset while the
uploader waits), or at once with --start-now. gpsim's flash model is replaced
by one after the part's data sheet (holding registers of its write block, erase
to 0xFF, writes that only clear bits, WR cleared after the 2 ms stall, EEPROM
writes 4 ms, its own flash and EEPROM sizes), and so are its oscillator
registers: gpsim runs at --clock, and the report counts as clock_mismatch the
bytes sent or received while the firmware's OSCCON and OSCTUNE selected
another clock (firmware_clock_hz, the one it selected last).

The part and its memory:
  -x, --hex FILE            memory content from Intel HEX; repeat to merge
                            several (a later file wins where they overlap)
  -f, --from-dump DIR       memory content from program.bin, eeprom.bin and
                            config.bin in DIR: power the part up again
  -p, --processor NAME      gpsim's name of the part (default p18f4620): p18f1220,
                            p18f1320, p18f14k22, p18f2221, p18f2321, p18f4221,
                            p18f4321, p18f242, p18f252, p18f442, p18f452,
                            p18f248, p18f258, p18f448, p18f458, p18f2420,
                            p18f2520, p18f4420, p18f4520, p18f2455, p18f2550,
                            p18f4455, p18f4550, p18f2525, p18f2620, p18f4620,
                            p18f26k22 or p18f6520
  -c, --clock HZ            the part's clock, Fosc after any PLL (default
                            40000000)

Line:
  -l, --link PATH           symbolic link to the pseudo-terminal (required); an
                            old link to a pseudo-terminal is replaced, anything
                            else at PATH is refused
  -b, --baud RATE           bit rate (default 114943: BRG16=1, BRGH=1,
                            SPBRG=86 at 40 MHz; a host at 115200 is 0.2% off)
      --paced               never let simulated time run ahead of the wall
                            clock, nor catch up more than 1 ms after gpsim
                            fell behind (otherwise it runs as fast as gpsim
                            can)
      --start-now           do not wait for the host to open the link

Bit errors (seeded, reproducible; start, data and stop bits):
      --bit-error-rate P    invert each bit on its own with probability P
      --burst-rate P        start a burst at each bit with probability P
      --burst-length N      bits a burst inverts (default 8)
      --error-seed N        seed (default 1)
      --error-direction D   both (default), to-part or to-host

Results:
  -d, --dump-dir DIR        write program.bin (the part's flash from 0),
                            eeprom.bin (its data EEPROM) and config.bin (14
                            bytes, 0x300000-0x30000D) here on SIGUSR1 and at
                            the end
  -s, --stats FILE          for each byte the part sends, a line
                            "START_US 0xBB TURNAROUND_US": when its start bit
                            began (simulated microseconds from the start) and
                            how long after the end of the stop bit of the last
                            byte the part received ("-" before the first)
  -t, --time-limit SECONDS  stop by itself after this much host time
                            (default 600)

Programs:
      --gpsim PATH          the gpsim program (default: gpsim from PATH)
      --module PATH         the pty_bridge module library (default: the one
                            built with this program)
  -h, --help                show this text

Signals: SIGUSR1 writes a dump; SIGUSR2 starts the part without the host;
SIGINT, SIGTERM and SIGHUP stop: dump, end gpsim, remove the link. At the end it prints "gpsim_runner: stopped (REASON)"
and the bridge's counts as "report KEY=VALUE ...".

Exit status: 0 after a stop by signal, 2 when the time limit was reached,
1 on any error (bad options, gpsim failed, the firmware halted gpsim).
)help";

volatile std::sig_atomic_t stop_signal = 0;
volatile std::sig_atomic_t dump_signal = 0;
volatile std::sig_atomic_t start_signal = 0;

extern "C" void on_stop(int)
{
    stop_signal = 1;
}

extern "C" void on_dump(int)
{
    dump_signal = 1;
}

extern "C" void on_start(int)
{
    start_signal = 1;
}

void install_handlers()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_handler = on_stop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    action.sa_handler = on_dump;
    sigaction(SIGUSR1, &action, nullptr);
    action.sa_handler = on_start;
    sigaction(SIGUSR2, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

double number_argument(const char* text, const char* option)
{
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || value < 0)
        throw std::invalid_argument(std::string("--") + option + " wants a number, not " + text);
    return value;
}

void print_report(const gpsim_report& report)
{
    std::cout << "gpsim_runner: stopped (" << report.reason << ")\nreport";
    for (const auto& [name, value] : report.counts)
        std::cout << ' ' << name << '=' << value;
    std::cout << std::endl;
}

gpsim_target_options parse(int argc, char** argv)
{
    enum { paced = 1000, start_now, bit_error_rate, burst_rate, burst_length, error_seed, error_direction_option,
           gpsim_path, module_path };
    const option options[] = {
        {"link", required_argument, nullptr, 'l'},
        {"hex", required_argument, nullptr, 'x'},
        {"from-dump", required_argument, nullptr, 'f'},
        {"processor", required_argument, nullptr, 'p'},
        {"clock", required_argument, nullptr, 'c'},
        {"baud", required_argument, nullptr, 'b'},
        {"paced", no_argument, nullptr, paced},
        {"start-now", no_argument, nullptr, start_now},
        {"bit-error-rate", required_argument, nullptr, bit_error_rate},
        {"burst-rate", required_argument, nullptr, burst_rate},
        {"burst-length", required_argument, nullptr, burst_length},
        {"error-seed", required_argument, nullptr, error_seed},
        {"error-direction", required_argument, nullptr, error_direction_option},
        {"dump-dir", required_argument, nullptr, 'd'},
        {"stats", required_argument, nullptr, 's'},
        {"time-limit", required_argument, nullptr, 't'},
        {"gpsim", required_argument, nullptr, gpsim_path},
        {"module", required_argument, nullptr, module_path},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    gpsim_target_options result;
    result.time_limit = std::chrono::seconds(600);
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":l:x:f:p:c:b:d:s:t:h", options, nullptr)) != -1;) {
        switch (c) {
        case 'l': result.link = optarg; break;
        case 'x': result.hex_files.push_back(optarg); break;
        case 'f': result.from_dump = optarg; break;
        case 'p': result.processor = optarg; break;
        case 'c': result.clock_hz = number_argument(optarg, "clock"); break;
        case 'b': result.baud = number_argument(optarg, "baud"); break;
        case paced: result.paced = true; break;
        case start_now: result.wait_for_host = false; break;
        case bit_error_rate: result.bit_error_rate = number_argument(optarg, "bit-error-rate"); break;
        case burst_rate: result.burst_rate = number_argument(optarg, "burst-rate"); break;
        case burst_length: result.burst_length = static_cast<unsigned>(number_argument(optarg, "burst-length")); break;
        case error_seed: result.error_seed = static_cast<std::uint64_t>(number_argument(optarg, "error-seed")); break;
        case error_direction_option: {
            const std::string direction = optarg;
            if (direction == "both")
                result.errors_to = error_direction::both;
            else if (direction == "to-part")
                result.errors_to = error_direction::to_part;
            else if (direction == "to-host")
                result.errors_to = error_direction::to_host;
            else
                throw std::invalid_argument("--error-direction is both, to-part or to-host, not " + direction);
            break;
        }
        case 'd': result.dump_dir = optarg; break;
        case 's': result.stats_file = optarg; break;
        case 't': result.time_limit = std::chrono::seconds(static_cast<long>(number_argument(optarg, "time-limit"))); break;
        case gpsim_path: result.gpsim_program = optarg; break;
        case module_path: result.bridge_module = optarg; break;
        case 'h':
            std::cout << help_text;
            std::exit(0);
        case ':': throw std::invalid_argument(std::string("option ") + argv[optind - 1] + " needs a value");
        default: throw std::invalid_argument(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    if (optind < argc)
        throw std::invalid_argument(std::string("unexpected argument ") + argv[optind]);
    if (result.link.empty())
        throw std::invalid_argument("--link is required");
    if (result.hex_files.empty() == result.from_dump.empty())
        throw std::invalid_argument("give --hex (once or more) or --from-dump");
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    gpsim_target_options options;
    try {
        options = parse(argc, argv);
    }
    catch (const std::exception& error) {
        std::cerr << "gpsim_runner: " << error.what() << "\n(gpsim_runner --help tells more)\n";
        return 1;
    }
    install_handlers();
    try {
        gpsim_target target(options);
        std::cout << "gpsim_runner: " << options.link << " -> " << target.terminal()
                  << (options.wait_for_host ? ", the part waits for the host" : ", the part runs") << std::endl;
        for (;;) {
            if (stop_signal != 0) {
                print_report(target.stop());
                return 0;
            }
            if (start_signal != 0) {
                start_signal = 0;
                target.start_now();
                std::cout << "gpsim_runner: the part runs" << std::endl;
            }
            if (dump_signal != 0) {
                dump_signal = 0;
                if (options.dump_dir.empty()) {
                    std::cerr << "gpsim_runner: no --dump-dir given, nothing dumped\n";
                }
                else {
                    target.dump();
                    std::cout << "gpsim_runner: dumped into " << options.dump_dir << std::endl;
                }
            }
            if (const auto report = target.wait_stopped(std::chrono::milliseconds(50))) {
                print_report(*report);
                return report->reason == "time limit" ? 2 : 1;
            }
        }
    }
    catch (const std::exception& error) {
        std::cerr << "gpsim_runner: " << error.what() << "\n";
        return 1;
    }
}
