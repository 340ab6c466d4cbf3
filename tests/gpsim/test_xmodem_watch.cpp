#include "xmodem_watch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t ack = 0x06;
constexpr std::uint8_t nak = 0x15;
constexpr std::uint8_t eot = 0x04;

// A block as the host sends it; the data holds 0x01 and 0x04 on purpose, which only the framing
// tells from a block's start and an EOT. (The CRC bytes are arbitrary: the watch does not check them.)
bytes block(std::uint8_t number)
{
    bytes b = {0x01, number, static_cast<std::uint8_t>(~number)};
    for (int i = 0; i < 128; ++i)
        b.push_back(static_cast<std::uint8_t>(i % 2 == 0 ? 0x04 : 0x01));
    b.push_back(0x12);
    b.push_back(0x34);
    return b;
}

// The wire: the host's bytes pass the watch on their way in, each answer of the part starts
// once all of them have arrived.
class wire
{
public:
    explicit wire(const std::string& faults)
        : m_watch(parse_wire_faults(faults), [this](const std::string& line) { m_told.push_back(line); })
    {
    }

    // What reaches the part of the bytes, or nothing when the line is hung up.
    std::optional<bytes> send(bytes data, double seconds = 0)
    {
        if (!m_watch.to_part(data, seconds))
            return std::nullopt;
        m_delivered += data.size();
        return data;
    }
    std::optional<std::uint8_t> answer(std::uint8_t byte) { return m_watch.to_host(byte, m_delivered); }
    // An answer that began while `early` of the last bytes were still on their way.
    std::optional<std::uint8_t> early_answer(std::uint8_t byte, std::uint64_t early)
    {
        return m_watch.to_host(byte, m_delivered - early);
    }

    xmodem_watch m_watch;
    std::vector<std::string> m_told;
    std::uint64_t m_delivered = 0;
};

bytes damage_in(const bytes& sent, const bytes& arrived)
{
    bytes positions;
    for (std::size_t i = 0; i < sent.size(); ++i)
        if (sent[i] != arrived[i])
            positions.push_back(static_cast<std::uint8_t>(i));
    return positions;
}

TEST(xmodem_watch, counts_blocks_through_the_wrap_of_their_numbers)
{
    // Block 258 is the second one numbered 2.
    wire line("nak 258; corrupt 2");
    for (std::uint32_t index = 1; index <= 300; ++index) {
        const bytes sent = block(static_cast<std::uint8_t>(index));
        const bytes arrived = *line.send(sent);
        if (index == 2)
            EXPECT_EQ(damage_in(sent, arrived), bytes{67});
        else if (index == 258)
            EXPECT_EQ(damage_in(sent, arrived), bytes{132});
        else
            ASSERT_EQ(arrived, sent) << index;
        ASSERT_EQ(line.answer(ack), ack);
    }
    EXPECT_EQ(line.m_watch.blocks_accepted(), 300u);
    EXPECT_EQ(line.m_watch.faults(), 2u);
    EXPECT_EQ(line.m_told[1], "fault block 2: a data byte damaged on its way in");
    EXPECT_EQ(line.m_told[2], "block 2 (number 2) answered ACK");
}

TEST(xmodem_watch, each_arrival_of_a_block_takes_its_next_fault)
{
    wire line("nak 2; silent 2; reply 2 0x43");
    ASSERT_TRUE(line.send(block(1)));
    EXPECT_EQ(line.answer(ack), ack);
    EXPECT_NE(*line.send(block(2)), block(2));
    EXPECT_EQ(line.answer(nak), nak);
    EXPECT_EQ(*line.send(block(2)), block(2));
    EXPECT_EQ(line.answer(ack), std::nullopt);
    ASSERT_TRUE(line.send(block(2)));
    EXPECT_EQ(line.answer(ack), 0x43);
    ASSERT_TRUE(line.send(block(2)));
    EXPECT_EQ(line.answer(ack), ack);
    EXPECT_EQ(line.m_watch.blocks_accepted(), 2u);
    EXPECT_EQ(line.m_watch.naks(), 1u);
    EXPECT_EQ(line.m_watch.repeats(), 2u);
    EXPECT_EQ(line.m_watch.faults(), 3u);
    const std::vector<std::string> faults = {"fault block 2: its CRC damaged on its way in",
                                             "fault block 2: its answer (ACK) lost on its way to the host",
                                             "fault block 2: its answer (ACK) reaches the host as 0x43"};
    std::vector<std::string> told_faults;
    for (const std::string& line_told : line.m_told)
        if (line_told.rfind("fault ", 0) == 0)
            told_faults.push_back(line_told);
    EXPECT_EQ(told_faults, faults);
}

// The bootloader's "C" that crosses the first block on the wire is no answer to it.
TEST(xmodem_watch, a_byte_the_part_began_before_the_block_was_in_is_no_answer)
{
    wire line("silent 1");
    ASSERT_TRUE(line.send(block(1)));
    EXPECT_EQ(line.early_answer('C', 100), 'C');
    EXPECT_EQ(line.answer(ack), std::nullopt);
    EXPECT_EQ(line.answer('C'), 'C');
}

TEST(xmodem_watch, refused_eots_go_unanswered_then_the_end_and_what_follows)
{
    wire line("refuse_eot 2");
    ASSERT_TRUE(line.send(block(1)));
    ASSERT_EQ(line.answer(ack), ack);
    for (int refused = 0; refused < 2; ++refused) {
        EXPECT_EQ(*line.send({eot}), bytes{0x84});
        EXPECT_EQ(line.answer(ack), ack);
        EXPECT_FALSE(line.m_watch.ended());
    }
    EXPECT_EQ(*line.send({eot}), bytes{eot});
    EXPECT_EQ(line.answer(nak), nak);
    EXPECT_FALSE(line.m_watch.ended());
    EXPECT_EQ(*line.send({eot}), bytes{eot});
    EXPECT_EQ(line.answer(ack), ack);
    EXPECT_TRUE(line.m_watch.ended());
    EXPECT_EQ(line.answer('H'), 'H');
    EXPECT_EQ(line.answer('i'), 'i');
    EXPECT_EQ(line.m_watch.take_said(), (bytes{'H', 'i'}));
    EXPECT_EQ(line.m_watch.take_said(), bytes{});
    EXPECT_EQ(line.m_told.back(), "ended");
    EXPECT_EQ(line.m_watch.naks(), 1u);
}

// A program that runs with no transfer before it: what it sends is its own words, a NAK among
// them no answer the count takes.
TEST(xmodem_watch, a_program_running_with_no_transfer_speaks)
{
    wire line("");
    EXPECT_EQ(line.answer('C'), 'C');
    EXPECT_EQ(line.m_watch.take_said(), bytes{});
    line.m_watch.program_runs();
    EXPECT_EQ(line.answer('O'), 'O');
    EXPECT_EQ(line.answer(nak), nak);
    EXPECT_EQ(line.m_watch.take_said(), (bytes{'O', nak}));
    EXPECT_EQ(line.m_watch.naks(), 0u);
    EXPECT_FALSE(line.m_watch.begun());
}

TEST(xmodem_watch, hangs_up_as_the_block_after_the_accepted_ones_arrives)
{
    wire line("hang_up_after 1");
    ASSERT_TRUE(line.send(block(1)));
    ASSERT_EQ(line.answer(nak), nak);
    ASSERT_TRUE(line.send(block(1)));
    ASSERT_EQ(line.answer(ack), ack);
    EXPECT_EQ(line.send(block(2)), std::nullopt);
    EXPECT_EQ(line.m_told.back(), "fault hanging up as block 2 arrives");
}

// A bootloader whose line is too slow for a block gives up on it while it still arrives: those
// NAKs count as well as the answers.
TEST(xmodem_watch, counts_the_naks_the_part_sends_into_a_block)
{
    wire line("");
    const bytes whole = block(1);
    ASSERT_TRUE(line.send(bytes(whole.begin(), whole.begin() + 120), 0.0));
    EXPECT_EQ(line.early_answer(nak, 0), nak);
    ASSERT_TRUE(line.send(bytes(whole.begin() + 120, whole.end()), 0.2));
    EXPECT_EQ(line.answer(nak), nak);
    EXPECT_EQ(line.m_watch.naks(), 2u);
    EXPECT_EQ(line.m_watch.blocks_accepted(), 0u);
}

// The bootloader drops a block whose next byte is more than a second late: what comes after is
// read afresh, here an EOT.
TEST(xmodem_watch, a_block_cut_short_is_left_behind)
{
    wire line("refuse_eot 1");
    const bytes whole = block(1);
    ASSERT_TRUE(line.send(bytes(whole.begin(), whole.begin() + 60), 0.5));
    EXPECT_EQ(*line.send({eot}, 1.6), bytes{0x84});
    EXPECT_EQ(*line.send(whole, 3.0), whole);
}

TEST(xmodem_watch, a_bad_plan_is_refused_with_its_item)
{
    for (const char* text : {"nak", "nak 0", "nak two", "reply 3", "reply 3 256", "shout 2", "silent 2 3"}) {
        try {
            parse_wire_faults(text);
            ADD_FAILURE() << text;
        }
        catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(text), std::string::npos) << error.what();
        }
    }
}

} // namespace
