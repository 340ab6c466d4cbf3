; Turns the EUSART off and on again the way the bootloader hands over to an application. Each
; command byte is answered with 'A'; as soon as the 'A' has left the shift register (TRMT = 1,
; its stop bit still on the line) the firmware does what the command's bits say:
;   bit 0  clrf RCSTA (SPEN = 0: RC6 and RC7 are port pins, inputs as TRISC leaves them)
;   bit 1  clrf TXSTA
;   bit 2  clrf BAUDCON (BRG16 1 -> 0)
;   bit 5  then, once the stop bit is over, drive RC6 low as a port output for some 2.6 frames
;          and make it an input again: with SPEN clear the line shows a break, else the EUSART
;          keeps RC6 and the line stays high
;   bit 3  then wait more than 12 frames before the EUSART is set up again
;   bit 4  set it up with the 8-bit baud rate generator (BRG16 = 0, BRGH = 1, SPBRG = 21:
;          113,636 Bd, 1.1% off the line) instead of the 16-bit one (SPBRG = 86, 114,943 Bd)
; then sets it up again as an application does (SPBRG, SPBRGH, BAUDCON, TXSTA, RCSTA) and at
; once sends "0123456789" back to back, polling TRMT.
        #include "part_setup.inc"

        cblock 0x00
            command, count, wait_outer
        endc

ready:
        rcall get_byte
        movwf command
        movlw 'A'
        rcall put_byte
last_stop_bit:
        btfss TXSTA, TRMT
        bra last_stop_bit
        btfsc command, 0
        clrf RCSTA
        btfsc command, 1
        clrf TXSTA
        btfsc command, 2
        clrf BAUDCON
        btfss command, 5
        bra idle_line
        movlw 1                    ; 256 * 3 cycles: almost 9 bits (87 each)
        rcall wait
        bcf LATC, 6
        bcf TRISC, 6
        movlw 3                    ; 3 * 256 * 3 cycles: some 2,300, 2.6 frames (870 each)
        rcall wait
        bsf TRISC, 6
idle_line:
        btfss command, 3
        bra set_up
        movlw 14                   ; some 10,750 cycles: more than 12 frames
        rcall wait
set_up:
        btfsc command, 4
        bra set_up_8_bit
        movlw 86
        movwf SPBRG
        clrf SPBRGH
        bsf BAUDCON, BRG16
        bra enable
set_up_8_bit:
        movlw 21
        movwf SPBRG
        clrf SPBRGH
        bcf BAUDCON, BRG16
enable:
        movlw (1 << TXEN) | (1 << BRGH)
        movwf TXSTA
        movlw (1 << SPEN) | (1 << CREN)
        movwf RCSTA
        rcall put_digits
        bra ready

; W * 256 passes of 3 cycles.
wait:
        movwf wait_outer
        clrf count
wait_loop:
        decfsz count, F
        bra wait_loop
        decfsz wait_outer, F
        bra wait_loop
        return

        end
