; Says hello on the serial line, then blinks an LED: the program the bootloader starts after an
; upload shows that it runs. A "b" on the line asks it for the bootloader: it executes RESET,
; after which the bootloader waits for an upload as after the reset button. Built for the bootloader: code from 0x200, the interrupt vectors at
; 0x208 and 0x218, no configuration bits (the bootloader's stay in force, and so does the clock
; it set up). The line is set up as the bootloader sets it, from the same settings:
;   gpasm -p p18f4620 -I firmware -o greeting.hex examples/greeting.asm
;   gpasm -p p18f452 -D OSCILLATOR=1 -D CLOCK_HZ=20000000 -I firmware -o greeting.hex examples/greeting.asm
; (the part, OSCILLATOR, CLOCK_HZ, BAUD and UART as given to the bootloader; see pic18_parts.inc).

        #include <p18cxxx.inc>
        radix   dec
        errorlevel -302, -1301      ; SFRs through the access bank, as gpasm picks by itself
        #include "pic18_parts.inc"

; The LED: RB0, or RC0 on the 18F14K22, whose port B has RB4-RB7 only.
        if FAMILY == F_14K22
        #define LED_TRIS TRISC
        #define LED_LAT LATC
        else
        #define LED_TRIS TRISB
        #define LED_LAT LATB
        endif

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
        serial_port_on                      ; as the bootloader left it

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
        bcf     LED_TRIS, 0
blink_loop:
        btg     LED_LAT, 0
        rcall   delay
        btfss   UART_PIR, UART_RCIF
        bra     blink_loop
        movf    UART_RCREG, w
        xorlw   'b'
        bnz     blink_loop
wait_sent:
        btfss   UART_TXSTA, TRMT            ; nothing of ours left on the line
        bra     wait_sent
        reset                               ; RCON's RI clear: the bootloader waits for an upload

; TRMT rather than TXIF: the shift register is empty, so TXREG takes the byte at once.
send:
        btfss   UART_TXSTA, TRMT
        bra     send
        movwf   UART_TXREG
        return

; Some 200,000 instruction cycles a step (a quarter of a second at 40 MHz, 13 steps), the steps
; read from data EEPROM address 0.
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
        db      "Hello from the PIC", PART_NAME, ": the upload worked.\r\n", 0

        org     0xF00000
        de      13                          ; blink delay, in 196,608-cycle steps
        de      "greeting 1.0", 0
        end
