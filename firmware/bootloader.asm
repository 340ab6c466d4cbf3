; Serial bootloader for PIC18 parts. It takes a loader image (128-byte records) over XMODEM-CRC,
; programs each record before it acknowledges it, and starts the application at 0x200. It lives
; in 0x0000-0x01FF and never writes there.
;
; Settings, each given on the gpasm command line (firmware/build-bootloader does it for you):
;   gpasm -p p18f452 -D OSCILLATOR=1 -D CLOCK_HZ=20000000 -D BAUD=115200 -o boot.hex bootloader.asm
;   the part        -p p18f4620, -p p18f26k22, ... (pic18_parts.inc lists them with their facts)
;   OSCILLATOR      OSC_XTAL (1), OSC_XTAL_PLL (2), OSC_INTOSC (3), OSC_INTOSC_PLL (4)
;   CLOCK_HZ        Fosc, after the PLL (CRYSTAL_HZ too where the PLL is not a plain 4x one)
;   BAUD            line rate; refused when the baud-rate generator misses it by more than 2 %
;   UART            the serial port: 1, or 2 on the 18F26K22 family's 28-pin parts (RB6, RB7)
;                   and the 18F6520 family (RG1, RG2)
;   BOOT_WINDOW_S   seconds to wait for an upload after an external reset (MCLR) or the RESET
;                   instruction, before starting the application (1 to 255); where the power-up
;                   window is shorter than a second, it comes after one like it
;   POWER_UP_MS     milliseconds to wait after a power-up or brown-out: one "C", then a listen for
;                   an uploader that waits already (0: the application at once; below 1000 the
;                   next of 8, 16, 32, 63, 125, 250, 500 or 1000 ms, which are 1000 ms / 2^n
;                   rounded up; else whole seconds up to 255)
;   IDLE_LIMIT_S    seconds of silence after which an unfinished upload is given up (1 to 255)
;   WATCHDOG        1 when the configuration turns the watchdog on: the bootloader then clears it
;                   while it waits and programs
;   LED_LAT, LED_TRIS, LED_BIT, LED_LOW
;                   an LED on that pin (LATB, TRISB, 0 for RB0), lit by a high level or, with
;                   LED_LOW 1, a low one: lit from the bootloader's start, toggled by each block
;                   it takes, and the pin an input again, as a reset leaves it, for the
;                   application (8 bytes)
;   DE_LAT, DE_TRIS, DE_BIT, DE_LOW
;                   an RS-485 transceiver's driver enable on that pin, active high or, with
;                   DE_LOW 1, low: driven inactive from the bootloader's first instructions, on
;                   just before each "C", ACK or NAK and off once its stop bit has left the
;                   shift register (TRMT), and the pin an input again for the application (18
;                   bytes). A resistor must hold it inactive until the bootloader drives it.
; Configuration bits beyond the bootloader's own come from user_config.inc when USER_CONFIG is
; defined (build-bootloader's --config writes it); a setting given there is not set here.
;
; The cause of each reset decides what happens (a part without a complete application waits for
; an upload whatever the cause):
;   power-up, brown-out              the power-up window, then the application
;   external reset, RESET            the power-up window, the window (BOOT_WINDOW_S), then the
;                                    application: a "C" at once, another a power-up window
;                                    later, then one a second
;   watchdog time-out, stack reset   the application at once
; The application finds at 0x200 the part's RCON as it was at the reset in access RAM 0x5E, and
; STKPTR (STKFUL, STKUNF) in 0x5F; RCON's RI, POR and BOR are set again and STKFUL and STKUNF
; cleared, so that the next reset is told apart, and CLRWDT has set TO and PD.

        #ifndef BOOT_WINDOW_S
        #define BOOT_WINDOW_S 5
        #endif
        #ifndef POWER_UP_MS
        #define POWER_UP_MS 63
        #endif
        #ifndef IDLE_LIMIT_S
        #define IDLE_LIMIT_S 10
        #endif
        #ifndef WATCHDOG
        #define WATCHDOG 0
        #endif
        if BOOT_WINDOW_S < 1 || BOOT_WINDOW_S > 255
        error   "BOOT_WINDOW_S must be 1 to 255 seconds"
        endif
        if IDLE_LIMIT_S < 1 || IDLE_LIMIT_S > 255
        error   "IDLE_LIMIT_S must be 1 to 255 seconds"
        endif
        if POWER_UP_MS < 0 || POWER_UP_MS > 255000 || (POWER_UP_MS > 1000 && POWER_UP_MS % 1000 != 0)
        error   "POWER_UP_MS must be 0 to 1000, or whole seconds up to 255000"
        endif

        #include <p18cxxx.inc>
        radix   dec
        errorlevel -302             ; the record buffers are reached through BSR, set once
        #include "pic18_parts.inc"

; Configuration. Watchdog off (a flash erase or write stalls the CPU for 2 ms, and the
; application decides on its own watchdog through SWDTEN); power-up timer on; brown-out reset
; near 4.2 V above 25 MHz, where the data sheets ask for 4.2 V and flash writes are not safe
; below it, and near 2.7 V otherwise, so that the LF parts start on 3.3 V boards; MCLR as reset
; pin where there is a choice; LVP off so that the PGM pin stays a port pin and cannot enter
; programming mode when it floats; the extended instruction set off, as this code and most C
; compilers assume; PORTB digital at reset where there is a choice; no code or write protection,
; so a programmer can read the part back. Each of these gives way to a setting of the same name
; in user_config.inc, which names it USER_<setting> (gpasm refuses a setting made twice).
BOR_HIGH        equ     CLOCK_HZ > 25000000

setting macro   name, value, given
        ifndef  given
        config  name = value
        endif
        endm

        #ifdef USER_CONFIG
        #include "user_config.inc"
        #endif

; The RS-485 driver enable's two levels (DE_LOW: active low); nothing without a driver enable.
driver_on macro
        #ifdef DE_BIT
        if DE_LOW
        bcf     DE_LAT, DE_BIT
        else
        bsf     DE_LAT, DE_BIT
        endif
        #endif
        endm

driver_off macro
        #ifdef DE_BIT
        if DE_LOW
        bsf     DE_LAT, DE_BIT
        else
        bcf     DE_LAT, DE_BIT
        endif
        #endif
        endm

        setting LVP, OFF, USER_LVP
        setting DEBUG, OFF, USER_DEBUG
        if FAMILY == F_1220 || FAMILY == F_452 || FAMILY == F_458 || FAMILY == F_6520
        setting STVR, ON, USER_STVR
        setting WDT, OFF, USER_WDT
        setting BOR, ON, USER_BOR
        setting PWRT, ON, USER_PWRT
        if BOR_HIGH
        setting BORV, 42, USER_BORV
        else
        setting BORV, 27, USER_BORV
        endif
        else
        setting STVREN, ON, USER_STVREN
        setting XINST, OFF, USER_XINST
        setting FCMEN, OFF, USER_FCMEN
        setting IESO, OFF, USER_IESO
        endif
        if FAMILY == F_1220
        setting FSCM, OFF, USER_FSCM
        setting IESO, OFF, USER_IESO
        setting MCLRE, ON, USER_MCLRE
        endif
        if FAMILY == F_452 || FAMILY == F_458 || FAMILY == F_6520
        setting OSCS, OFF, USER_OSCS
        endif
        if FAMILY == F_452 || FAMILY == F_6520
        setting CCP2MUX, ON, USER_CCP2MUX
        endif
        if FAMILY == F_14K22 || FAMILY == F_26K22
        setting PWRTEN, ON, USER_PWRTEN
        setting BOREN, SBORDIS, USER_BOREN
        setting HFOFST, OFF, USER_HFOFST
        endif
        if FAMILY == F_14K22
        setting WDTEN, OFF, USER_WDTEN              ; SWDTEN turns it on
        endif
        if FAMILY == F_26K22
        setting WDTEN, SWON, USER_WDTEN             ; WDTEN = OFF would leave SWDTEN no effect
        endif
        if FAMILY == F_14K22
        setting PCLKEN, ON, USER_PCLKEN
        setting BORV, 27, USER_BORV
        setting MCLRE, ON, USER_MCLRE
        setting BBSIZ, OFF, USER_BBSIZ
        endif
        if FAMILY == F_26K22
        setting PRICLKEN, ON, USER_PRICLKEN
        setting BORV, 285, USER_BORV
        setting CCP2MX, PORTC1, USER_CCP2MX
        setting PBADEN, OFF, USER_PBADEN
        setting MCLRE, EXTMCLR, USER_MCLRE
        endif
        if FAMILY == F_4321 || FAMILY == F_4520 || FAMILY == F_4620 || FAMILY == F_4550
        setting PWRT, ON, USER_PWRT
        setting WDT, OFF, USER_WDT
        setting LPT1OSC, OFF, USER_LPT1OSC
        setting MCLRE, ON, USER_MCLRE
        if BOR_HIGH
        setting BORV, 1, USER_BORV
        else
        setting BORV, 2, USER_BORV
        endif
        endif
        if FAMILY == F_4321
        setting BOR, ON, USER_BOR
        setting CCP2MX, RC1, USER_CCP2MX
        setting PBADEN, DIG, USER_PBADEN
        setting BBSIZ, BB256, USER_BBSIZ
        endif
        if FAMILY == F_4520 || FAMILY == F_4620
        setting BOREN, SBORDIS, USER_BOREN
        setting CCP2MX, PORTC, USER_CCP2MX
        setting PBADEN, OFF, USER_PBADEN
        endif
        if FAMILY == F_4550
        setting BOR, ON, USER_BOR
        setting CCP2MX, ON, USER_CCP2MX
        setting PBADEN, OFF, USER_PBADEN
        setting VREGEN, OFF, USER_VREGEN
        endif

; The oscillator, in each family's own words; not for user_config.inc, since the bootloader's
; timing and line rate follow from it.
        if FAMILY == F_4550
        ; Full-speed USB wants 48 MHz, which the 96 MHz PLL gives divided by 2; without the PLL
        ; no source here gives it.
        if OSCILLATOR == OSC_XTAL_PLL
        config  USBDIV = 2
        else
        config  USBDIV = 1
        endif
        endif
        if FAMILY == F_26K22 && (OSCILLATOR == OSC_XTAL || OSCILLATOR == OSC_XTAL_PLL)
        ; The crystal's drive: high power above 16 MHz, medium up to it.
        if CRYSTAL_HZ > 16000000
        config  FOSC = HSHP
        else
        config  FOSC = HSMP
        endif
        endif
        if OSCILLATOR == OSC_XTAL
        if FAMILY == F_14K22
        config  FOSC = HS, PLLEN = OFF
        endif
        if FAMILY == F_26K22
        config  PLLCFG = OFF
        endif
        if FAMILY == F_4550
        config  FOSC = HS, CPUDIV = OSC1_PLL2, PLLDIV = 1
        endif
        if FAMILY != F_14K22 && FAMILY != F_26K22 && FAMILY != F_4550
        config  OSC = HS
        endif
        endif
        if OSCILLATOR == OSC_XTAL_PLL
        if FAMILY == F_14K22
        config  FOSC = HS, PLLEN = ON
        endif
        if FAMILY == F_26K22
        config  PLLCFG = ON
        endif
        if FAMILY == F_4550
        config  FOSC = HSPLL_HS
        if PLL_DIVIDER == 1
        config  PLLDIV = 1
        endif
        if PLL_DIVIDER == 2
        config  PLLDIV = 2
        endif
        if PLL_DIVIDER == 3
        config  PLLDIV = 3
        endif
        if PLL_DIVIDER == 4
        config  PLLDIV = 4
        endif
        if PLL_DIVIDER == 5
        config  PLLDIV = 5
        endif
        if CPU_DIVIDER == 2
        config  CPUDIV = OSC1_PLL2
        endif
        if CPU_DIVIDER == 3
        config  CPUDIV = OSC2_PLL3
        endif
        if CPU_DIVIDER == 4
        config  CPUDIV = OSC3_PLL4
        endif
        if CPU_DIVIDER == 6
        config  CPUDIV = OSC4_PLL6
        endif
        endif
        if FAMILY != F_14K22 && FAMILY != F_26K22 && FAMILY != F_4550
        config  OSC = HSPLL
        endif
        endif
        if OSCILLATOR == OSC_INTOSC || OSCILLATOR == OSC_INTOSC_PLL
        ; The PLL on the internal oscillator is turned on by the code (OSCTUNE), not here.
        if FAMILY == F_1220 || FAMILY == F_4321
        config  OSC = INTIO2
        endif
        if FAMILY == F_4520 || FAMILY == F_4620
        config  OSC = INTIO67
        endif
        if FAMILY == F_14K22
        config  FOSC = IRC, PLLEN = OFF
        endif
        if FAMILY == F_26K22
        config  FOSC = INTIO67, PLLCFG = OFF
        endif
        if FAMILY == F_4550
        config  FOSC = INTOSCIO_EC, CPUDIV = OSC1_PLL2, PLLDIV = 1
        endif
        endif

; A block's bytes arrive back to back; the loop that takes them runs at most 36 instruction
; cycles a byte (receive_block: 10 to fetch and store it through wait_byte, 17 for the CRC, 5 to
; leave the number out of it, 4 to loop). A byte lasts 10 bits: a rate that gives it fewer than
; 40 cycles would leave too little to spare before the receiver overruns.
        if CLOCK_HZ / 4 * 10 / BAUD < 40
        error   "BAUD is too fast for the bootloader at this CLOCK_HZ: a byte must last 40 instruction cycles or more"
        endif

APP_START       equ     0x200
BOOT_END        equ     0x200           ; first byte the bootloader may not occupy

; Timer0, 16 bits, Fosc/4 through the 1:256 prescaler. T0SE, which does nothing while Timer0
; counts the instruction clock, marks the whole window: set as it starts and kept by a block.
T0CON_VALUE     equ     b'10010111'
; The power-up window: the same timer through a smaller prescaler (T0PS), so that a "second"
; lasts 1000 >> (7 - T0PS) ms, or whole seconds through 1:256. A "C" starts each of its periods.
; With the PLL on the internal oscillator the window is two periods: the PLL locks within 2 ms
; of the code turning it on, and the first "C" may go out at a wrong rate.
        if POWER_UP_MS >= 1000 || POWER_UP_MS == 0
POWER_UP_T0PS   equ     7
POWER_UP_PERIODS equ    POWER_UP_MS / 1000
        else
POWER_UP_T0PS   set     7
        while POWER_UP_T0PS > 0 && ((1000000 >> (8 - POWER_UP_T0PS)) + 999) / 1000 >= POWER_UP_MS
POWER_UP_T0PS   set     POWER_UP_T0PS - 1
        endw
        if OSCILLATOR == OSC_INTOSC_PLL && POWER_UP_T0PS > 0
POWER_UP_T0PS   set     POWER_UP_T0PS - 1
POWER_UP_PERIODS equ    2
        else
POWER_UP_PERIODS equ    1
        endif
        endif
T0CON_POWER_UP  equ     b'10000000' | POWER_UP_T0PS
; After an external reset or RESET the power-up window comes first where it is shorter than a
; second.
QUICK_START     equ     POWER_UP_MS != 0 && POWER_UP_T0PS != 7
; The time-outs load TMR0H only: a second is the nearest multiple of 256 ticks.
SECOND_TMR0H    equ     256 - (CLOCK_HZ / 4 / 256 + 128) / 256
        if SECOND_TMR0H < 1
        error   "CLOCK_HZ is too fast for the one-second time-out"
        endif
        if SECOND_TMR0H > 254
        error   "CLOCK_HZ is too slow for the bootloader's time-outs"
        endif

SOH             equ     0x01
EOT             equ     0x04
ACK             equ     0x06
NAK             equ     0x15

; The application's first row is erased in flash: INTCON's INT0IE, which does nothing while GIE
; is clear, as it stays in the bootloader. Every reset clears it, and so does the application's
; start; a session that begins with it set finds the row erased still.
HOLDING         equ     INT0IE

; What the application finds of the reset that started the part.
boot_rcon       equ     0x5E                ; RCON as it was
boot_stkptr     equ     0x5F                ; STKPTR as it was: STKFUL, STKUNF (the pointer is 0)

        cblock  0x00                        ; access RAM (0x00-0x5F on every part)
        last_block                          ; number of the last block accepted
        seconds_left
        count
        mismatch                            ; compare_row: the bits in which the row differed
        erased                              ; compare_row: all the row's bytes ANDed together
        crc_hi
        crc_lo
        crc_x
        endc

; Bank 0 (BSR = 0), within the 256 bytes of RAM the smallest parts have.
held_row        equ     0x01E               ; the row at APP_START, written back last
block_number    equ     0x060               ; the block as it arrives: its number, the number's
block_complement equ    0x061               ; complement,
record          equ     0x062               ; the 128 record bytes and the 2 CRC bytes

; BSR, TBLPTRU and EEADRH are 0 after every reset and stay so: records are reached with BSR = 0,
; program memory ends at 0xFFFF at the most (a table pointer moved past it is brought back before
; the next read or write), and EEPROM records only reach bytes 0-255.
; Rows are compared from their last byte down: TBLPTR at the row's last byte, FSR0 at the last of
; the 64 bytes it must hold.

; The start of the code and small routines fill the gaps between the vectors.
        org     0x0000
        if FAMILY == F_1220
        nop                                 ; errata: the first instruction after a reset may be lost
        endif
        movlw   low(BRG_VALUE)
        movwf   UART_SPBRG
        if EUSART_BRG16 && FAMILY != F_1220
        bsf     UART_BAUDCON, BRG16
        endif
        if !EUSART_BRG16
        movlw   TXSTA_VALUE                 ; for bootloader's first instruction
        endif
        bra     bootloader

        org     0x0008
        bra     APP_START + 0x08            ; high-priority interrupts belong to the application

; The whole window: after an external reset or RESET (after its power-up window, where that is
; shorter than a second), and again while the part holds no application.
session_start:
        movlw   T0CON_VALUE
        movwf   T0CON
        movlw   BOOT_WINDOW_S
        bra     start_window

count_64:
        movlw   64
        movwf   count
done:
        return

        org     0x0018
        bra     APP_START + 0x18            ; so do low-priority ones

; TBLPTR at the last byte of the application's first row, FSR0 at held_row's.
point_to_application_row:
        movlw   high(APP_START)
        movwf   TBLPTRH
        movlw   low(APP_START) + 63
        movwf   TBLPTRL
        lfsr    0, held_row + 63
        bra     count_64

; Checks the record in the buffer and puts it into the part. Z set when it is there and read back
; equal; Z clear, with nothing written, for a record of an unknown kind, with filler that is not
; zero, or aimed at a misaligned row, at the bootloader or past the end of the part's flash.
take_record:
        ; Both kinds end in zero filler: 124 bytes of an EEPROM record (kind 0), 61 of any other.
        lfsr    0, record + 127
        movlw   124
        tstfsz  record, BANKED
        movlw   61
        movwf   count
check_filler:
        movf    POSTDEC0, w
        bnz     done
        decfsz  count, f
        bra     check_filler
        movf    record, w, BANKED
        bz      eeprom_record
        xorlw   1
        bnz     done                        ; unknown kind
        movf    record + 2, w, BANKED
        andlw   0x3F
        bnz     done                        ; not the start of a 64-byte row
        movlw   high(BOOT_END)
        subwf   record + 1, w, BANKED       ; row - 2: 0xFE or 0xFF for the bootloader's own rows
        sublw   FLASH_BYTES / 256 - 3       ; (end - 1) - row: a borrow, never zero, for those and
        bnc     done                        ; for rows past the end

program_record:
        btfsc   INTCON, HOLDING
        bra     row_held
        ; First program record of this upload: the application's first row, kept in held_row
        ; since the session began (and replaced there if the upload brings its own), is erased
        ; in flash before anything else is written.
        rcall   point_to_application_row
        rcall   erase_row
        bsf     INTCON, HOLDING
row_held:
        movff   record + 1, TBLPTRH
        movf    record + 2, w, BANKED
        iorlw   63
        movwf   TBLPTRL
        lfsr    0, record + 3 + 63
        movlw   high(APP_START)
        xorwf   record + 1, w, BANKED
        iorwf   record + 2, w, BANKED
        bnz     program_row
        lfsr    1, held_row + 63            ; the first row waits for EOT
        rcall   count_64
hold_row:
        movff   POSTDEC0, POSTDEC1
        decfsz  count, f
        bra     hold_row
        return                              ; Z still set from the address test

; Puts the 64 bytes into the row and reads it back. A row that holds them already is left alone;
; an erased one is written without an erase. The holding registers take WRITE_BLOCK bytes, so a
; row goes in as 64 / WRITE_BLOCK writes. Z set when the row holds the bytes.
program_row:
        rcall   compare_row
        bz      done                        ; nothing to do: no erase, no write
        tblrd+*                             ; to the row's first byte (FSR0 stays below the data's)
        if WRITE_BLOCK >= 32
        incfsz  erased, w                   ; 0xFF + 1 = 0: every byte erased, no need to erase
        endif
        rcall   erase_row                   ; TBLPTR stays where it was
        rcall   count_64
fill_latches:
        movff   PREINC0, TABLAT             ; FSR0 ends at the data's last byte
        tblwt*+
        if WRITE_BLOCK < 64
        movf    TBLPTRL, w
        andlw   WRITE_BLOCK - 1
        btfsc   STATUS, Z                   ; the block is full
        rcall   write_block
        endif
        decfsz  count, f
        bra     fill_latches
        tblrd*-                             ; to the row's last byte (below 0x10000 again)
        if WRITE_BLOCK == 64
        movlw   (1 << EEPGD) | (1 << WREN)  ; the holding registers take the whole row: WR
        rcall   unlock_and_write            ; writes the block TBLPTR is in
        endif
; Reads the row down from TBLPTR against the bytes down from FSR0, leaving both below them. Z set
; when they are equal.
compare_row:
        rcall   count_64
        clrf    mismatch
        setf    erased
compare_byte:
        tblrd*-
        if FAMILY == F_458
        dw      0xFFFF                      ; errata: a table read across 0x4000 needs it
        endif
        movf    TABLAT, w
        andwf   erased, f
        xorwf   POSTDEC0, w
        iorwf   mismatch, f                 ; any difference leaves a bit set
        decfsz  count, f
        bra     compare_byte
        movf    mismatch, f
        return

eeprom_record:
        movf    record + 1, w, BANKED
        bnz     done
        movff   record + 2, EEADR
        rcall   eeprom_holds_it
        bz      done                        ; a byte that holds the value already is not written
        xorwf   EEDATA, f                   ; EEDATA ^ (EEDATA ^ value): the value
        movlw   1 << WREN
        rcall   unlock_and_write
wait_eeprom:
        if WATCHDOG
        clrwdt
        endif
        btfsc   EECON1, WR                  ; an EEPROM write runs on beside the CPU (~4 ms)
        bra     wait_eeprom
; Z set when the EEPROM byte at EEADR holds the record's value.
eeprom_holds_it:
        clrf    EECON1                      ; EEPGD = CFGS = 0: data EEPROM
        bsf     EECON1, RD
        movf    EEDATA, w                   ; errata (18F452 family): right after RD
        xorwf   record + 3, w, BANKED
        return

bootloader:
        driver_off                          ; the bus is the host's
        #ifdef DE_BIT
        bcf     DE_TRIS, DE_BIT
        #endif
        #ifdef LED_BIT
        if LED_LOW
        bcf     LED_LAT, LED_BIT
        else
        bsf     LED_LAT, LED_BIT
        endif
        bcf     LED_TRIS, LED_BIT           ; lit while the bootloader waits and works
        #endif
        if EUSART_BRG16
        if FAMILY == F_1220
        bsf     UART_BAUDCON, BRG16
        endif
        if high(BRG_VALUE) != 0             ; SPBRGH is 0 after reset
        movlw   high(BRG_VALUE)
        movwf   UART_SPBRGH
        endif
        endif
        if OSCILLATOR == OSC_INTOSC || OSCILLATOR == OSC_INTOSC_PLL
        movlw   IRCF << 4                   ; SCS = 00: the configuration's choice, the internal block
        movwf   OSCCON
        endif
        if OSCILLATOR == OSC_INTOSC_PLL
        bsf     OSCTUNE, PLLEN              ; after IRCF; it locks within 2 ms (a first "C" may be lost)
        endif
        if FAMILY == F_1220
        setf    ADCON1                      ; RB1 (TX) and RB4 (RX) are AN5 and AN6 at reset
        endif
        if FAMILY == F_14K22
        bcf     ANSELH, ANS11               ; RB5 (RX) is AN11 at reset
        endif
        if FAMILY == F_26K22 && UART == 1
        movff   TBLPTRU, ANSELC             ; 0: RC6 (TX) and RC7 (RX) are AN18 and AN19 at reset
        endif                               ; (RB6 and RB7, TX2 and RX2, are digital)
        if EUSART_BRG16
        movlw   TXSTA_VALUE
        endif
        movwf   UART_TXSTA
        ; The TX and RX pins' TRIS bits stay set, as reset leaves them: the serial port drives TX.
        movlw   (1 << SPEN) | (1 << CREN)
        movwf   UART_RCSTA

        ; The cause of this reset, kept for the application; then RCON and STKPTR made ready to
        ; tell the next one. STKFUL and STKUNF stay set until software or a power-up clears them,
        ; and TO stays 0 after a watchdog time-out until CLRWDT, SLEEP or a power-up sets it:
        ; left so, a later external reset would read as another stack or watchdog reset.
        movff   STKPTR, boot_stkptr
        clrf    STKPTR
        movff   RCON, boot_rcon
        movlw   (1 << NOT_RI) | (1 << NOT_POR) | (1 << NOT_BOR)
        iorwf   RCON, f
        clrwdt
        btfsc   boot_rcon, NOT_TO
        tstfsz  boot_stkptr
        bra     try_application             ; a watchdog or stack reset: the application's own
                                            ; recovery, at once
        if !QUICK_START
        btfsc   boot_rcon, NOT_BOR          ; 0 after a brown-out, and after a power-up too
        bra     session_start               ; an external reset (MCLR) or RESET
        endif
        if POWER_UP_MS == 0
        bra     try_application             ; a power-up or brown-out
        else
        ; After a power-up or brown-out: one "C" and a listen as long as POWER_UP_MS, for an
        ; uploader that waits already (a USB adapter may hold the part's bytes 16 ms before the
        ; host sees them). After an external reset or RESET, where the listen is under a
        ; second, the same comes first and the whole window after it: the host whose opening of
        ; the line pulled MCLR low through DTR, or that sent the application its command to
        ; reset, sets its line rate only after that, and misses the first "C"; it hears the next
        ; one a listen later, not a second. An uploader that waits already answers the first.
power_up:
        movlw   T0CON_POWER_UP
        movwf   T0CON
        movlw   POWER_UP_PERIODS
        endif
start_window:
        movwf   seconds_left                ; "seconds" of the timer as T0CON has it
        clrf    last_block
        ; The application's first row into held_row: an upload that brings no row of its own
        ; for it writes it back as it was at its EOT (a row that holds it already is not written).
        rcall   point_to_application_row
keep_row:
        tblrd*-
        if FAMILY == F_458
        dw      0xFFFF                      ; errata: a table read across 0x4000 needs it
        endif
        movff   TABLAT, POSTDEC0
        decfsz  count, f
        bra     keep_row
ask:
        ; A second without a block: "C", in an upload too, where the sender waits for an answer
        ; it missed (it sends its block again at once, and may show the "C" as an odd answer).
        movlw   'C'
reply:
        driver_on
        movwf   UART_TXREG                  ; the line is idle: the last byte on it, if any, left
                                            ; a block or more ago
listen:
        movlw   SECOND_TMR0H                ; a second
        rcall   start_timer
        bra     classify
wait_block:
        rcall   wait_byte
classify:
        bc      second_passed
        xorlw   SOH
        bz      got_block
        xorlw   SOH ^ EOT
        bnz     wait_block                  ; noise between blocks; the second runs on

got_eot:
        ; A real EOT is followed by silence while the sender waits for the answer; a block whose
        ; SOH a line error turned into EOT is followed by the rest of the block.
        rcall   wait_for_quiet
        bnc     refuse
        ; All records are in: only now the application's first row goes back to flash. Until
        ; here it was erased, so a part whose upload stopped never starts a mixed program.
        rcall   point_to_application_row
        rcall   program_row
        bnz     refuse                      ; still held: a repeated EOT tries again
        movlw   ACK
        driver_on
        movwf   UART_TXREG
        rcall   wait_for_quiet              ; the ACK leaves the line before the application
        bra     try_application             ; takes the serial port over

got_block:
        ; The block's 132 bytes arrive back to back, and must be in before the second the SOH
        ; was awaited in runs out. A sender that sends a block as soon as the answer to the one
        ; before arrives has the whole second; one that waited nearly a second first gets NAK and
        ; sends the block again at once.
        if POWER_UP_T0PS != 7
        movlw   (1 << T0PS2) | (1 << T0PS1) | (1 << T0PS0)
        iorwf   T0CON, f                    ; a block in the power-up window: the rest of it
        endif                               ; lasts 1:256 ticks from here (T0SE stays clear)
        lfsr    0, block_number
receive_block:
        rcall   wait_byte                   ; a framing error goes with the byte: the CRC sees it
        bc      refuse                      ; the block did not arrive within the second
        movwf   POSTINC0
        ; The CRC runs over the record and its own two bytes while they arrive: when they agree
        ; it ends at zero. CRC-16/XMODEM (polynomial 0x1021), a byte at a time: with x = high ^
        ; byte and x ^= x >> 4, the new CRC is (low << 8) ^ (x << 12) ^ (x << 5) ^ x.
        xorwf   crc_hi, w
        movwf   crc_x
        swapf   WREG, w
        andlw   0x0F
        xorwf   crc_x, f                    ; x ^= x >> 4
        swapf   crc_x, w
        andlw   0xF0
        xorwf   crc_lo, w
        movwf   crc_hi                      ; high = low ^ x << 4 ...
        swapf   crc_x, w
        rlncf   WREG, w                     ; x rotated left by 5
        movwf   crc_lo
        andlw   0x1F
        xorwf   crc_hi, f                   ; ... ^ x >> 3
        xorwf   crc_lo, f                   ; x << 5
        movf    crc_x, w
        xorwf   crc_lo, f                   ; low = x ^ x << 5
        movlw   low(record)                 ; the number and its complement are outside the CRC:
        cpfsgt  FSR0L                       ; it starts after them
        clrf    crc_hi
        cpfsgt  FSR0L
        clrf    crc_lo
        movlw   low(record + 130)
        cpfseq  FSR0L
        bra     receive_block
        comf    block_complement, w, BANKED
        xorwf   block_number, w, BANKED
        iorwf   crc_hi, w
        iorwf   crc_lo, w
        bnz     refuse                      ; a bad CRC, or a number that does not match its complement
        movf    last_block, w
        subwf   block_number, w, BANKED
        bz      take_block                  ; the same number again (below)
        decfsz  WREG, w
        bra     refuse                      ; out of sequence
        incf    last_block, f
take_block:
        ; A block numbered as the last one is that block again, its ACK lost, or a block it was
        ; refused; or, since the number is outside the CRC, the next block with its number turned
        ; into this one by a line error. Taking the record settles each case, and never
        ; acknowledges a record the part does not hold: a row or byte that holds its record
        ; already is not written again.
        rcall   take_record
        bnz     refuse
        #ifdef LED_BIT
        btg     LED_LAT, LED_BIT            ; a block taken
        #endif
        movlw   IDLE_LIMIT_S
        movwf   seconds_left
        movlw   ACK
        bra     reply

refuse:
        ; Let the rest of a damaged block arrive first, so that none of its bytes is taken for
        ; the start of the next one.
        rcall   wait_for_quiet
        bnc     refuse
        movlw   NAK
        bra     reply

        if WRITE_BLOCK < 64
; Writes the holding registers into the block TBLPTR points into, from just past it.
write_block:
        tblrd*-                             ; back inside the block: WR writes the block TBLPTR is in
        movlw   (1 << EEPGD) | (1 << WREN)
        rcall   unlock_and_write
        tblrd*+
        return
        endif

; Erases the 64-byte row TBLPTR points into.
erase_row:
        movlw   (1 << EEPGD) | (1 << FREE) | (1 << WREN)
; EECON1 = W, then the unlock sequence and WR. Interrupts stay disabled in the bootloader, so
; nothing comes between the 0x55/0xAA writes and WR. A flash erase or write stalls the CPU until
; it is done and then clears WR.
unlock_and_write:
        if WATCHDOG
        clrwdt                              ; a write stalls the CPU for 2 ms; the watchdog runs on
        endif
        movwf   EECON1
        movlw   0x55
        movwf   EECON2
        movlw   0xAA
        movwf   EECON2
        bsf     EECON1, WR
        bcf     EECON1, WREN                ; does not stop a write under way
        return

; C set once the line has been quiet for 256 timer ticks (6.5 ms at 40 MHz); C clear as soon as
; a byte arrives, in W.
wait_for_quiet:
        setf    WREG
; The next byte in W with C clear, or C set after (256 - W) * 256 timer ticks without one.
start_timer:
        movwf   TMR0H                       ; buffered: it reaches the timer with TMR0L
        clrf    TMR0L
        bcf     INTCON, TMR0IF
; The same, with the timer as it runs.
wait_byte:
        btfss   UART_PIR, UART_RCIF
        bra     no_byte
        movf    UART_RCREG, w
        bcf     STATUS, C
        return
no_byte:
        if WATCHDOG
        clrwdt
        endif
        #ifdef DE_BIT
        ; The driver off once the last stop bit has left the shift register (TRMT; TXIF would
        ; release it with a byte still going out); a wait for a byte follows every send.
        btfsc   UART_TXSTA, TRMT
        driver_off
        #endif
        btfss   INTCON, TMR0IF
        bra     wait_byte
        bcf     UART_RCSTA, CREN            ; an overrun stops the receiver until CREN is cycled
        bsf     UART_RCSTA, CREN
        bsf     STATUS, C
        return

code_end:

; The end of the boot block runs into the application at APP_START: its size, as the code below
; has it, places it there.
FINAL_BYTES     set     24
        if QUICK_START
FINAL_BYTES     set     FINAL_BYTES + 4
        endif
        if EUSART_BRG16
FINAL_BYTES     set     FINAL_BYTES + 2
        endif
        if FAMILY == F_1220 || FAMILY == F_14K22
FINAL_BYTES     set     FINAL_BYTES + 2
        endif
        if FAMILY == F_26K22 && UART == 1
FINAL_BYTES     set     FINAL_BYTES + 4
        endif
        #ifdef LED_BIT
FINAL_BYTES     set     FINAL_BYTES + 2
        #endif
        #ifdef DE_BIT
FINAL_BYTES     set     FINAL_BYTES + 2
        #endif
        if code_end > BOOT_END - FINAL_BYTES
        error   "The bootloader is larger than 512 bytes"
        endif
        org     BOOT_END - FINAL_BYTES

second_passed:
        decfsz  seconds_left, f
        bra     ask
        ; The window is over, or the sender went silent in the middle of an upload: start the
        ; application if there is one, else forget the upload and ask again. An upload that got
        ; as far as program memory left the application's first row erased. A power-up window
        ; that an external reset or RESET opened leads into the whole window, whether a block
        ; came in it or not: it alone ends with T0SE clear and RCON's BOR set.
        if QUICK_START
        btfss   T0CON, T0SE
        btfss   boot_rcon, NOT_BOR
        endif
        bra     try_application
whole_window:
        bra     session_start               ; beyond a conditional branch's reach from below
try_application:
        rcall   point_to_application_row
        rcall   compare_row                 ; against held_row: only what is erased counts here
        incf    erased, w                   ; 0xFF + 1 = 0: every byte erased, nothing to run
        bz      whole_window                ; ask for an upload again

start_application:
        ; The application finds the serial port, its pins and Timer0 as a reset leaves them. The
        ; last byte sent has left the line: an ACK was followed by a quiet wait, a "C" by a wait
        ; for a block.
        clrf    UART_RCSTA
        clrf    UART_TXSTA
        if EUSART_BRG16
        clrf    UART_BAUDCON                ; BRG16 back to 0, as code for any PIC18 expects
        endif
        setf    T0CON
        if FAMILY == F_1220
        clrf    ADCON1
        endif
        if FAMILY == F_14K22
        bsf     ANSELH, ANS11
        endif
        if FAMILY == F_26K22 && UART == 1
        movff   T0CON, ANSELC               ; 0xFF, as at reset
        endif
        clrf    INTCON                      ; TMR0IF and HOLDING too
        #ifdef LED_BIT
        bsf     LED_TRIS, LED_BIT           ; the LED's pin an input, as at reset
        #endif
        #ifdef DE_BIT
        bsf     DE_TRIS, DE_BIT             ; the driver enable's pin an input, as at reset
        #endif
        if $ != APP_START
        error   "The boot block's end is not where FINAL_BYTES puts it"
        endif
        end
