; An application for the bootloader that tells what it found of the reset that started it and
; makes the next one on command. Built like the greeting, for the bootloader's part, clock and
; line (pic18_parts.inc):
;   gpasm -p p18f4620 -D OSCILLATOR=2 -D CLOCK_HZ=40000000 -D BAUD=115200 -I firmware reset_probe.asm
; At 0x200 it sends "R rr cc ss pp ii bb" and a line end: in hex, RCON as it reads it, the
; bootloader's copies of RCON (0x5E) and STKPTR (0x5F), STKPTR, INTCON and BSR as it reads them.
; Then, for each byte it receives:
;   'b'  the RESET instruction, as an application asks for the bootloader
;   'w'  turns the watchdog on (SWDTEN) and waits for it to reset the part
;   'o'  calls itself until the stack overflows (STVREN is on in the bootloader's configuration)
;   'u'  returns with nothing on the stack
; and anything else comes back as it is. Before each reset it makes, it turns interrupts on
; (GIE, PEIE, TMR0IE) and selects bank 15, as a program may leave them: every reset clears
; INTCON and BSR, and the bootloader depends on it. After its report it turns interrupt
; priorities on (IPEN), which every reset turns off again.
        #include <p18cxxx.inc>
        radix   dec
        errorlevel -302, -1301
        #include "pic18_parts.inc"

        org     0x200
        goto    start

        org     0x208
        retfie  FAST

        org     0x218
        retfie

        org     0x240
start:
        ; Read before anything else can change them.
        movff   RCON, 0x10
        movff   STKPTR, 0x11
        movff   INTCON, 0x13
        movff   BSR, 0x14
        serial_port_on
        movlw   'R'
        rcall   send
        movf    0x10, w
        rcall   send_hex
        movf    0x5E, w
        rcall   send_hex
        movf    0x5F, w
        rcall   send_hex
        movf    0x11, w
        rcall   send_hex
        movf    0x13, w
        rcall   send_hex
        movf    0x14, w
        rcall   send_hex
        movlw   '\r'
        rcall   send
        movlw   '\n'
        rcall   send
        bsf     RCON, IPEN
command:
        btfss   PIR1, UART_RCIF
        bra     command
        movf    UART_RCREG, w
        xorlw   'b'
        bz      by_instruction
        xorlw   'b' ^ 'w'
        bz      by_watchdog
        xorlw   'w' ^ 'o'
        bz      overflow
        xorlw   'o' ^ 'u'
        bz      underflow
        xorlw   'u'
        rcall   send
        bra     command

by_instruction:
        rcall   leave_a_mess
        reset

by_watchdog:
        rcall   leave_a_mess
        bsf     WDTCON, SWDTEN
        bra     $

overflow:
        rcall   leave_a_mess
recurse:
        rcall   recurse

underflow:
        rcall   leave_a_mess
        return

; Back once the bytes sent have left the line, with interrupts on and bank 15 selected.
leave_a_mess:
        btfss   UART_TXSTA, TRMT
        bra     leave_a_mess
        movlw   (1 << GIE) | (1 << PEIE) | (1 << TMR0IE)
        movwf   INTCON
        movlb   0x0F
        return

; A blank, then W in two hex digits.
send_hex:
        movwf   0x12
        movlw   ' '
        rcall   send
        swapf   0x12, w
        rcall   send_digit
        movf    0x12, w
send_digit:
        andlw   0x0F
        addlw   -10
        btfsc   STATUS, C
        addlw   'A' - '0' - 10
        addlw   '0' + 10
send:
        btfss   UART_TXSTA, TRMT
        bra     send
        movwf   UART_TXREG
        return
        end
