; Sends "0123456789" back to back as soon as the EUSART is set up, as an application that
; greets first does; then nothing. Before that RC6 is an input that only the line's pull-up
; holds high.
        #include "part_setup.inc"

ready:
        rcall put_digits
idle:
        bra idle

        end
