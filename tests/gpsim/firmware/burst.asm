; Sends "0123456789" back to back as soon as the EUSART is set up, as an application that
; greets first does; then nothing. Before that RC6 is an input that only the line's pull-up
; holds high.
        #include "part_setup.inc"

        cblock 0x00
            count
        endc

ready:
        movlw '0'
        movwf count
burst:
        movf count, W
        rcall put_byte
        incf count, F
        movlw '9' + 1
        cpfseq count
        bra burst
idle:
        bra idle

        end
