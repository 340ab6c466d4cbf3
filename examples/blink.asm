; Blinks an LED on RB0 of a PIC18F4520 at a rate read from data EEPROM.
; Built for a serial bootloader that sits below 0x200: the reset and interrupt vectors are
; remapped there, and no configuration bits are given (the bootloader's own stay in force).

        processor 18f4520
        radix   dec
        errorlevel -302         ; SFRs are reached through the access bank (a = 0), not BSR

PORTB   equ     0xF81
TRISB   equ     0xF93
EEADR   equ     0xFA9
EEDATA  equ     0xFA8
EECON1  equ     0xFA6
TBLPTRL equ     0xFF6
TBLPTRH equ     0xFF7
TBLPTRU equ     0xFF8
TABLAT  equ     0xFF5

delay_outer equ 0x00
delay_inner equ 0x01
rate        equ 0x02
pattern_idx equ 0x03

        org     0x200           ; remapped reset vector
        goto    start

        org     0x208           ; remapped high-priority interrupt vector
        retfie  1

        org     0x218           ; remapped low-priority interrupt vector
        retfie  0

        org     0x240
start:
        clrf    TRISB, 0        ; port B all outputs
        clrf    EEADR, 0        ; blink rate lives at EEPROM address 0
        bcf     EECON1, 7, 0    ; EEPGD = 0: data EEPROM
        bcf     EECON1, 6, 0    ; CFGS = 0
        bsf     EECON1, 0, 0    ; RD
        movff   EEDATA, rate
        clrf    pattern_idx, 0

main_loop:
        movf    pattern_idx, w, 0
        rcall   read_pattern
        movwf   PORTB, 0
        incf    pattern_idx, f, 0
        movlw   7
        andwf   pattern_idx, f, 0
        rcall   delay
        bra     main_loop

; W = pattern[W], read from the table in program memory
read_pattern:
        addlw   low(patterns)
        movwf   TBLPTRL, 0
        movlw   high(patterns)
        movwf   TBLPTRH, 0
        clrf    TBLPTRU, 0
        tblrd*
        movf    TABLAT, w, 0
        return  0

delay:
        movff   rate, delay_outer
outer:
        setf    delay_inner, 0
inner:
        decfsz  delay_inner, f, 0
        bra     inner
        decfsz  delay_outer, f, 0
        bra     outer
        return  0

        org     0x1000          ; a table in its own block, away from the code
patterns:
        db      0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80

        org     0x1F80
version:
        db      "blink 1.0", 0

        org     0xF00000        ; data EEPROM
        de      0x40            ; blink rate
        de      "ok"
        org     0xF000FE
        de      0x5A, 0xA5
        end
