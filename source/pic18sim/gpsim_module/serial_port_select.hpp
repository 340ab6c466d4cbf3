#pragma once

#include "part_table.hpp"

class _16bit_processor;
class USART_MODULE;

// gpsim's serial port of the part that the line is on: 1, the first, or 2, the second where the
// part has one. Throws std::runtime_error for a port the part or gpsim's model of it lacks.
//
// gpsim 0.31 builds the 18F26K22's EUSART2 on RB6 (TX2) and RB7 (RX2), with its registers and
// its flags in PIR3, but as a plain USART: BRG16 and SPBRGH2 are ignored, and the port runs at
// Fosc / (16 (SPBRG2 + 1)) whatever firmware sets for the EUSART the data sheet has. It is made
// an EUSART here (GPSIM_SECOND_PORT_AS_IS=eusart leaves it as gpsim has it, to show what that
// gets wrong). The 40-pin parts have TX2 and RX2 on RD6 and RD7, which the 28-pin model lacks:
// they are refused. The 18F6520's USART2, on RG1 and RG2, is a plain USART as gpsim has it, and
// the EUSART model drives its TX pin as it does the first port's.
USART_MODULE& serial_port_of(_16bit_processor& cpu, const part_info& part, int port);

// How the port's RX pin is made analog, where it can be.
analog_select rx_analog_of(const part_info& part, int port);
