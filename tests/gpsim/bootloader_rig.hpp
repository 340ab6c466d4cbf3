#pragma once

#include "examples.hpp"
#include "gpsim_target.hpp"
#include "part_table.hpp"
#include "run_process.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <termios.h>

// What the end-to-end tests of the bootloader share: the part's memory, HEX files to upload, the
// simulated part, the senders, and a monitor on the line.
namespace bootloader_rig {

// The part's whole program memory and data EEPROM (part_table.hpp gives their sizes).
struct memory
{
    std::vector<std::uint8_t> program;
    std::vector<std::uint8_t> eeprom;
};

// One bootloader HEX file: a part, an oscillator, a clock and the line rate it is built for (a row
// of the ready-made set's INDEX.md).
struct bootloader_build
{
    std::string file;        // its path
    std::string processor;   // gpsim's name of the part, "p18f4620"
    std::string part_name;   // "18F4620", as the greeting example says it
    std::string oscillator;  // xtal, xtal-pll, intosc or intosc-pll
    double crystal_hz = 0;   // 0 without a crystal
    double clock_hz = 0;     // Fosc after any PLL
    int baud = 0;            // the rate it is built for, the one the host uses
    int uart = 1;            // the serial port it is built for (build-bootloader's --uart)

    // The file's name without "bootloader-" and ".hex", as test names can take it.
    std::string name() const;
};

void PrintTo(const bootloader_build& build, std::ostream* out);

// Every file of the ready-made set, as its INDEX.md lists them.
const std::vector<bootloader_build>& ready_made_set();
// The file of the set with this name ("bootloader-18f452-xtal20-20mhz-115200.hex"); the two
// first-release names (bootloader-p18f4620.hex) too.
bootloader_build ready_made(const std::string& file_name);
// One part of each data-sheet family, and the 18F4620, each with one of its files: what the
// whole suite runs on.
std::vector<bootloader_build> family_representatives();
// build-bootloader's file for a combination outside the set, built into the directory: the part
// ("18f26k22"), oscillator, crystal (0: none) and clock in MHz, rate and serial port, and any
// further options ("--led", "RB0").
bootloader_build built_bootloader(const temp_dir& dir, const std::string& part, const std::string& oscillator,
                                  double crystal_mhz, double clock_mhz, int baud, int uart,
                                  const std::vector<std::string>& more = {});
// The greeting example assembled for the build's part, oscillator, clock and rate: its HEX file,
// and what it says on the line when it starts.
std::string build_greeting(const temp_dir& dir, const bootloader_build& build);
std::string greeting_text(const bootloader_build& build);

// A HEX file of random bytes for every program address in [first, end) and, if asked, all 256
// EEPROM bytes; in 16-byte records with extended address records, as assemblers write them.
std::string write_random_program(const temp_dir& dir, const std::string& name, std::uint32_t first,
                                 std::uint32_t end, bool with_eeprom, unsigned seed);
// The data bytes of a HEX file by address (program memory from 0, EEPROM from 0xF00000).
std::map<std::uint32_t, std::uint8_t> read_hex(const std::string& path);
void write_hex(const std::string& path, const std::map<std::uint32_t, std::uint8_t>& bytes);
std::string bootloader_hex(const std::string& processor);

// A part that has held a program for a while: the bootloader in its boot block, random old
// program bytes in every row above it (with "bra $" at 0x200, so that it stays put when it
// starts) and random old content in all of its data EEPROM.
memory old_part(const temp_dir& dir, const bootloader_build& build, unsigned seed);
memory old_part(const temp_dir& dir, const std::string& processor, unsigned seed);
// What the part must hold after a good upload of the HEX file: every 64-byte row the file
// touches as srec_cat reads it (0xFF where the file gives nothing), every EEPROM byte it gives,
// the rest as before (before gives the part's sizes).
memory expected_after_upload(const temp_dir& dir, const memory& before, const std::string& hex);
std::int64_t program_rows(const std::string& hex);
// The erases an upload makes beyond one a row it writes: the application's first row, erased as
// the upload begins, is erased again before it goes back at the EOT where the write block is
// under 32 bytes (the bootloader skips the erase of an erased row only where it saves most).
int erased_again(const part_info& part);
// Compares and names the first differences (boot block, program rows, EEPROM) on failure.
void expect_memory(const memory& actual, const memory& expected);

// The board as the suite runs it: the part powered up as gpsim starts, and reset (MCLR) each time
// a host opens the line, as a USB serial adapter's DTR does through the auto-reset circuit. So the
// bootloader of a part that holds a program waits its whole window for each upload.
gpsim_target_options board_options();

// gpsim running the part from the given memory (and the bootloader's configuration), its EUSART
// on a pseudo-terminal linked as ttyPIC in dir; paced to real time when the environment sets
// GPSIM_PACED.
class simulated_part
{
public:
    simulated_part(const temp_dir& dir, const bootloader_build& build, const memory& content,
                   gpsim_target_options options = board_options());
    // The first release's bootloader for the 18F4620 or 18F2620 at 40 MHz.
    simulated_part(const temp_dir& dir, const std::string& processor, const memory& content,
                   gpsim_target_options options = board_options());
    const std::string& link() const { return m_target->link(); }
    gpsim_target& target() { return *m_target; }
    memory stop_and_dump();
    memory dump_now();
    // Power off and on, from what the part holds now.
    void power_cycle();
    const gpsim_report& report() const { return m_report; }
    std::string report_line() const;
    std::string output() const;

private:
    memory read_dump() const;

    std::string m_dump_dir;
    std::unique_ptr<gpsim_target> m_target;
    gpsim_report m_report;
};

process_result run_tarlow(const std::string& image, const std::string& device, int baud = 115200,
                          std::chrono::seconds limit = std::chrono::seconds(180));
// lrzsz's sx sending the image through the device, its standard input and output on the line.
process_result run_sx(const temp_dir& dir, const std::string& image, const std::string& device);

// Sits on the wire between a host program and the part: opens the part's side and offers the
// host a pseudo-terminal of its own, copies both ways, and keeps everything the part sent. The
// part's side stays open when the host program closes its own, as a serial monitor would; what
// the part sends while no program has the host side open reaches no program.
class line_monitor
{
public:
    explicit line_monitor(const std::string& part_device);
    ~line_monitor();
    line_monitor(const line_monitor&) = delete;
    line_monitor& operator=(const line_monitor&) = delete;

    const std::string& host_side() const { return m_host_name; }
    // Cuts the wire when the part sends its n-th ACK: that ACK and everything after it, both
    // ways, go nowhere, and then on_cut runs on the monitor's thread. Call before the host starts.
    void cut_after_acks(int n, std::function<void()> on_cut);
    // The part's n-th ACK reaches the host as another byte, as a bit error on the line would make
    // it. Call before the host starts.
    void garble_ack(int n) { m_ack_to_garble = n; }
    // The host's byte number `index` (from 0) reaches the part as `value`. Call before the host
    // starts, once for each byte to replace.
    void replace_byte_to_part(long index, char value) { m_replacements[index] = value; }
    // The host's side hangs up, as an unplugged adapter does (for on_cut).
    void hang_up_host();
    // Bytes to the part, as a terminal on the line would type them.
    void send_to_part(const std::string& bytes);
    // The rate set on the part's side, as a host program sets it on its port (the virtual board
    // can time its end of the wire by it).
    void set_rate(speed_t rate);
    // True once a program has the host side open, false if none has after the limit.
    bool wait_for_host(std::chrono::milliseconds limit);
    bool was_cut() const { return m_cut; }
    // Everything the part sent so far, once it holds the text or the limit has passed.
    std::string wait_for_text_from_part(const std::string& text, std::chrono::seconds limit);
    // Everything the part sent so far.
    std::string from_part();

private:
    void relay();

    int m_part = -1;
    int m_host = -1;
    int m_acks_until_cut = -1;
    int m_acks_seen = 0;
    int m_ack_to_garble = -1;
    long m_to_part_count = 0;
    std::map<long, char> m_replacements;
    std::function<void()> m_on_cut;
    std::atomic<bool> m_cut{false};
    bool m_host_was_open = false; // the relay's own: a program had the host side open
    std::mutex m_host_probe;      // the relay's own open of the host side is no program's
    int m_stop[2] = {-1, -1};
    std::string m_host_name;
    std::mutex m_mutex;
    std::string m_from_part;
    std::thread m_thread;
};

std::string printable(const std::string& bytes);
std::size_t count_of(const std::string& text, const std::string& part);
// tarlow's output of an upload the bootloader refused until tarlow gave up: whether it warned
// ten times, of NAKs, and of nothing but NAKs and the bootloader's 'C' (sent while it waits for
// the block again, and crossing a reply that a busy host sent late); gtest failures otherwise.
void expect_refused_until_tarlow_gave_up(const process_result& upload);

} // namespace bootloader_rig
