#pragma once

#include "fault_plan.hpp"
#include "pic18_part.hpp"
#include "serial_line.hpp"

#include <cstdint>
#include <ostream>

enum class transfer_end
{
    completed,      // the EOT was acknowledged
    hung_up,        // the line was closed on purpose (a fault)
    sender_gone,    // the uploader closed the line before the EOT
    idle_limit,     // nothing arrived for too long
    interrupted,    // the user stopped the program
};

struct transfer_summary
{
    transfer_end end = transfer_end::completed;
    std::uint32_t blocks_accepted = 0;
    std::uint32_t repeats = 0;
    std::uint32_t naks = 0;
    std::uint32_t faults = 0;
};

// XMODEM-CRC receiver with 128-byte blocks, playing the PIC18 serial bootloader: it asks for
// CRC mode with "C" once a second until the first block, checks each block's framing, number
// and CRC, programs the loader record the block carries into the part, and answers ACK or NAK.
class xmodem_receiver
{
public:
    // Events go to log, each block's too when verbose; the run ends when nothing arrives
    // for idle_limit_ms.
    xmodem_receiver(serial_line& line, pic18_part& part, fault_plan& faults, std::ostream& log, bool verbose,
                    int idle_limit_ms);

    transfer_summary run();

private:
    enum class step
    {
        go_on,
        stop,
    };

    step receive_block();
    step receive_eot();
    // Answers NAK once the line has gone quiet.
    step refuse_damaged_block();
    step answer(std::uint8_t reply);
    step end(transfer_end how);

    serial_line& m_line;
    pic18_part& m_part;
    fault_plan& m_faults;
    std::ostream& m_log;
    bool m_verbose;
    int m_idle_limit_ms;

    transfer_summary m_summary;
    bool m_first_block_seen = false;
    std::uint8_t m_block[133];
};
