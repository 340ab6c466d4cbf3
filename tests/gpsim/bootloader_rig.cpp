#include "bootloader_rig.hpp"

#include "hex_file.hpp"
#include "part_table.hpp"
#include "ready_made.hpp"
#include "terminal_queue.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace bootloader_rig {
namespace {

const std::string source_dir = SOURCE_DIR;

// The bytes a HEX file gives in [first, end), 0xFF elsewhere, as srec_cat reads them.
std::vector<std::uint8_t> srec_cat_window(const temp_dir& dir, const std::string& hex, std::uint32_t first,
                                          std::uint32_t end)
{
    const std::string bin = dir.file("window.bin");
    const std::string from = std::to_string(first), to = std::to_string(end);
    const process_result r = run_process("/usr/bin/srec_cat", {"srec_cat", hex, "-intel", "-crop", from, to, "-fill",
                                                               "0xFF", from, to, "-offset", "-" + from, "-o", bin,
                                                               "-binary"});
    if (r.exit_code != 0)
        throw std::runtime_error("srec_cat fails on " + hex + ": " + r.err);
    const std::string bytes = read_file(bin);
    return {bytes.begin(), bytes.end()};
}

std::string hex_address(std::uint32_t address)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", address);
    return text;
}

// The first few differences of one memory, as text; empty when none.
std::string differences(const char* what, std::uint32_t base, const std::vector<std::uint8_t>& actual,
                        const std::vector<std::uint8_t>& expected, std::uint32_t first, std::uint32_t end)
{
    std::ostringstream text;
    int shown = 0, total = 0;
    for (std::uint32_t a = first; a < end; ++a) {
        if (actual[a] == expected[a])
            continue;
        if (shown++ < 8) {
            char line[96];
            std::snprintf(line, sizeof line, "  %s %s: 0x%02X, expected 0x%02X\n", what,
                          hex_address(base + a).c_str(), actual[a], expected[a]);
            text << line;
        }
        ++total;
    }
    if (total > 0)
        text << "  (" << total << " bytes of " << what << " " << hex_address(base + first) << "-"
             << hex_address(base + end - 1) << " differ)\n";
    return text.str();
}

// Random bytes are no program: started, they would soon make gpsim halt on an unimplemented
// register, taking the last byte on the line with it. A random image starts with "bra $" at
// its reset vector, so that once started it stays put.
void stay_put(hex_content& bytes)
{
    if (bytes.count(0x200) && bytes.count(0x201)) {
        bytes[0x200] = 0xFF;
        bytes[0x201] = 0xD7;
    }
}

} // namespace

hex_content read_hex(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return read_hex_file(in, path);
}

void write_hex(const std::string& path, const hex_content& bytes)
{
    std::ofstream out(path);
    write_hex_content(out, bytes);
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string write_random_program(const temp_dir& dir, const std::string& name, std::uint32_t first,
                                 std::uint32_t end, bool with_eeprom, unsigned seed)
{
    std::mt19937 random(seed);
    hex_content bytes;
    for (std::uint32_t a = first; a < end; ++a)
        bytes[a] = static_cast<std::uint8_t>(random());
    stay_put(bytes);
    if (with_eeprom)
        for (std::uint32_t a = 0; a < 0x100; ++a)
            bytes[hex_eeprom_base + a] = static_cast<std::uint8_t>(random());
    const std::string path = dir.file(name);
    write_hex(path, bytes);
    return path;
}

std::string bootloader_hex(const std::string& processor)
{
    return source_dir + "/firmware/ready-made/bootloader-" + processor + ".hex";
}

std::string bootloader_build::name() const
{
    std::string text = file.substr(file.rfind('/') + 1);
    text = text.substr(std::string("bootloader-").size());
    text.erase(text.size() - 4);
    for (char& c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return text;
}

void PrintTo(const bootloader_build& build, std::ostream* out)
{
    *out << build.file.substr(build.file.rfind('/') + 1);
}

namespace {

std::vector<bootloader_build> read_index()
{
    std::vector<bootloader_build> set;
    for (const ready_made_file& file : read_ready_made_index(source_dir + "/firmware/ready-made")) {
        bootloader_build build;
        build.file = source_dir + "/firmware/ready-made/" + file.name;
        build.processor = "p" + file.part;
        build.part_name = display_name(file.part).substr(std::string("PIC").size());
        build.oscillator = file.oscillator;
        build.crystal_hz = file.crystal_mhz * 1e6;
        build.clock_hz = file.clock_mhz * 1e6;
        build.baud = file.baud;
        set.push_back(build);
    }
    return set;
}

} // namespace

const std::vector<bootloader_build>& ready_made_set()
{
    static const std::vector<bootloader_build> set = read_index();
    return set;
}

bootloader_build ready_made(const std::string& file_name)
{
    std::string name = file_name;
    // The first release's names are its 40 MHz, 115200 Bd files.
    if (name == "bootloader-p18f4620.hex" || name == "bootloader-p18f2620.hex")
        name = "bootloader-" + name.substr(12, 7) + "-xtal10-pll-40mhz-115200.hex";
    for (const bootloader_build& build : ready_made_set())
        if (build.file.size() >= name.size() && build.file.compare(build.file.size() - name.size(), name.size(), name) == 0)
            return build;
    throw std::runtime_error("no " + file_name + " in the ready-made set");
}

bootloader_build built_bootloader(const temp_dir& dir, const std::string& part, const std::string& oscillator,
                                  double crystal_mhz, double clock_mhz, int baud, int uart,
                                  const std::vector<std::string>& more)
{
    const auto text = [](double mhz) {
        std::ostringstream out;
        out << mhz;
        return out.str();
    };
    bootloader_build build;
    build.file = dir.file("bootloader-" + part + "-" + oscillator + "-uart" + std::to_string(uart) +
                          std::to_string(more.size()) + ".hex");
    std::vector<std::string> argv = {"python3", SOURCE_DIR "/firmware/build-bootloader", "--part", part, "--osc",
                                     oscillator, "--baud", std::to_string(baud), "--uart", std::to_string(uart),
                                     "-o", build.file};
    if (crystal_mhz > 0)
        argv.insert(argv.end(), {"--crystal", text(crystal_mhz)});
    else
        argv.insert(argv.end(), {"--clock", text(clock_mhz)});
    argv.insert(argv.end(), more.begin(), more.end());
    const process_result built = run_process(PYTHON, argv);
    if (built.exit_code != 0)
        throw std::runtime_error("build-bootloader fails: " + built.err);
    build.processor = "p" + part;
    build.part_name = part;
    for (char& c : build.part_name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    build.oscillator = oscillator;
    build.crystal_hz = crystal_mhz * 1e6;
    build.clock_hz = clock_mhz * 1e6;
    build.baud = baud;
    build.uart = uart;
    return build;
}

std::vector<bootloader_build> family_representatives()
{
    std::vector<bootloader_build> builds;
    // Each family's oscillators, clocks and rates, spread over them: the internal oscillator at
    // 8 MHz, crystals at 20 MHz and through the PLL, the high-speed files.
    for (const char* name : {"bootloader-18f1320-intosc-8mhz-57600.hex", "bootloader-18f14k22-xtal16-pll-64mhz-115200.hex",
                             "bootloader-18f2321-intosc-pll-32mhz-115200.hex", "bootloader-18f452-xtal20-20mhz-115200.hex",
                             "bootloader-18f458-xtal10-pll-40mhz-115200.hex", "bootloader-18f4520-intosc-pll-32mhz-1000000.hex",
                             "bootloader-18f4550-xtal20-pll-48mhz-115200.hex", "bootloader-18f2525-xtal20-20mhz-1000000.hex",
                             "bootloader-18f4620-xtal10-pll-40mhz-115200.hex", "bootloader-18f26k22-intosc-pll-64mhz-115200.hex",
                             "bootloader-18f6520-xtal10-pll-40mhz-500000.hex",
                             // One sibling of each family that has them, on its family's model
                             // held to its own memory: the 18F13K22 writes 8 bytes at a time where
                             // its model writes 16.
                             "bootloader-18f13k22-intosc-pll-32mhz-115200.hex", "bootloader-18f4523-xtal20-20mhz-115200.hex",
                             "bootloader-18f4553-xtal20-pll-48mhz-usb-115200.hex", "bootloader-18f4525-xtal10-pll-40mhz-1000000.hex",
                             "bootloader-18f45k22-xtal16-pll-64mhz-115200.hex",
                             "bootloader-18f8520-xtal20-20mhz-115200.hex"})
        builds.push_back(ready_made(name));
    return builds;
}

std::string build_greeting(const temp_dir& dir, const bootloader_build& build)
{
    return ::build_greeting(dir, build.processor.substr(1), build.oscillator, std::lround(build.clock_hz),
                            std::lround(build.crystal_hz), static_cast<int>(build.baud), build.uart);
}

std::string greeting_text(const bootloader_build& build)
{
    return "Hello from the PIC" + build.part_name + ": the upload worked.\r\n";
}

memory old_part(const temp_dir& dir, const std::string& processor, unsigned seed)
{
    return old_part(dir, ready_made("bootloader-" + processor + ".hex"), seed);
}

memory old_part(const temp_dir& dir, const bootloader_build& build, unsigned seed)
{
    const part_info& part = find_part(build.processor);
    memory m;
    m.program = srec_cat_window(dir, build.file, 0, 0x200);
    m.program.resize(part.flash_bytes);
    m.eeprom.resize(part.eeprom_bytes);
    std::mt19937 random(seed);
    for (std::uint32_t a = 0x200; a < part.flash_bytes; ++a)
        m.program[a] = static_cast<std::uint8_t>(random());
    m.program[0x200] = 0xFF;
    m.program[0x201] = 0xD7;
    for (auto& byte : m.eeprom)
        byte = static_cast<std::uint8_t>(random());
    return m;
}

memory expected_after_upload(const temp_dir& dir, const memory& before, const std::string& hex)
{
    memory after = before;
    const hex_content given = read_hex(hex);
    const auto flash_end = static_cast<std::uint32_t>(before.program.size());
    const auto eeprom_end = hex_eeprom_base + static_cast<std::uint32_t>(before.eeprom.size());
    const std::vector<std::uint8_t> program = srec_cat_window(dir, hex, 0, flash_end);
    const std::vector<std::uint8_t> eeprom = srec_cat_window(dir, hex, hex_eeprom_base, eeprom_end);
    for (const auto& [address, value] : given) {
        (void)value;
        if (address < flash_end) {
            const std::uint32_t row = address & ~0x3Fu;
            std::copy(program.begin() + row, program.begin() + row + 64, after.program.begin() + row);
        }
        else if (address >= hex_eeprom_base && address < eeprom_end) {
            after.eeprom[address - hex_eeprom_base] = eeprom[address - hex_eeprom_base];
        }
    }
    return after;
}

std::int64_t program_rows(const std::string& hex)
{
    std::set<std::uint32_t> rows;
    for (const auto& [address, value] : read_hex(hex)) {
        (void)value;
        if (address < 0x10000)
            rows.insert(address & ~0x3Fu);
    }
    return static_cast<std::int64_t>(rows.size());
}

void expect_memory(const memory& actual, const memory& expected)
{
    ASSERT_EQ(actual.program.size(), expected.program.size());
    ASSERT_EQ(actual.eeprom.size(), expected.eeprom.size());
    const auto flash_end = static_cast<std::uint32_t>(expected.program.size());
    const auto eeprom_end = static_cast<std::uint32_t>(expected.eeprom.size());
    EXPECT_EQ(differences("boot block", 0, actual.program, expected.program, 0, 0x200), "");
    EXPECT_EQ(differences("program memory", 0, actual.program, expected.program, 0x200, flash_end), "");
    EXPECT_EQ(differences("EEPROM", 0xF00000, actual.eeprom, expected.eeprom, 0, eeprom_end), "");
}

int erased_again(const part_info& part)
{
    return part.write_block_bytes < 32 ? 1 : 0;
}

gpsim_target_options board_options()
{
    gpsim_target_options options;
    options.reset_on_open = true;
    return options;
}

simulated_part::simulated_part(const temp_dir& dir, const std::string& processor, const memory& content,
                               gpsim_target_options options)
    : simulated_part(dir, ready_made("bootloader-" + processor + ".hex"), content, std::move(options))
{
}

simulated_part::simulated_part(const temp_dir& dir, const bootloader_build& build, const memory& content,
                               gpsim_target_options options)
    : m_dump_dir(dir.file("dump"))
{
    const std::string& processor = build.processor;
    std::filesystem::create_directories(m_dump_dir);
    hex_content old;
    for (std::uint32_t a = 0x200; a < content.program.size(); ++a)
        old[a] = content.program[a];
    for (std::uint32_t a = 0; a < content.eeprom.size(); ++a)
        old[hex_eeprom_base + a] = content.eeprom[a];
    const std::string old_hex = dir.file("old-" + processor + ".hex");
    write_hex(old_hex, old);

    options.processor = processor;
    // GPSIM_PACED=1 runs every part in real time, where the firmware's own time-outs are exact.
    if (std::getenv("GPSIM_PACED"))
        options.paced = true;
    options.link = dir.file("ttyPIC");
    options.hex_files = {build.file, old_hex};
    options.clock_hz = build.clock_hz;
    options.baud = build.baud;
    options.uart = build.uart;
    options.dump_dir = m_dump_dir;
    options.bridge_module = GPSIM_BRIDGE_MODULE;
    m_target = std::make_unique<gpsim_target>(options);
}

memory simulated_part::read_dump() const
{
    memory m;
    m.program = read_dump_file(m_dump_dir, "program.bin");
    m.eeprom = read_dump_file(m_dump_dir, "eeprom.bin");
    return m;
}

memory simulated_part::stop_and_dump()
{
    m_report = m_target->stop();
    return read_dump();
}

memory simulated_part::dump_now()
{
    m_target->dump();
    return read_dump();
}

void simulated_part::power_cycle()
{
    m_report = m_target->power_cycle();
}

std::string simulated_part::report_line() const
{
    std::ostringstream text;
    text << "bridge (" << m_report.reason << "):";
    for (const auto& [name, value] : m_report.counts)
        text << " " << name << "=" << value;
    return text.str();
}

std::string simulated_part::output() const
{
    return "\ngpsim:\n" + m_target->gpsim_output();
}

process_result run_tarlow(const std::string& image, const std::string& device, int baud, std::chrono::seconds limit)
{
    return run_process(TARLOW_PATH, {"tarlow", image, device, std::to_string(baud)}, limit);
}

process_result run_sx(const temp_dir& dir, const std::string& image, const std::string& device)
{
    // The classic way: the serial line as sx's standard input and output.
    const std::string script = "cd \"$1\" && exec sx -q \"$2\" < \"$3\" > \"$3\"";
    return run_process("/bin/sh", {"sh", "-c", script, "sh", dir.path(), image, device}, std::chrono::seconds(180));
}

line_monitor::line_monitor(const std::string& part_device)
{
    m_part = ::open(part_device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_part < 0)
        throw std::runtime_error("cannot open " + part_device);
    termios line;
    tcgetattr(m_part, &line);
    cfmakeraw(&line);
    tcsetattr(m_part, TCSANOW, &line);

    int slave = -1;
    char name[256];
    if (openpty(&m_host, &slave, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    fcntl(m_host, F_SETFD, FD_CLOEXEC);
    tcgetattr(slave, &line);
    cfmakeraw(&line);
    tcsetattr(slave, TCSANOW, &line);
    ::close(slave);
    m_host_name = name;
    if (pipe2(m_stop, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    m_thread = std::thread([this] { relay(); });
}

void line_monitor::set_rate(speed_t rate)
{
    termios line;
    if (tcgetattr(m_part, &line) != 0 || cfsetspeed(&line, rate) != 0 || tcsetattr(m_part, TCSANOW, &line) != 0)
        throw std::runtime_error("cannot set the rate of the part's side");
}

line_monitor::~line_monitor()
{
    (void)!::write(m_stop[1], "x", 1);
    m_thread.join();
    for (int fd : {m_part, m_host, m_stop[0], m_stop[1]})
        if (fd >= 0)
            ::close(fd);
}

void line_monitor::cut_after_acks(int n, std::function<void()> on_cut)
{
    m_acks_until_cut = n;
    m_on_cut = std::move(on_cut);
}

void line_monitor::hang_up_host()
{
    if (m_host >= 0)
        ::close(m_host);
    m_host = -1;
}

void line_monitor::relay()
{
    char buffer[512];
    for (;;) {
        pollfd fds[3] = {{m_stop[0], POLLIN, 0}, {m_part, POLLIN, 0}, {m_host, POLLIN, 0}};
        // While no program has the host side open its master reports a hang-up at once: then
        // only look at it every few milliseconds.
        bool host_open = m_host >= 0 && !m_cut;
        if (host_open) {
            pollfd probe = {m_host, POLLIN, 0};
            host_open = !(poll(&probe, 1, 0) > 0 && (probe.revents & POLLHUP) && !(probe.revents & POLLIN));
        }
        // The part's bytes that a program never read before it closed the host side are gone,
        // as on a wire: the next program must not take a 'C' in what the part said to the last
        // one for its handshake. The discard opens the host side: wait_for_host must not take
        // that open for a program's.
        if (m_host_was_open && !host_open && m_host >= 0) {
            std::lock_guard<std::mutex> lock(m_host_probe);
            discard_terminal_input(m_host_name);
        }
        m_host_was_open = host_open;
        if (poll(fds, host_open ? 3 : 2, host_open ? -1 : 5) < 0)
            continue;
        if (fds[0].revents)
            return;
        if (fds[1].revents & POLLIN) {
            const ssize_t n = ::read(m_part, buffer, sizeof buffer);
            // Whether a program has the host side open now, not when the wait began.
            bool host_listens = m_host >= 0 && !m_cut;
            if (host_listens) {
                pollfd probe = {m_host, POLLIN, 0};
                host_listens = !(poll(&probe, 1, 0) > 0 && (probe.revents & POLLHUP) && !(probe.revents & POLLIN));
            }
            for (ssize_t i = 0; i < n; ++i) {
                char byte = buffer[i];
                if (!m_cut && byte == 0x06) {
                    if (++m_acks_seen == m_ack_to_garble)
                        byte = static_cast<char>(0x86);
                    if (m_acks_until_cut > 0 && --m_acks_until_cut == 0) {
                        m_cut = true;
                        if (m_on_cut)
                            m_on_cut();
                    }
                }
                // What the part sends while no program has the host side open is lost, as on a
                // wire: the next program must not read it.
                if (!m_cut && host_listens)
                    (void)!::write(m_host, &byte, 1);
            }
            if (n > 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_from_part.append(buffer, static_cast<std::size_t>(n));
            }
        }
        if (host_open && (fds[2].revents & POLLIN)) {
            const ssize_t n = ::read(m_host, buffer, sizeof buffer);
            for (const auto& [index, value] : m_replacements)
                if (n > 0 && index >= m_to_part_count && index < m_to_part_count + n)
                    buffer[index - m_to_part_count] = value;
            if (n > 0)
                m_to_part_count += n;
            if (n > 0 && !m_cut)
                (void)!::write(m_part, buffer, static_cast<std::size_t>(n));
        }
    }
}

void line_monitor::send_to_part(const std::string& bytes)
{
    (void)!::write(m_part, bytes.data(), bytes.size());
}

bool line_monitor::wait_for_host(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The master reports a hang-up while nobody has the other side open.
        {
            std::lock_guard<std::mutex> lock(m_host_probe);
            pollfd probe = {m_host, 0, 0};
            if (poll(&probe, 1, 0) >= 0 && !(probe.revents & POLLHUP))
                return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string line_monitor::from_part()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_from_part;
}

std::string line_monitor::wait_for_text_from_part(const std::string& text, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_from_part.find(text) != std::string::npos || std::chrono::steady_clock::now() >= deadline)
                return m_from_part;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string printable(const std::string& bytes)
{
    std::string text;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F) {
            text += static_cast<char>(c);
        }
        else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            text += escaped;
        }
    }
    return text;
}

std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

void expect_refused_until_tarlow_gave_up(const process_result& upload)
{
    const std::string nak = "Warning: Negative reply (NAK) from receiver.";
    const std::string handshake = "Warning: Unexpected reply from receiver: 0x43";
    EXPECT_EQ(upload.exit_code, 1);
    EXPECT_NE(upload.err.find("Error: Too many errors aborting."), std::string::npos) << upload.err;
    EXPECT_GE(count_of(upload.out, nak), 1u) << upload.out;
    EXPECT_EQ(count_of(upload.out, nak) + count_of(upload.out, handshake), 10u) << upload.out;
    EXPECT_EQ(count_of(upload.out, "Warning: "), 10u) << upload.out;
}

} // namespace bootloader_rig
