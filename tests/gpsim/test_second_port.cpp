// The line on the 18F26K22's second serial port (EUSART2: TX2 on RB6, RX2 on RB7), which gpsim
// 0.31 builds as a plain USART and the bridge makes an EUSART (serial_port_select.hpp).
#include "rig_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

const byte_string digits = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};

// GPSIM_SECOND_PORT_AS_IS for one test: leaves that part of gpsim's port unmended.
class as_is
{
public:
    explicit as_is(const char* what) { setenv("GPSIM_SECOND_PORT_AS_IS", what, 1); }
    ~as_is() { unsetenv("GPSIM_SECOND_PORT_AS_IS"); }
    as_is(const as_is&) = delete;
    as_is& operator=(const as_is&) = delete;
};


class second_port : public rig_test, public testing::WithParamInterface<unsigned>
{
protected:
    gpsim_target& start_greeting(unsigned baud)
    {
        const part_info& part = find_part("p18f26k22");
        return start({firmware("greeting_port2-p18f26k22-64000000-" + std::to_string(baud))},
                     [&part, baud](gpsim_target_options& options) {
                         part_at(part, 64e6, baud)(options);
                         options.uart = 2;
                     });
    }
};

// The greeting comes on TX2 and what the host sends is echoed through RX2, at 115200 Bd (SPBRG2
// = 138) and at 19200 Bd, where the divider needs SPBRGH2 (833 with BRG16).
TEST_P(second_port, the_greeting_comes_on_tx2_and_rx2_takes_the_echo)
{
    start_greeting(GetParam());
    {
        host_port port(link());
        EXPECT_EQ(port.receive(10), digits);
        port.send({'a', 'b', 0x00, 0xFF});
        EXPECT_EQ(port.receive(4), byte_string({'a', 'b', 0x00, 0xFF}));
    }
    const gpsim_report report = target().stop();
    EXPECT_EQ(report.count("framing_errors"), 0);
    EXPECT_EQ(report.count("part_framing_errors"), 0);
    EXPECT_EQ(report.count("part_bytes"), 4);
}

// Left a plain USART, its generator ignores BRG16 (and SPBRGH2): the greeting goes out at a
// sixteenth or less of the rate and arrives as something else.
TEST_P(second_port, gpsim_alone_runs_the_port_without_brg16)
{
    const as_is unmended("eusart");
    start_greeting(GetParam());
    {
        host_port port(link());
        EXPECT_NE(port.receive(10, std::chrono::milliseconds(1500)), digits);
    }
    target().stop();
}

INSTANTIATE_TEST_SUITE_P(rates, second_port, testing::Values(115200u, 19200u),
                         [](const testing::TestParamInfo<unsigned>& info) { return "baud_" + std::to_string(info.param); });

class second_port_refused : public rig_test
{
};

// A part with one serial port, and a 40-pin K22 part, whose TX2 and RX2 are RD6 and RD7, which
// gpsim's 28-pin model does not have, are refused rather than run on pins that are not theirs.
TEST_F(second_port_refused, on_a_part_with_one_port_or_without_the_pins_in_gpsim)
{
    struct refusal
    {
        const char* processor;
        const char* said;
    };
    for (const refusal& each : {refusal{"p18f4620", "18f4620 has one serial port"},
                                refusal{"p18f46k22", "18f46k22 has TX2 on portd6, gpsim's p18f26k22 on portb6"}}) {
        SCOPED_TRACE(each.processor);
        std::string error;
        try {
            start({firmware("greeting_port2-p18f26k22-64000000-115200")}, [&each](gpsim_target_options& options) {
                options.processor = each.processor;
                options.clock_hz = 64e6;
                options.uart = 2;
            });
            host_port port(link());
            target().stop();
        }
        catch (const std::exception& failure) {
            error = failure.what();
        }
        EXPECT_NE(error.find(each.said), std::string::npos) << error;
        m_target.reset();
    }
}

} // namespace

namespace {

class second_port_of_the_18f6520 : public rig_test
{
};

// Its USART2, TX2 on RG1 and RX2 on RG2: a plain USART like its first, at 115200 Bd from 40 MHz.
TEST_F(second_port_of_the_18f6520, the_greeting_comes_on_tx2_and_rx2_takes_the_echo)
{
    const part_info& part = find_part("p18f6520");
    start({firmware("greeting_port2-p18f6520-40000000-115200")}, [&part](gpsim_target_options& options) {
        part_at(part, 40e6, 115200)(options);
        options.uart = 2;
    });
    {
        host_port port(link());
        EXPECT_EQ(port.receive(10), digits);
        port.send({'a', 'b', 0x00, 0xFF});
        EXPECT_EQ(port.receive(4), byte_string({'a', 'b', 0x00, 0xFF}));
    }
    const gpsim_report report = target().stop();
    EXPECT_EQ(report.count("framing_errors"), 0);
    EXPECT_EQ(report.count("part_bytes"), 4);
}

} // namespace
