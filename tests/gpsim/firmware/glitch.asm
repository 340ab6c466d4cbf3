; Drives the TX line (RC6) low for a moment before the EUSART takes it over (part_setup.inc),
; waits more than a frame, then sends "OK". The bridge must take the glitch for start-up
; noise, not for the start bit of a byte.
#define TX_GLITCH_AT_START
        #include "part_setup.inc"

        cblock 0x00
            count
        endc

ready:
        clrf count                 ; 256 passes of 4 cycles: more than a frame (870)
settle:
        nop
        decfsz count, F
        bra settle
        movlw 'O'
        rcall put_byte
        movlw 'K'
        rcall put_byte
idle:
        bra idle

        end
