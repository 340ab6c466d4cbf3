; Says hello on the serial line, then blinks an LED on RB0: the program the bootloader starts after
; an upload shows that it runs. Built for the bootloader: code from 0x200, the interrupt vectors
; at 0x208 and 0x218, no configuration bits (the bootloader's stay in force: 40 MHz from a 10 MHz
; crystal with the PLL, watchdog off). The line is set up as the bootloader sets it, 115200 Bd.

        processor 18f4620
        #include <p18f4620.inc>
        radix   dec
        errorlevel -302, -1301      ; SFRs through the access bank, as gpasm picks by itself

BRG_VALUE       equ     86                  ; 40 MHz / (4 * 87) = 114943 Bd with BRG16 and BRGH

delay_outer     equ     0x00
delay_middle    equ     0x01
delay_inner     equ     0x02

        org     0x200
        goto    start

        org     0x208
        retfie  FAST

        org     0x218
        retfie

        org     0x240
start:
        movlw   low(BRG_VALUE)
        movwf   SPBRG
        clrf    SPBRGH
        bsf     BAUDCON, BRG16
        movlw   (1 << TXEN) | (1 << BRGH)
        movwf   TXSTA
        movlw   (1 << SPEN) | (1 << CREN)
        movwf   RCSTA

        movlw   upper(greeting)
        movwf   TBLPTRU
        movlw   high(greeting)
        movwf   TBLPTRH
        movlw   low(greeting)
        movwf   TBLPTRL
next_char:
        tblrd*+
        movf    TABLAT, w
        bz      blink
        rcall   send
        bra     next_char

blink:
        bcf     TRISB, 0
blink_loop:
        btg     LATB, 0
        rcall   delay
        bra     blink_loop

; TRMT rather than TXIF: the shift register is empty, so TXREG takes the byte at once.
send:
        btfss   TXSTA, TRMT
        bra     send
        movwf   TXREG
        return

; About a quarter of a second at 10 MIPS, the rate read from data EEPROM address 0.
delay:
        clrf    EEADR
        bcf     EECON1, EEPGD
        bcf     EECON1, CFGS
        bsf     EECON1, RD
        movff   EEDATA, delay_outer
outer:
        clrf    delay_middle
middle:
        clrf    delay_inner
inner:
        decfsz  delay_inner, f
        bra     inner
        decfsz  delay_middle, f
        bra     middle
        decfsz  delay_outer, f
        bra     outer
        return

greeting:
        db      "Hello from the PIC18F4620: the upload worked.\r\n", 0

        org     0xF00000
        de      13                          ; blink delay, in 196,608-cycle steps
        de      "greeting 1.0", 0
        end
