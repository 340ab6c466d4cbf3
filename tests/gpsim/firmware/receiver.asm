; Shows the host what the serial port's receiver did, for the rig's receiver tests. Commands:
;   'K'              -> 'k'
;   'O' n            wait for OERR (the host sends three bytes or more right after n), read
;                    RCREG twice, wait n * 768 cycles (more bytes arrive meanwhile), clear CREN,
;                    set it again -> the two bytes read, PIR1 after the reads, RCSTA and PIR1
;                    after the wait, RCSTA with CREN clear
;   'F' n            -> 'f', then receive at twice the line's rate (SPBRG for half the bit time)
;                    from the 'f' until n * 768 cycles after RCIF is set, back to the line's
;                    rate -> RCSTA, RCREG, RCSTA, RCREG, RCSTA, PIR1, RCSTA after CREN was
;                    cleared and set, RCSTA after SPEN was cleared and set
;   'D' mask n       clear the RCSTA bits in mask (CREN, SPEN) for n * 768 cycles, set them
;                    again -> PIR1, RCSTA
; At twice the line's rate a 0x00 from the host reads as 0x00 with its stop bit low (FERR), a
; 0xFF as 0xFE with its stop bit high: the start bit lasts two of the part's bits.
        #include "part_setup.inc"

#define FAST_SPBRG ((BAUD_SPBRG + 1) / 2 - 1)

        cblock 0x00
            mask, loops, outer, inner, seen:8
        endc

ready:
main:
        rcall get_byte
        xorlw 'K'
        bz cmd_ping
        xorlw 'K' ^ 'O'
        bz cmd_overrun
        xorlw 'O' ^ 'F'
        bz cmd_framing
        xorlw 'F' ^ 'D'
        bz cmd_disable
        bra main

cmd_ping:
        movlw 'k'
        rcall put_byte
        bra main

cmd_overrun:
        rcall get_byte
        movwf loops
wait_overrun:
        btfss RCSTA, OERR
        bra wait_overrun
        movff RCREG, seen + 0
        movff RCREG, seen + 1
        movff PIR1, seen + 2
        rcall wait_loops
        movff RCSTA, seen + 3
        movff PIR1, seen + 4
        bcf RCSTA, CREN
        movff RCSTA, seen + 5
        bsf RCSTA, CREN
        movlw 6
        bra answer

cmd_framing:
        rcall get_byte
        movwf loops
        movlw 'f'
        rcall put_byte
ack_sent:                          ; TRMT: the stop bit is on the line
        btfss TXSTA, TRMT
        bra ack_sent
        movlw low FAST_SPBRG
        movwf SPBRG
        movlw high FAST_SPBRG
        movwf SPBRGH
wait_first:
        btfss PIR1, RCIF
        bra wait_first
        rcall wait_loops
        movlw low BAUD_SPBRG
        movwf SPBRG
        movlw high BAUD_SPBRG
        movwf SPBRGH
        movff RCSTA, seen + 0
        movff RCREG, seen + 1
        movff RCSTA, seen + 2
        movff RCREG, seen + 3
        movff RCSTA, seen + 4
        movff PIR1, seen + 5
        bcf RCSTA, CREN
        bsf RCSTA, CREN
        movff RCSTA, seen + 6
        bcf RCSTA, SPEN
        bsf RCSTA, SPEN
        movff RCSTA, seen + 7
        movlw 8
        bra answer

cmd_disable:
        rcall get_byte
        movwf mask
        rcall get_byte
        movwf loops
        comf mask, W
        andwf RCSTA, F
        rcall wait_loops
        movf mask, W
        iorwf RCSTA, F
        movff PIR1, seen + 0
        movff RCSTA, seen + 1
        movlw 2
        bra answer

; Sends the first W bytes of seen.
answer:
        movwf outer
        lfsr 0, seen
answer_next:
        movf POSTINC0, W
        rcall put_byte
        decfsz outer, F
        bra answer_next
        bra main

; loops * 256 passes of 3 cycles.
wait_loops:
        movff loops, outer
        clrf inner
wait_loop:
        decfsz inner, F
        bra wait_loop
        decfsz outer, F
        bra wait_loop
        return

        end
