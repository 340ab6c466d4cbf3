// Every special function register after each kind of reset, on one part of each family, against
// the data sheets' tables of initialization conditions: the column of the power-on and brown-out
// resets, and the one of MCLR, the watchdog, the RESET instruction and the stack resets, where
// 'u' is the value the register held before the reset. The part runs register_probe.asm from its
// reset vector: it reads every register before it touches any, and, asked to, writes values that
// no reset leaves (timers stopped, interrupts enabled but not globally, IPEN set, bank 14
// selected, the serial port as it set it up) and reads them back before the next reset.
//
// 'x' (unknown at power-on) and 'q' (depends on the cause or the configuration) are not checked
// here: RCON's and STKPTR's 'q' bits are test_reset_causes.cpp's. Registers the tables below do
// not name (ports, OSCCON and OSCTUNE, which the oscillator's model keeps, the comparators, the
// USB module, the further CCP and timer modules of the K22 parts) are not compared.
#include "rig_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>

namespace {

constexpr unsigned line_rate = 115200;

// A register's reset value as the data sheet writes it, "0000 000x", bit 7 first.
struct reset_state
{
    const char* power_on; // power-on and brown-out resets; nullptr: not compared
    const char* other;    // MCLR, watchdog, RESET instruction, stack full and underflow
};

// The registers every family shares, with the values all their data sheets give. A name the
// part's header lacks is skipped.
const std::map<std::string, reset_state>& shared_states()
{
    static const std::map<std::string, reset_state> states = {
        {"TOSU", {"---0 0000", "---0 0000"}},
        {"TOSH", {"0000 0000", "0000 0000"}},
        {"TOSL", {"0000 0000", "0000 0000"}},
        {"STKPTR", {"00-0 0000", "---0 0000"}},
        {"PCLATU", {"---0 0000", "---0 0000"}},
        {"PCLATH", {"0000 0000", "0000 0000"}},
        {"TBLPTRU", {"--00 0000", "--00 0000"}},
        {"TBLPTRH", {"0000 0000", "0000 0000"}},
        {"TBLPTRL", {"0000 0000", "0000 0000"}},
        {"TABLAT", {"0000 0000", "0000 0000"}},
        {"PRODH", {"xxxx xxxx", "uuuu uuuu"}},
        {"PRODL", {"xxxx xxxx", "uuuu uuuu"}},
        {"INTCON", {"0000 000x", "0000 000u"}},
        {"INTCON2", {"1111 -1-1", "1111 -1-1"}},
        {"INTCON3", {"11-0 0-00", "11-0 0-00"}},
        {"FSR0H", {"---- xxxx", "---- uuuu"}},
        {"FSR0L", {"xxxx xxxx", "uuuu uuuu"}},
        {"FSR1H", {"---- xxxx", "---- uuuu"}},
        {"FSR1L", {"xxxx xxxx", "uuuu uuuu"}},
        {"FSR2H", {"---- xxxx", "---- uuuu"}},
        {"FSR2L", {"xxxx xxxx", "uuuu uuuu"}},
        {"BSR", {"---- 0000", "---- 0000"}},
        {"TMR0H", {"0000 0000", "0000 0000"}},
        {"TMR0L", {"xxxx xxxx", "uuuu uuuu"}},
        {"T0CON", {"1111 1111", "1111 1111"}},
        // SBOREN, where there is one, is 'q': writable, and 1 after a reset, only under
        // BOREN<1:0> = 01; these parts are configured without the brown-out reset.
        {"RCON", {"00-- ----", "00-- ----"}},
        {"WDTCON", {"---- ---0", "---- ---0"}},
        {"TMR1H", {"xxxx xxxx", "uuuu uuuu"}},
        {"TMR1L", {"xxxx xxxx", "uuuu uuuu"}},
        {"T1CON", {"0000 0000", "u0uu uuuu"}},
        {"TMR2", {"0000 0000", "0000 0000"}},
        {"PR2", {"1111 1111", "1111 1111"}},
        {"T2CON", {"-000 0000", "-000 0000"}},
        {"SSPBUF", {"xxxx xxxx", "uuuu uuuu"}},
        {"SSPADD", {"0000 0000", "0000 0000"}},
        {"SSPSTAT", {"0000 0000", "0000 0000"}},
        {"SSPCON1", {"0000 0000", "0000 0000"}},
        {"SSPCON2", {"0000 0000", "0000 0000"}},
        {"ADRESH", {"xxxx xxxx", "uuuu uuuu"}},
        {"ADRESL", {"xxxx xxxx", "uuuu uuuu"}},
        {"ADCON0", {"0000 0000", "0000 0000"}},
        {"ADCON2", {"0-00 0000", "0-00 0000"}},
        {"CCPR1H", {"xxxx xxxx", "uuuu uuuu"}},
        {"CCPR1L", {"xxxx xxxx", "uuuu uuuu"}},
        {"CCP1CON", {"0000 0000", "0000 0000"}},
        {"CCPR2H", {"xxxx xxxx", "uuuu uuuu"}},
        {"CCPR2L", {"xxxx xxxx", "uuuu uuuu"}},
        {"CCP2CON", {"0000 0000", "0000 0000"}},
        {"LVDCON", {"--00 0101", "--00 0101"}},
        {"HLVDCON", {"0-00 0101", "0-00 0101"}},
        {"TMR3H", {"xxxx xxxx", "uuuu uuuu"}},
        {"TMR3L", {"xxxx xxxx", "uuuu uuuu"}},
        {"T3CON", {"0000 0000", "uuuu uuuu"}},
        {"SPBRGH", {"0000 0000", "0000 0000"}},
        {"SPBRG", {"0000 0000", "0000 0000"}},
        {"RCREG", {"0000 0000", "0000 0000"}},
        {"TXREG", {"0000 0000", "0000 0000"}},
        {"TXSTA", {"0000 0010", "0000 0010"}},
        {"RCSTA", {"0000 000x", "0000 000x"}},
        {"BAUDCON", {"01-0 0-00", "01-0 0-00"}},
        {"SPBRGH1", {"0000 0000", "0000 0000"}},
        {"SPBRG1", {"0000 0000", "0000 0000"}},
        {"TXSTA1", {"0000 0010", "0000 0010"}},
        {"RCSTA1", {"0000 000x", "0000 000x"}},
        {"SPBRG2", {"0000 0000", "0000 0000"}},
        {"TXSTA2", {"0000 0010", "0000 0010"}},
        {"RCSTA2", {"0000 000x", "0000 000x"}},
        {"EEADRH", {"---- --00", "---- --00"}},
        {"EEADR", {"0000 0000", "0000 0000"}},
        {"EEDATA", {"0000 0000", "0000 0000"}},
        {"EECON2", {"0000 0000", "0000 0000"}},
        {"EECON1", {"xx-0 x000", "uu-0 u000"}},
        {"IPR1", {"-111 -111", "-111 -111"}},
        {"PIR1", {"0000 0000", "0000 0000"}},
        {"PIE1", {"0000 0000", "0000 0000"}},
        {"IPR2", {"---1 --1-", "---1 --1-"}},
        {"PIR2", {"0000 0000", "0000 0000"}},
        {"PIE2", {"0000 0000", "0000 0000"}},
        {"IPR3", {"--11 1111", "--11 1111"}},
        {"PIR3", {"0000 0000", "0000 0000"}},
        {"PIE3", {"0000 0000", "0000 0000"}},
        {"TRISA", {"--11 -111", "--11 -111"}},
        {"TRISD", {"1111 1111", "1111 1111"}},
        {"TRISE", {"---- -111", "---- -111"}},
        {"LATA", {"xxxx xxxx", "uuuu uuuu"}},
        {"LATD", {"xxxx xxxx", "uuuu uuuu"}},
    };
    return states;
}

// Where a family's data sheet differs from the shared table, and the registers only it has.
const std::map<std::string, std::map<std::string, reset_state>>& family_states()
{
    static const std::map<std::string, std::map<std::string, reset_state>> states = {
        // RBIF is 'u', but the command bytes that ask for each reset change the RX pin, RB4.
        // INT1IF: the virtual board sets it at power-up (RB1, INT1, is TX).
        {"18F1220",
         {{"BAUDCTL", {"-1-0 0-00", "-1-0 0-00"}},
          {"ADCON1", {"-000 0000", "-000 0000"}},
          {"INTCON", {"0000 000x", "0000 000x"}},
          {"INTCON3", {"11-0 0-0x", "11-0 0-00"}}}},
        // RBIF as on the 18F1220: RX is RB5.
        {"18F14K22",
         {{"INTCON", {"0000 000x", "0000 000x"}},
          {"BAUDCON", {"0100 0-00", "0100 0-00"}},
          {"HLVDCON", {"0000 0000", "0000 0000"}},
          {"LVDCON", {"0000 0000", "0000 0000"}},
          {"ANSEL", {"1111 1111", "1111 1111"}},
          {"ANSELH", {"---- 1111", "---- 1111"}}}},
        {"18F4321", {{"ADCON1", {"--00 0---", "--00 0---"}}}},
        {"18F452",
         {{"T1CON", {"0-00 0000", "u-uu uuuu"}},
          {"ADCON1", {"00-- 0000", "00-- 0000"}},
          {"EEADR", {"xxxx xxxx", "uuuu uuuu"}},
          {"EEDATA", {"xxxx xxxx", "uuuu uuuu"}}}},
        // gpsim has no CAN module, nor its interrupt registers.
        {"18F458",
         {{"PIE3", {nullptr, nullptr}},
          {"PIR3", {nullptr, nullptr}},
          {"IPR3", {nullptr, nullptr}},
          {"T1CON", {"0-00 0000", "u-uu uuuu"}},
          {"ADCON1", {"00-- 0000", "00-- 0000"}},
          {"EEADR", {"xxxx xxxx", "uuuu uuuu"}},
          {"EEDATA", {"xxxx xxxx", "uuuu uuuu"}}}},
        {"18F4520", {{"ADCON1", {"--00 0---", "--00 0---"}}}},
        {"18F4550", {{"ADCON1", {"--00 0---", "--00 0---"}}}},
        {"18F4620", {{"ADCON1", {"--00 0---", "--00 0---"}}}},
        {"18F26K22",
         {{"T1CON", {"0000 0000", "uuuu uuuu"}},
          {"BAUDCON1", {"0100 0-00", "0100 0-00"}},
          {"BAUDCON2", {"0100 0-00", "0100 0-00"}},
          {"HLVDCON", {"0000 0000", "0000 0000"}},
          {"LVDCON", {"0000 0000", "0000 0000"}},
          {"ANSELA", {"--1- 1111", "--1- 1111"}},
          {"ANSELB", {"--11 1111", "--11 1111"}},
          {"ANSELC", {"1111 11--", "1111 11--"}}}},
        {"18F6520",
         {{"T1CON", {"0-00 0000", "u-uu uuuu"}},
          {"ADCON1", {"--00 0000", "--00 0000"}},
          {"INTCON", {"0000 0000", "0000 0000"}},
          {"IPR1", {"0111 1111", "0111 1111"}}}},
    };
    return states;
}

// The register names and addresses of a part, from gputils' header.
std::map<std::string, unsigned> register_addresses(const part_info& part)
{
    std::ifstream header(std::string(GPUTILS_HEADERS) + "/" + part.name + ".inc");
    if (!header)
        throw std::runtime_error(std::string("no gputils header for ") + part.name);
    static const std::regex equate(R"(^(\w+)\s+EQU\s+H'(0F[0-9A-F]{2})')");
    std::map<std::string, unsigned> addresses;
    std::string line;
    std::smatch m;
    while (std::getline(header, line))
        if (std::regex_search(line, m, equate))
            addresses.emplace(m[1], std::stoul(m[2], nullptr, 16));
    return addresses;
}

struct checked_register
{
    std::string name;
    unsigned address = 0;
    reset_state state;
};

std::vector<checked_register> checked_registers(const part_info& part)
{
    std::map<std::string, reset_state> states = shared_states();
    for (const auto& [name, state] : family_states().at(part.family))
        states[name] = state;
    const std::map<std::string, unsigned> addresses = register_addresses(part);
    std::vector<checked_register> result;
    for (const auto& [name, state] : states)
        if (auto at = addresses.find(name); at != addresses.end() && state.power_on != nullptr)
            result.push_back({name, at->second, state});
    return result;
}

// The mask of the bits the pattern gives as `kind`: '0', '1', 'u', or 'd' for both '0' and '1'.
unsigned bits_of(const char* pattern, char kind)
{
    unsigned mask = 0;
    int bit = 7;
    for (const char* c = pattern; *c != '\0'; ++c) {
        if (*c == ' ')
            continue;
        if (*c == kind || (kind == 'd' && (*c == '0' || *c == '1')))
            mask |= 1u << bit;
        --bit;
    }
    return mask;
}

// What the probe reports: the registers from its first to 0xFFF, by address.
struct register_file
{
    unsigned first = 0;
    std::vector<std::uint8_t> values;
    std::uint8_t at(unsigned address) const { return values.at(address - first); }
};

class reset_state_of_the_family : public rig_test, public testing::WithParamInterface<const part_info*>
{
protected:
    // The probe's next line that starts with `tag`, as registers from `first`.
    register_file next_report(host_port& port, char tag, unsigned first)
    {
        const std::size_t count = 0x1000 - first;
        register_file file{first, {}};
        std::string line;
        std::string heard;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            const byte_string got = port.receive(1, std::chrono::milliseconds(200));
            if (got.empty())
                continue;
            const char c = static_cast<char>(got[0]);
            if (heard.size() < 2000)
                heard += c;
            if (c != '\n') {
                line += c;
                continue;
            }
            const std::size_t start = line.find(tag);
            if (start != std::string::npos && line.size() >= start + 1 + 2 * count) {
                for (std::size_t i = 0; i < count; ++i)
                    file.values.push_back(
                        static_cast<std::uint8_t>(std::stoul(line.substr(start + 1 + 2 * i, 2), nullptr, 16)));
                return file;
            }
            line.clear();
        }
        throw std::runtime_error(std::string("no report '") + tag + "' from the probe; it said: " + heard + line);
    }

    // Each register against the column, 'u' against what it held before; the differences.
    static std::vector<std::string> differences(const std::vector<checked_register>& registers,
                                                const register_file& after, const register_file* before)
    {
        std::vector<std::string> found;
        for (const checked_register& r : registers) {
            const char* pattern = before ? r.state.other : r.state.power_on;
            const unsigned defined = bits_of(pattern, 'd');
            const unsigned ones = bits_of(pattern, '1');
            const unsigned kept = before ? bits_of(pattern, 'u') : 0;
            const unsigned value = after.at(r.address);
            unsigned expected = ones;
            if (before)
                expected |= before->at(r.address) & kept;
            const unsigned checked = defined | kept;
            if ((value & checked) != (expected & checked)) {
                char text[224];
                std::snprintf(text, sizeof text, "%s (0x%03X) reads 0x%02X, the data sheet's %s gives 0x%02X in mask 0x%02X%s",
                              r.name.c_str(), r.address, value, pattern, expected & checked, checked,
                              before ? (" (before: 0x" + to_hex(before->at(r.address)) + ")").c_str() : "");
                found.push_back(text);
            }
        }
        return found;
    }

    static std::string to_hex(unsigned value)
    {
        char text[8];
        std::snprintf(text, sizeof text, "%02X", value);
        return text;
    }
};

std::string part_name(const testing::TestParamInfo<const part_info*>& info)
{
    return info.param->gpasm_name();
}

TEST_P(reset_state_of_the_family, every_register_after_every_kind_of_reset_is_the_data_sheets)
{
    const part_info& part = *GetParam();
    const std::string clock = std::to_string(static_cast<long long>(part.max_clock_hz));
    const std::vector<checked_register> registers = checked_registers(part);
    ASSERT_GT(registers.size(), 50u);
    std::vector<std::string> causes;
    start({firmware("register_probe-" + std::string(part.name) + "-" + clock)}, [&](gpsim_target_options& options) {
        part_at(part, part.max_clock_hz, line_rate)(options);
        options.on_event = [&](const std::string& line) {
            if (line.rfind("reset ", 0) == 0)
                causes.push_back(line.substr(6, line.find(' ', 6) - 6));
        };
    });
    host_port port(link());
    const std::string family = part.family;
    // As register_probe.asm has it: the part's first register.
    const unsigned first_sfr = family == "18F26K22"                                               ? 0xF38
                               : family == "18F14K22"                                             ? 0xF53
                               : family == "18F6520" || family == "18F4550" || family == "18F458" ? 0xF60
                                                                                                  : 0xF80;

    const register_file powered_up = next_report(port, 'S', first_sfr);
    for (const std::string& d : differences(registers, powered_up, nullptr))
        ADD_FAILURE() << "power-up: " << d;

    struct kind
    {
        const char* name;
        char command;             // the probe's, or 0: the bridge's reset
        reset_kind by_the_bridge; // then this one
        bool power_on_column;
    };
    for (const kind& k : {kind{"external", 0, reset_kind::external, false}, kind{"instruction", 'b', {}, false},
                          kind{"watchdog", 'w', {}, false}, kind{"stack_overflow", 'o', {}, false},
                          kind{"stack_underflow", 'u', {}, false}, kind{"brown_out", 0, reset_kind::brown_out, true},
                          kind{"power_up", 0, reset_kind::power_up, true}}) {
        SCOPED_TRACE(k.name);
        port.send({'m'});
        const register_file before = next_report(port, 'M', first_sfr);
        if (k.command != 0)
            port.send({static_cast<std::uint8_t>(k.command)});
        else
            ASSERT_TRUE(target().reset(k.by_the_bridge));
        const register_file after = next_report(port, 'S', first_sfr);
        for (const std::string& d : differences(registers, after, k.power_on_column ? nullptr : &before))
            ADD_FAILURE() << k.name << ": " << d;
    }
    for (int polls = 0; polls < 20 && causes.size() < 8; ++polls)
        ASSERT_FALSE(target().wait_stopped(std::chrono::milliseconds(10))) << target().gpsim_output();
    EXPECT_EQ(causes, (std::vector<std::string>{"power_up", "external", "instruction", "watchdog", "stack_overflow",
                                                "stack_underflow", "brown_out", "power_up"}));
}

std::vector<const part_info*> one_part_of_each_family()
{
    std::vector<const part_info*> parts;
    for (const char* name : {"p18f1220", "p18f14k22", "p18f4321", "p18f452", "p18f458", "p18f4520", "p18f4550",
                             "p18f4620", "p18f26k22", "p18f6520"})
        parts.push_back(&find_part(name));
    return parts;
}

INSTANTIATE_TEST_SUITE_P(families, reset_state_of_the_family, testing::ValuesIn(one_part_of_each_family()), part_name);

} // namespace
