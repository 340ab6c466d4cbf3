; Turns the watchdog on by software and waits for it, at every start: each time-out resets the
; part, which starts again. The time between two resets is the watchdog's period (with the
; postscaler at 1:1, as part_setup.inc sets it with SOFTWARE_WATCHDOG).
        #include "part_setup.inc"

ready:
        bsf WDTCON, SWDTEN
        bra $
        end
