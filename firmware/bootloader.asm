; Serial bootloader for the PIC18F4620 and PIC18F2620. It takes a loader image (128-byte records)
; over XMODEM-CRC, programs each record before it acknowledges it, and starts the application at
; 0x200. It lives in 0x0000-0x01FF and never writes there.
;
; Settings, each of which can be given on the gpasm command line:
;   gpasm -p p18f2620 -D CLOCK_HZ=20000000 -D BAUD=57600 -o bootloader.hex bootloader.asm
;   the part        -p p18f4620 or -p p18f2620
;   CLOCK_HZ        Fosc; 40 MHz is a 10 MHz crystal with the 4x PLL (the configuration below)
;   BAUD            line rate; refused when the baud-rate generator misses it by more than 2 %
;   BOOT_WINDOW_S   seconds after reset to wait for an upload before starting the application
;   IDLE_LIMIT_S    seconds of silence after which an unfinished upload is given up

        #ifndef CLOCK_HZ
        #define CLOCK_HZ 40000000
        #endif
        #ifndef BAUD
        #define BAUD 115200
        #endif
        #ifndef BOOT_WINDOW_S
        #define BOOT_WINDOW_S 5
        #endif
        #ifndef IDLE_LIMIT_S
        #define IDLE_LIMIT_S 10
        #endif

        #include <p18cxxx.inc>
        radix   dec
        errorlevel -302             ; the record buffers are reached through BSR, set once

        ; HS crystal with the PLL; watchdog off (a flash erase or write stalls the CPU for 2 ms
        ; and the application decides on its own watchdog through SWDTEN); brown-out reset at
        ; about 4.3 V, below which 40 MHz and flash writes are not safe; LVP off so that RB5 stays
        ; a port pin and a floating PGM pin cannot enter programming mode; the extended
        ; instruction set off, as this code and most C compilers assume; PORTB digital at reset;
        ; no code protection, so a programmer can read the part back.
        config  OSC = HSPLL, FCMEN = OFF, IESO = OFF
        config  PWRT = ON, BOREN = SBORDIS, BORV = 1
        config  WDT = OFF, WDTPS = 32768
        config  CCP2MX = PORTC, PBADEN = OFF, LPT1OSC = OFF, MCLRE = ON
        config  STVREN = ON, LVP = OFF, XINST = OFF, DEBUG = OFF
        config  CP0 = OFF, CP1 = OFF, CP2 = OFF, CP3 = OFF, CPB = OFF, CPD = OFF
        config  WRT0 = OFF, WRT1 = OFF, WRT2 = OFF, WRT3 = OFF, WRTB = OFF, WRTC = OFF, WRTD = OFF
        config  EBTR0 = OFF, EBTR1 = OFF, EBTR2 = OFF, EBTR3 = OFF, EBTRB = OFF

APP_START       equ     0x200
BOOT_END        equ     0x200           ; first byte the bootloader may not occupy

; EUSART with BRG16 = 1 and BRGH = 1: rate = Fosc / (4 (n + 1)), n rounded to the nearest.
BRG_VALUE       equ     (CLOCK_HZ + 2 * BAUD) / (4 * BAUD) - 1
ACTUAL_BAUD     equ     CLOCK_HZ / (4 * (BRG_VALUE + 1))
        if BRG_VALUE < 0 || BRG_VALUE > 65535
        error   "BAUD cannot be reached from CLOCK_HZ"
        endif
        if ACTUAL_BAUD * 50 > BAUD * 51 || ACTUAL_BAUD * 50 < BAUD * 49
        error   "The baud-rate error for this CLOCK_HZ and BAUD is more than 2 %"
        endif

; Timer0, 16 bits, Fosc/4 through the 1:256 prescaler.
T0CON_VALUE     equ     b'10000111'
; The time-outs load TMR0H only: a second is the nearest multiple of 256 ticks.
SECOND_TMR0H    equ     256 - (CLOCK_HZ / 4 / 256 + 128) / 256
        if SECOND_TMR0H < 1
        error   "CLOCK_HZ is too fast for the one-second time-out"
        endif

SOH             equ     0x01
EOT             equ     0x04
ACK             equ     0x06
NAK             equ     0x15

; Flags
IN_TRANSFER     equ     0                   ; a block was accepted: no more "C", no start window
HOLDING         equ     1                   ; the application's first row is in held_row

        cblock  0x00                        ; access RAM
        flags
        last_block                          ; number of the last block accepted
        seconds_left
        block_number
        block_complement
        count
        bit_count
        crc_hi
        crc_lo
        endc

record          equ     0x080               ; bank 0 (BSR = 0): 128 record bytes, 2 CRC bytes
held_row        equ     0x200               ; the row at APP_START, written back last

; BSR, TBLPTRU and EEADRH are 0 after every reset and stay so: records are reached with BSR = 0,
; program memory ends at 0xFFFF (a table read past it is undone before the next one), and EEPROM
; records only reach bytes 0-255 (gpsim's 18F4620 even lacks EEADRH).

; The start of the code and small routines fill the gaps between the vectors.
        org     0x0000
        movlw   low(BRG_VALUE)
        movwf   SPBRG
        bsf     BAUDCON, BRG16
        bra     bootloader

        org     0x0008
        bra     APP_START + 0x08            ; high-priority interrupts belong to the application

; Z set when the W bytes from FSR0 on are all zero.
all_zero:
        movwf   count
next_zero:
        movf    POSTINC0, w
        bnz     done
        decfsz  count, f
        bra     next_zero
done:
        return

        org     0x0018
        bra     APP_START + 0x18            ; so do low-priority ones

; W to the line. TRMT, not TXIF, says when TXREG may be written: polling TXIF and writing TXREG
; back to back can lose a byte in gpsim, and waiting for the shift register is as right on silicon.
send_byte:
        btfss   TXSTA, TRMT
        bra     send_byte
        movwf   TXREG
        return

point_to_application_row:
        movlw   high(APP_START)
        movwf   TBLPTRH
        clrf    TBLPTRL
        return

; Z clear when the application's first row holds anything but erased cells.
application_present:
        rcall   point_to_application_row
        movlw   64
        movwf   count
look_for_program:
        tblrd*+
        incf    TABLAT, w                   ; 0xFF + 1 = 0: erased
        bnz     done
        decfsz  count, f
        bra     look_for_program
        return

; Checks the record in the buffer and puts it into the part. Z set when it is there and read back
; equal; Z clear, with nothing written, for a record of an unknown kind, with filler that is not
; zero, or aimed at a misaligned row or at the bootloader.
take_record:
        lfsr    0, record + 67              ; both kinds end in zero filler
        movlw   61
        rcall   all_zero
        bnz     done
        movf    record, w, BANKED
        bz      eeprom_record
        xorlw   1
        bnz     done                        ; unknown kind
        movf    record + 2, w, BANKED
        andlw   0x3F
        bnz     done                        ; not the start of a 64-byte row
        movlw   high(BOOT_END)
        subwf   record + 1, w, BANKED
        bnc     done                        ; the bootloader's own rows (W = 0xFE or 0xFF: Z clear)

program_record:
        btfsc   flags, HOLDING
        bra     row_held
        ; First program record of this upload: keep the application's first row in RAM (it is
        ; replaced if the upload brings its own) and erase it in flash before anything else.
        rcall   point_to_application_row
        lfsr    0, held_row
        movlw   64
        movwf   count
keep_row:
        tblrd*+
        movff   TABLAT, POSTINC0
        decfsz  count, f
        bra     keep_row
        tblrd*-                             ; back inside the row for the erase
        rcall   erase_row
        bsf     flags, HOLDING
row_held:
        movff   record + 1, TBLPTRH
        movff   record + 2, TBLPTRL
        lfsr    0, record + 3
        movlw   high(APP_START)
        xorwf   record + 1, w, BANKED
        iorwf   record + 2, w, BANKED
        bnz     program_row
        lfsr    1, held_row                 ; the first row waits for EOT
        movlw   64
        movwf   count
hold_row:
        movff   POSTINC0, POSTINC1
        decfsz  count, f
        bra     hold_row
        return                              ; Z still set from the address test

; Erases the 64-byte row TBLPTR points into, writes the 64 bytes at FSR0 into it in one write
; (the holding registers are a whole row wide) and reads it back. Z set when the row holds them.
program_row:
        rcall   erase_row                   ; TBLPTR stays where it was
        movlw   64
        movwf   count
fill_latches:
        movff   POSTINC0, TABLAT
        tblwt*+
        decfsz  count, f
        bra     fill_latches
        tblrd*-                             ; back inside the row: WR writes the row TBLPTR is in
        movlw   (1 << EEPGD) | (1 << WREN)
        rcall   unlock_and_write
        movlw   64
        movwf   count
        movf    POSTDEC0, w                 ; to the last byte written
verify_row:
        tblrd*-                             ; from the top of the row down
        movf    TABLAT, w
        xorwf   POSTDEC0, w
        bnz     done
        decfsz  count, f
        bra     verify_row
        return

eeprom_record:
        lfsr    0, record + 4
        movlw   63
        rcall   all_zero
        bnz     done
        movf    record + 1, w, BANKED
        bnz     done
        movff   record + 2, EEADR
        movff   record + 3, EEDATA
        movlw   1 << WREN
        rcall   unlock_and_write
wait_eeprom:
        btfsc   EECON1, WR                  ; an EEPROM write runs on beside the CPU (~4 ms)
        bra     wait_eeprom
        bsf     EECON1, RD
        movf    EEDATA, w
        xorwf   record + 3, w, BANKED
        return

bootloader:
        if high(BRG_VALUE) != 0             ; SPBRGH is 0 after reset
        movlw   high(BRG_VALUE)
        movwf   SPBRGH
        endif
        movlw   (1 << TXEN) | (1 << BRGH)
        movwf   TXSTA
        ; TRISC<7:6> stay set, as reset leaves them: the EUSART drives TX itself
        movlw   (1 << SPEN) | (1 << CREN)
        movwf   RCSTA
        movlw   T0CON_VALUE
        movwf   T0CON

session_start:
        clrf    flags
        clrf    last_block
        movlw   BOOT_WINDOW_S
        movwf   seconds_left
ask:
        btfsc   flags, IN_TRANSFER
        bra     listen
        movlw   'C'
        rcall   send_byte
listen:
        rcall   receive_byte
        bra     classify
wait_block:
        rcall   wait_byte
classify:
        bc      second_passed
        xorlw   SOH
        bz      got_block
        xorlw   SOH ^ EOT
        bz      got_eot
        bra     wait_block                  ; noise between blocks; the second runs on

second_passed:
        decfsz  seconds_left, f
        bra     ask
        ; The window is over, or the sender went silent in the middle of an upload: start the
        ; application if there is one, else forget the upload and ask again. An upload that got
        ; as far as program memory left the application's first row erased.
        rcall   application_present
        bz      session_start

start_application:
        btfss   TXSTA, TRMT                 ; let the last ACK leave the shift register
        bra     start_application
        ; The application finds the EUSART and Timer0 as a reset leaves them.
        clrf    RCSTA
        clrf    TXSTA
        clrf    BAUDCON                     ; BRG16 back to 0, as code for any PIC18 expects
        setf    T0CON
        bcf     INTCON, TMR0IF
        bra     APP_START

got_eot:
        ; A real EOT is followed by silence while the sender waits for the answer; a block whose
        ; SOH a line error turned into EOT is followed by the rest of the block.
        setf    WREG
        rcall   start_timer
        bnc     refuse
        btfss   flags, HOLDING
        bra     acknowledge_eot
        ; All records are in: only now the application's first row goes back to flash. Until
        ; here it was erased, so a part whose upload stopped never starts a mixed program.
        rcall   point_to_application_row
        lfsr    0, held_row
        rcall   program_row
        bnz     refuse                      ; still held: a repeated EOT tries again
acknowledge_eot:
        movlw   ACK
        rcall   send_byte
        rcall   application_present
        bnz     start_application
        bra     session_start               ; nothing runnable: ask for an upload again

got_block:
        rcall   receive_byte
        bc      refuse
        movwf   block_number
        rcall   receive_byte
        bc      refuse
        movwf   block_complement
        clrf    crc_hi
        clrf    crc_lo
        lfsr    0, record
        movlw   130
        movwf   count
receive_record:
        ; The CRC runs over the record and its own two bytes while they arrive: when they agree
        ; it ends at zero, and nothing is left to compute after the last byte.
        rcall   receive_byte
        bc      refuse                      ; a byte missing: a second of silence
        movwf   POSTINC0
        rcall   crc_update
        decfsz  count, f
        bra     receive_record
        movf    crc_hi, w
        iorwf   crc_lo, w
        bnz     refuse
        comf    block_complement, w
        xorwf   block_number, w
        bnz     refuse
        movf    last_block, w
        subwf   block_number, w
        bz      repeated_block
        decfsz  WREG, w
        bra     refuse                      ; out of sequence
new_block:
        rcall   take_record
        bnz     refuse
        incf    last_block, f
        bsf     flags, IN_TRANSFER
acknowledge:
        movlw   IDLE_LIMIT_S
        movwf   seconds_left
        movlw   ACK
        bra     reply

repeated_block:
        btfsc   flags, IN_TRANSFER          ; the block before again, its ACK lost: it is
        bra     acknowledge                 ; programmed already (none before the first)

refuse:
        ; Let the rest of a damaged block arrive first, so that none of its bytes is taken for
        ; the start of the next one: wait for 256 timer ticks (6.5 ms at 40 MHz) of quiet.
        setf    WREG
        rcall   start_timer
        bnc     refuse
        movlw   NAK
reply:
        rcall   send_byte
        bra     listen

; Erases the 64-byte row TBLPTR points into.
erase_row:
        movlw   (1 << EEPGD) | (1 << FREE) | (1 << WREN)
; EECON1 = W, then the unlock sequence and WR. Interrupts stay disabled in the bootloader, so
; nothing comes between the 0x55/0xAA writes and WR. A flash erase or write stalls the CPU until
; it is done and then clears WR.
unlock_and_write:
        movwf   EECON1
        movlw   0x55
        movwf   EECON2
        movlw   0xAA
        movwf   EECON2
        bsf     EECON1, WR
        bcf     EECON1, WREN                ; does not stop a write under way
        return


; CRC-16/XMODEM of crc_hi:crc_lo with the byte in W, a bit at a time (polynomial 0x1021).
crc_update:
        xorwf   crc_hi, f
        movlw   8
        movwf   bit_count
crc_bit:
        bcf     STATUS, C
        rlcf    crc_lo, f
        rlcf    crc_hi, f
        bnc     crc_next
        movlw   0x21
        xorwf   crc_lo, f
        movlw   0x10
        xorwf   crc_hi, f
crc_next:
        decfsz  bit_count, f
        bra     crc_bit
        return

; The next byte in W with C clear, or C set after a second without one.
receive_byte:
        movlw   SECOND_TMR0H
; The same, waiting for (256 - W) * 256 timer ticks.
start_timer:
        movwf   TMR0H                       ; buffered: it reaches the timer with TMR0L
        clrf    TMR0L
        bcf     INTCON, TMR0IF
; The same, with the timer as it runs.
wait_byte:
        btfsc   RCSTA, OERR                 ; an overrun stops the receiver until CREN is cycled
        bcf     RCSTA, CREN
        bsf     RCSTA, CREN
        btfsc   PIR1, RCIF
        bra     take_byte
        btfss   INTCON, TMR0IF
        bra     wait_byte
        bsf     STATUS, C
        return
take_byte:
        movf    RCREG, w                    ; a framing error goes with the byte: the CRC sees it
        bcf     STATUS, C
        return

bootloader_end:
        if bootloader_end > BOOT_END
        error   "The bootloader is larger than 512 bytes"
        endif
        end
