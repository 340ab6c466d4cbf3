; What the special function registers hold after each kind of reset, as the part's own first
; instructions read them: the firmware at the reset vector copies those test_reset_state.cpp
; compares to RAM before it touches any (gpsim halts on a read of an address the part lacks, so
; not every address), then sets up the serial port (part_setup.inc) and sends
;   "S" and, for each address from FIRST_SFR to 0xFFF, two hex digits (what the copy holds there)
; and a line end. Then, for each byte received:
;   'm'  writes values to the registers a reset may leave as they are, or must set back, other
;        than the serial port's (which already hold others than their reset values), sets IPEN
;        and SBOREN,
;        selects bank 14, copies them again and sends them as "M..." in the same form
;   'b'  the RESET instruction
;   'w'  turns the watchdog on (SWDTEN) and waits for it to reset the part
;   'o'  calls itself until the stack overflows (STVREN is on)
;   'u'  returns with nothing on the stack
; and anything else is sent back. Assembled with -D AT_RESET=capture_at_reset -D SOFTWARE_WATCHDOG.
        #include "part_setup.inc"

        if FAMILY == F_26K22
FIRST_SFR equ 0xF38
        else
        if FAMILY == F_14K22
FIRST_SFR equ 0xF53
        else
        if FAMILY == F_6520 || FAMILY == F_4550 || FAMILY == F_458
FIRST_SFR equ 0xF60
        else
FIRST_SFR equ 0xF80
        endif
        endif
        endif
; RAM for the copies: the 18F1220 has 256 bytes, and 128 registers.
        if FAMILY == F_1220
COPY    equ     0x080
        else
COPY    equ     0x100
        endif

        cblock  0x00
            digit, left
        endc

; One register into RAM at COPY + (address - FIRST_SFR), if the part's header names it and
; gpsim has it (not the 18F458's CAN interrupt registers), with MOVFF only: no W, no STATUS, no
; BSR, no FSR changes.
copy    macro   register
        ifdef register
        if !(FAMILY == F_458 && register >= 0xFA3 && register <= 0xFA5)
        movff   register, COPY + register - FIRST_SFR
        endif
        endif
        endm

; The registers test_reset_state.cpp compares, under each name a family's header may give them.
copy_all macro
        copy    ADCON0
        copy    ADCON1
        copy    ADCON2
        copy    ADRESH
        copy    ADRESL
        copy    ANSEL
        copy    ANSELA
        copy    ANSELB
        copy    ANSELC
        copy    ANSELH
        copy    BAUDCON
        copy    BAUDCON1
        copy    BAUDCON2
        copy    BAUDCTL
        copy    BSR
        copy    CCP1CON
        copy    CCP2CON
        copy    CCPR1H
        copy    CCPR1L
        copy    CCPR2H
        copy    CCPR2L
        copy    EEADR
        copy    EEADRH
        copy    EECON1
        copy    EECON2
        copy    EEDATA
        copy    FSR0H
        copy    FSR0L
        copy    FSR1H
        copy    FSR1L
        copy    FSR2H
        copy    FSR2L
        copy    HLVDCON
        copy    INTCON
        copy    INTCON2
        copy    INTCON3
        copy    IPR1
        copy    IPR2
        copy    IPR3
        copy    LATA
        copy    LATD
        copy    LVDCON
        copy    PCLATH
        copy    PCLATU
        copy    PIE1
        copy    PIE2
        copy    PIE3
        copy    PIR1
        copy    PIR2
        copy    PIR3
        copy    PR2
        copy    PRODH
        copy    PRODL
        copy    RCON
        copy    RCREG
        copy    RCSTA
        copy    RCSTA1
        copy    RCSTA2
        copy    SPBRG
        copy    SPBRG1
        copy    SPBRG2
        copy    SPBRGH
        copy    SPBRGH1
        copy    SSPADD
        copy    SSPBUF
        copy    SSPCON1
        copy    SSPCON2
        copy    SSPSTAT
        copy    STKPTR
        copy    T0CON
        copy    T1CON
        copy    T2CON
        copy    T3CON
        copy    TABLAT
        copy    TBLPTRH
        copy    TBLPTRL
        copy    TBLPTRU
        copy    TMR0H
        copy    TMR0L
        copy    TMR1H
        copy    TMR1L
        copy    TMR2
        copy    TMR3H
        copy    TMR3L
        copy    TOSH
        copy    TOSL
        copy    TOSU
        copy    TRISA
        copy    TRISD
        copy    TRISE
        copy    TXREG
        copy    TXSTA
        copy    TXSTA1
        copy    TXSTA2
        copy    WDTCON
        endm

; A value into a register, if the part has it (by any of its names).
mess    macro   register, value
        ifdef register
        if !(FAMILY == F_458 && register >= 0xFA3 && register <= 0xFA5)
        movlw   value
        movff   WREG, register
        endif
        endif
        endm

capture_at_reset:
        copy_all
        goto    start

ready:
        movlw   'S'
        rcall   send_copy
command:
        rcall   get_byte
        xorlw   'm'
        bz      make_a_mess
        xorlw   'm' ^ 'b'
        bz      by_instruction
        xorlw   'b' ^ 'w'
        bz      by_watchdog
        xorlw   'w' ^ 'o'
        bz      overflow
        xorlw   'o' ^ 'u'
        bz      underflow
        xorlw   'u'
        rcall   put_byte
        bra     command

by_instruction:
        reset

by_watchdog:
        bsf     WDTCON, SWDTEN
        bra     $

overflow:
        rcall   overflow

underflow:
        return

; Values other than every reset value, in every bit a reset sets or leaves: timers stopped,
; no module on, no interrupt enabled globally.
make_a_mess:
        mess    T0CON, 0x28
        mess    TMR0H, 0x12
        mess    TMR0L, 0x34
        mess    T1CON, 0x30
        mess    TMR1H, 0x5A
        mess    TMR1L, 0xA5
        mess    T2CON, 0x7B
        mess    PR2, 0x33
        mess    TMR2, 0x44
        mess    T3CON, 0x30
        mess    TMR3H, 0x3C
        mess    TMR3L, 0xC3
        mess    INTCON, 0x7E
        mess    INTCON2, 0x00
        mess    INTCON3, 0x18
        mess    PIE1, 0xFF
        mess    PIE2, 0xFF
        mess    PIE3, 0xFF
        mess    PIE4, 0xFF
        mess    PIE5, 0xFF
        mess    IPR1, 0x00
        mess    IPR2, 0x00
        mess    IPR3, 0x00
        mess    IPR4, 0x00
        mess    IPR5, 0x00
        mess    PIR1, 0x0F
        mess    PIR2, 0x0F
        mess    TBLPTRU, 0x15
        mess    TBLPTRH, 0xAA
        mess    TBLPTRL, 0x55
        mess    TABLAT, 0x99
        mess    PCLATU, 0x01
        mess    PCLATH, 0x12
        mess    PRODH, 0x77
        mess    PRODL, 0x88
        mess    FSR1H, 0x04
        mess    FSR1L, 0x56
        mess    FSR2H, 0x07
        mess    FSR2L, 0x89
        mess    EEADRH, 0x01
        mess    EEADR, 0x55
        mess    EEDATA, 0xAA
        mess    EECON1, 0xC0
        mess    SSPADD, 0x42
        mess    SSPSTAT, 0xC0
        mess    SSPCON1, 0x0A
        mess    SSPCON2, 0x80
        mess    CCP1CON, 0x30
        mess    CCPR1H, 0x22
        mess    CCPR1L, 0x11
        mess    CCP2CON, 0x30
        mess    CCPR2H, 0x66
        mess    CCPR2L, 0x55
        mess    ADCON0, 0x3C
        mess    ADCON2, 0x3F
        mess    ADRESH, 0x12
        mess    ADRESL, 0x34
        mess    LVDCON, 0x03
        mess    HLVDCON, 0x03
        mess    TRISA, 0x00
        mess    TRISD, 0x00
        mess    TRISE, 0x00
        mess    LATA, 0x0F
        mess    LATD, 0xF0
        bsf     RCON, IPEN
        bsf     RCON, 6                    ; SBOREN, where the configuration lets it be written
        movlw   0x0E
        movwf   BSR
        copy_all
        movlw   'M'
        rcall   send_copy
        ; The walk through the copy moved FSR0, which the reset must find as it was copied.
        movff   COPY + FSR0H - FIRST_SFR, FSR0H
        movff   COPY + FSR0L - FIRST_SFR, FSR0L
        bra     command

; W, then the copy in hex, then a line end.
send_copy:
        rcall   put_byte
        lfsr    0, COPY
        movlw   low(0x1000 - FIRST_SFR)
        movwf   left
next_copy:
        swapf   INDF0, w
        rcall   put_digit
        movf    POSTINC0, w
        rcall   put_digit
        decfsz  left, f
        bra     next_copy
        movlw   '\r'
        rcall   put_byte
        movlw   '\n'
        bra     put_byte

put_digit:
        andlw   0x0F
        addlw   -10
        btfsc   STATUS, C
        addlw   'A' - '0' - 10
        addlw   '0' + 10
        bra     put_byte

        end
