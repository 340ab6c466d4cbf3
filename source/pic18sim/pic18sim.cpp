#include "fault_plan.hpp"
#include "hex_file.hpp"
#include "part_map.hpp"
#include "pic18_part.hpp"
#include "posix_serial_line.hpp"
#include "stop_signal.hpp"
#include "symlink_guard.hpp"
#include "verdict.hpp"
#include "xmodem_receiver.hpp"

#include "console.hpp"
#include "throw_error.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include <getopt.h>

namespace {

const char* const usage_tail = " [--link NAME | --device PATH] [--output FILE] [--expect FILE] [fault options]\n"
                               "(pic18sim --help tells more)";

const char* const help_text =
    R"help(Usage: pic18sim [options]

Plays the serial bootloader of a PIC18 part, so that tarlow can be tried and
tested without hardware. Opens a pseudo-terminal and prints its path on the
first line of standard output; give that path to the uploader:

    tarlow app.ldr "$(head -1 sim.out)" 115200

It asks for an XMODEM-CRC transfer with "C" once a second, receives 128-byte
blocks, checks their numbers and CRC, programs the loader record of each block
into a model of the part (64 KiB of program memory of which 0x200-0xFFFF is
writable, 256 bytes of data EEPROM) and answers ACK, or NAK to a damaged block.
A record of an unknown kind, with a misaligned or protected address or with
non-zero padding is refused with NAK: the uploader retries and, after ten
errors, gives up, as it would with a real part. The program ends after the
EOT, then prints a map of the part: one mark per 64 bytes of program memory
(B the protected bootloader area, # written, . erased) and a line for the
EEPROM. Events (damaged blocks, refused records, faults) go to standard error.

Line:
  -l, --link NAME          also make a symbolic link NAME to the pseudo-terminal,
                           removed again at the end (an old link is replaced)
  -d, --device PATH        use this serial device instead of a pseudo-terminal
  -b, --baud RATE          baud rate for --device (default 19200)
  -t, --idle-limit SECONDS give up when nothing arrives for this long (default 60)

Results:
  -o, --output FILE        write what was programmed as Intel HEX: written
                           program blocks at their addresses, EEPROM bytes at
                           0xF00000 and up
  -e, --expect FILE        compare program memory 0x200-0xFFFF and the EEPROM
                           with this Intel HEX file (a byte it does not give
                           counts as 0xFF) and print the verdict

Faults (BLOCK counts the blocks of the transfer from 1; each arrival of a block
takes its next fault, so giving a fault twice hits two arrivals):
  --nak BLOCK              refuse the block with NAK
  --reply BLOCK:BYTE       program the block, but answer BYTE in place of ACK
  --silent BLOCK           program the block, but send no answer
  --corrupt BLOCK          damage the block on its way in (its CRC fails: NAK)
  --hang-up-after N        close the line when a block arrives after N accepted
  --refuse-eot N           answer the first N EOTs with NAK

  -v, --verbose            report every block on standard error
  -h, --help               show this text
      --version            show the version

Exit status: 0 when the transfer ended with the EOT (and, with --expect, the
part matches), 2 when it ended but the part does not match, 1 when it did not
end (an error, a hang-up, the idle limit, or a signal).
)help";

struct options
{
    std::string link;
    std::string device;
    int baud = 19200;
    int idle_limit_s = 60;
    std::string output;
    std::string expect;
    bool verbose = false;
    bool help = false;
    bool version = false;
};

enum long_only_option
{
    option_nak = 256,
    option_reply,
    option_silent,
    option_corrupt,
    option_hang_up_after,
    option_refuse_eot,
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

std::uint32_t parse_block(const char* text, const char* option)
{
    return static_cast<std::uint32_t>(parse_number(text, option, 1, UINT32_MAX));
}

void parse_reply(const char* text, fault_plan& faults)
{
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr)
        throw_error("Error: Bad command line: --reply wants BLOCK:BYTE, not \"%s\"", text);
    const std::string block(text, colon);
    faults.add(parse_block(block.c_str(), "--reply"),
               block_fault{fault_kind::reply, static_cast<std::uint8_t>(parse_number(colon + 1, "--reply", 0, 255))});
}

void parse_command_line(int argc, char* argv[], options& chosen, fault_plan& faults)
{
    static const option long_options[] = {
        {"link", required_argument, nullptr, 'l'},
        {"device", required_argument, nullptr, 'd'},
        {"baud", required_argument, nullptr, 'b'},
        {"idle-limit", required_argument, nullptr, 't'},
        {"output", required_argument, nullptr, 'o'},
        {"expect", required_argument, nullptr, 'e'},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, option_version},
        {"nak", required_argument, nullptr, option_nak},
        {"reply", required_argument, nullptr, option_reply},
        {"silent", required_argument, nullptr, option_silent},
        {"corrupt", required_argument, nullptr, option_corrupt},
        {"hang-up-after", required_argument, nullptr, option_hang_up_after},
        {"refuse-eot", required_argument, nullptr, option_refuse_eot},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (;;) {
        const int previous = optind;
        const int chosen_option = getopt_long(argc, argv, ":l:d:b:t:o:e:vh", long_options, nullptr);
        if (chosen_option == -1)
            break;
        switch (chosen_option) {
        case 'l': chosen.link = optarg; break;
        case 'd': chosen.device = optarg; break;
        case 'b': chosen.baud = static_cast<int>(parse_number(optarg, "--baud", 50, 4000000)); break;
        case 't': chosen.idle_limit_s = static_cast<int>(parse_number(optarg, "--idle-limit", 1, 86400)); break;
        case 'o': chosen.output = optarg; break;
        case 'e': chosen.expect = optarg; break;
        case 'v': chosen.verbose = true; break;
        case 'h': chosen.help = true; break;
        case option_version: chosen.version = true; break;
        case option_nak: faults.add(parse_block(optarg, "--nak"), block_fault{fault_kind::nak, 0}); break;
        case option_reply: parse_reply(optarg, faults); break;
        case option_silent: faults.add(parse_block(optarg, "--silent"), block_fault{fault_kind::silent, 0}); break;
        case option_corrupt: faults.add(parse_block(optarg, "--corrupt"), block_fault{fault_kind::corrupt, 0}); break;
        case option_hang_up_after:
            faults.hang_up_after(static_cast<std::uint32_t>(parse_number(optarg, "--hang-up-after", 0, UINT32_MAX)));
            break;
        case option_refuse_eot:
            faults.refuse_eot(static_cast<std::uint32_t>(parse_number(optarg, "--refuse-eot", 0, UINT32_MAX)));
            break;
        case ':':
            throw_error("Error: Bad command line: %s needs a value", argv[optind - 1]);
        default:
            throw_error("Error: Bad command line: unknown option %s", argv[previous < argc ? previous : argc - 1]);
        }
    }
    if (optind < argc)
        throw_error("Error: Bad command line: unexpected argument %s", argv[optind]);
    if (!chosen.link.empty() && !chosen.device.empty())
        throw_error("Error: Bad command line: --link is for the pseudo-terminal, not for --device");
}

void write_summary(std::ostream& out, const transfer_summary& summary, int idle_limit_s)
{
    const std::uint32_t blocks = summary.blocks_accepted;
    switch (summary.end) {
    case transfer_end::completed: out << "Transfer complete: " << blocks << " blocks programmed"; break;
    case transfer_end::hung_up: out << "Transfer cut: the line was hung up, as asked, after " << blocks << " blocks"; break;
    case transfer_end::sender_gone:
        out << "Transfer incomplete: the sender closed the line after " << blocks << " blocks";
        break;
    case transfer_end::idle_limit:
        out << "Transfer incomplete: nothing arrived for " << idle_limit_s << " s, after " << blocks << " blocks";
        break;
    case transfer_end::interrupted: out << "Transfer interrupted after " << blocks << " blocks"; break;
    }
    out << " (" << summary.naks << " NAK sent, " << summary.repeats << " repeated blocks, " << summary.faults
        << " faults injected).\n";
}

int run(int argc, char* argv[])
{
    options chosen;
    fault_plan faults;
    parse_command_line(argc, argv, chosen, faults);
    if (chosen.help) {
        std::cout << help_text;
        return 0;
    }
    if (chosen.version) {
        std::cout << "pic18sim " << PIC18SIM_VERSION << '\n';
        return 0;
    }

    // The expected file and the output are checked before the transfer, not after a long wait.
    hex_content expected;
    if (!chosen.expect.empty()) {
        std::ifstream in(chosen.expect);
        if (!in)
            throw_error("Error: Cannot open %s", chosen.expect.c_str());
        expected = read_hex_file(in, chosen.expect);
    }
    std::ofstream output;
    if (!chosen.output.empty()) {
        output.open(chosen.output, std::ios::trunc);
        if (!output)
            throw_error("Error: Cannot open output file %s", chosen.output.c_str());
    }

    install_stop_handlers();
    posix_serial_line line;
    symlink_guard link;
    std::string path = chosen.device;
    if (chosen.device.empty())
        path = line.open_pseudo_terminal();
    else
        line.open_device(chosen.device, chosen.baud);
    if (!chosen.link.empty())
        link.make(chosen.link, path);
    std::cout << path << std::endl;

    pic18_part part;
    xmodem_receiver receiver(line, part, faults, std::cerr, chosen.verbose, chosen.idle_limit_s * 1000);
    const transfer_summary summary = receiver.run();
    line.hang_up();

    write_summary(std::cout, summary, chosen.idle_limit_s);
    write_part_map(std::cout, part);
    if (output.is_open()) {
        write_hex_file(output, part);
        output.close();
        if (output.fail())
            throw_error("Error: Cannot write output file %s", chosen.output.c_str());
        std::cout << "Programmed content written to " << chosen.output << ".\n";
    }
    bool matches = true;
    if (!chosen.expect.empty()) {
        const part_comparison comparison = compare_part(part, expected);
        write_verdict(std::cout, comparison, chosen.expect);
        matches = comparison.matches();
    }
    std::cout << std::flush;
    if (summary.end != transfer_end::completed)
        return 1;
    return matches ? 0 : 2;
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
