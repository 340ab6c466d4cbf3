; An interrupt-driven application for the bootloader, with both interrupt priorities, that
; executes RESET inside its interrupt routines, as an application takes a "go to the
; bootloader" command from an interrupt-driven receiver. Built like the greeting, for the
; bootloader's part, clock and line (pic18_parts.inc):
;   gpasm -p p18f4620 -D OSCILLATOR=2 -D CLOCK_HZ=40000000 -D BAUD=115200 -I firmware interrupt_reset.asm
; At 0x200 it turns on priorities (IPEN), Timer0 at high priority and the receiver at low
; priority, waits for the first Timer0 interrupt and sends "I" and a line end: so a start that
; gets no high-priority interrupt says nothing. The receiver's interrupt routine takes each byte:
;   'b'  RESET, inside the low-priority routine
;   'h'  RESET, inside the high-priority routine at Timer0's next interrupt
; and sends anything else back from inside the routine: a byte that gets no answer got no
; low-priority interrupt.
        #include <p18cxxx.inc>
        radix   dec
        errorlevel -302, -1301
        #include "pic18_parts.inc"

; RCIE, RCIF and RCIP (RC1IE ... on the parts with two ports) in PIE1, PIR1 and IPR1.
RX_BIT  equ     5

        cblock  0x20
            ticks, reset_at_tick, saved_w, saved_status, saved_bsr
        endc

        org     0x200
        goto    start

        org     0x208
        bcf     INTCON, TMR0IF
        incf    ticks, f
        tstfsz  reset_at_tick
        reset
        retfie  FAST

        org     0x218
        movwf   saved_w
        movff   STATUS, saved_status
        movff   BSR, saved_bsr
        movf    UART_RCREG, w
        xorlw   'b'
        bnz     not_b
        reset
not_b:
        xorlw   'b' ^ 'h'
        bnz     not_h
        setf    reset_at_tick
        bra     low_done
not_h:
        xorlw   'h'
        rcall   send
low_done:
        movff   saved_bsr, BSR
        movf    saved_w, w
        movff   saved_status, STATUS
        retfie

start:
        clrf    ticks
        clrf    reset_at_tick
        serial_port_on
        ; Timer0 on, 8 bits, no prescaler: an interrupt every 256 cycles.
        movlw   (1 << TMR0ON) | (1 << T08BIT) | (1 << PSA)
        movwf   T0CON
        bsf     RCON, IPEN
        bsf     INTCON2, TMR0IP
        bcf     IPR1, RX_BIT
        bsf     PIE1, RX_BIT
        movlw   (1 << GIEH) | (1 << GIEL) | (1 << TMR0IE)
        movwf   INTCON
wait_for_tick:
        movf    ticks, w
        bz      wait_for_tick
        movlw   'I'
        rcall   send
        movlw   '\r'
        rcall   send
        movlw   '\n'
        rcall   send
        bra     $

send:
        btfss   UART_TXSTA, TRMT
        bra     send
        movwf   UART_TXREG
        return
        end
