; A small monitor for the rig's tests: commands over the serial port (any part, any clock:
; part_setup.inc) that exercise table reads and writes, row erases, block writes and the data
; EEPROM, and answer with what the part saw. Each command is a letter, its arguments, and a
; fixed-length answer:
;   'U' au           TBLPTRU for the commands after it (0 at the start) -> 'K'
;   'G' eh           EEADRH for the EEPROM commands after it, on parts that have it -> 'K'
;   'E' ah al        erase the row at au:ah:al          -> EECON1, TMR0H, TMR0L
;   'L' ah al n d*n  TBLWT*+ n bytes from au:ah:al      -> 'K'
;   'W' ah al        write the holding registers, TBLPTR = au:ah:al -> EECON1, TMR0H, TMR0L
;   'N' ah al        the same with a broken unlock (0x55, 0x55) -> EECON1
;   'R' ah al n      TBLRD*+ n bytes from au:ah:al (0 means 256) -> the bytes
;   'P' a d          write d to EEPROM address eh:a, polling WR -> EECON1, PIR2, TMR0H, TMR0L, polls (2 bytes)
;   'Q' a            read EEPROM address eh:a           -> the byte
;   'S'              send the 256 byte values 0..255 in order
;   'V'              take 256 bytes, expected 0..255    -> how many matched (high, low)
;   'H'              write 0xF85, a register the 18F4620 does not have: gpsim halts
;   'J' ah al        jump to ah:al; code there ends with "goto jump_return" (0x0300) and W
;                    is sent, or with "goto jump_return_next" (0x0500) and W + 1 is
;                                                       -> W or W + 1
; TMR0 counts instruction cycles (16 bits, no prescaler) from just before WR is set to just
; after the operation, so the answers show how long the CPU stalled or the write ran.
        #include "part_setup.inc"

        cblock 0x00
            count, matched_h, matched_l, expected, polls_h, polls_l, table_upper, eeprom_high
        endc

ready:
        clrf table_upper
        clrf eeprom_high
        movlw (1 << TMR0ON) | (1 << PSA)   ; 16 bits, instruction clock, no prescaler
        movwf T0CON

main:
        rcall get_byte
        xorlw 'E'
        bz cmd_erase
        xorlw 'E' ^ 'L'
        bz cmd_load
        xorlw 'L' ^ 'W'
        bz cmd_write
        xorlw 'W' ^ 'N'
        bz cmd_broken_unlock
        xorlw 'N' ^ 'R'
        bz cmd_read
        xorlw 'R' ^ 'P'
        bz cmd_eeprom_write
        xorlw 'P' ^ 'Q'
        bz cmd_eeprom_read
        xorlw 'Q' ^ 'S'
        bz cmd_send_all
        xorlw 'S' ^ 'V'
        bz cmd_verify_all
        xorlw 'V' ^ 'J'
        bz cmd_jump
        xorlw 'J' ^ 'H'
        bz cmd_halt
        xorlw 'H' ^ 'U'
        bz cmd_upper
        xorlw 'U' ^ 'G'
        bz cmd_eeprom_high
        bra main

cmd_halt:
        clrf 0xF85, ACCESS
        bra main

cmd_upper:
        rcall get_byte
        movwf table_upper
        bra confirm

cmd_eeprom_high:
        rcall get_byte
        movwf eeprom_high
confirm:
        movlw 'K'
        rcall put_byte
        bra main

; EEADRH from eeprom_high on the parts with more than 256 bytes of data EEPROM.
set_eeprom_high:
#ifdef EEADRH
        movff eeprom_high, EEADRH
#endif
        return

cmd_jump:
        rcall get_byte
        movwf PCLATH
        rcall get_byte
        clrf PCLATU
        movwf PCL                  ; to PCLATU:PCLATH:W

cmd_erase:
        rcall get_address
        movlw (1 << EEPGD) | (1 << FREE) | (1 << WREN)
        movwf EECON1
        rcall unlock_and_write
        bra main

cmd_load:
        rcall get_address
        rcall get_byte
        movwf count
load_next:
        rcall get_byte
        movwf TABLAT
        tblwt *+
        decfsz count, F
        bra load_next
        movlw 'K'
        rcall put_byte
        bra main

cmd_write:
        rcall get_address
        movlw (1 << EEPGD) | (1 << WREN)
        movwf EECON1
        rcall unlock_and_write
        bra main

cmd_broken_unlock:
        rcall get_address
        movlw (1 << EEPGD) | (1 << WREN)
        movwf EECON1
        movlw 0x55
        movwf EECON2
        movwf EECON2
        bsf EECON1, WR
        nop
        bcf EECON1, WREN
        movf EECON1, W
        rcall put_byte
        bra main

cmd_read:
        rcall get_address
        rcall get_byte
        movwf count
read_next:
        tblrd *+
        movf TABLAT, W
        rcall put_byte
        decfsz count, F
        bra read_next
        bra main

cmd_eeprom_write:
        rcall set_eeprom_high
        rcall get_byte
        movwf EEADR
        rcall get_byte
        movwf EEDATA
        movlw 1 << WREN            ; EEPGD = CFGS = 0: data EEPROM
        movwf EECON1
        bcf PIR2, EEIF
        clrf polls_h
        clrf polls_l
        rcall timed_write
eeprom_busy:
        btfss EECON1, WR
        bra eeprom_done
        infsnz polls_l, F
        incf polls_h, F
        bra eeprom_busy
eeprom_done:
        rcall stop_timer
        bcf EECON1, WREN
        movf EECON1, W
        rcall put_byte
        movf PIR2, W
        rcall put_byte
        rcall put_timer
        movf polls_h, W
        rcall put_byte
        movf polls_l, W
        rcall put_byte
        bra main

cmd_eeprom_read:
        rcall set_eeprom_high
        rcall get_byte
        movwf EEADR
        clrf EECON1
        bsf EECON1, RD
        movf EEDATA, W
        rcall put_byte
        bra main

cmd_send_all:
        clrf count
send_next:
        movf count, W
        rcall put_byte
        incfsz count, F
        bra send_next
        bra main

cmd_verify_all:
        clrf count
        clrf expected
        clrf matched_h
        clrf matched_l
verify_next:
        rcall get_byte
        cpfseq expected
        bra verify_counted
        infsnz matched_l, F
        incf matched_h, F
verify_counted:
        incf expected, F
        decfsz count, F
        bra verify_next
        movf matched_h, W
        rcall put_byte
        movf matched_l, W
        rcall put_byte
        bra main

        org 0x0300
jump_return:
        rcall put_byte
        bra main

        org 0x0500                 ; a GOTO here differs from one to 0x0300 in its second word only
jump_return_next:
        addlw 1
        bra jump_return

; TMR0 from zero, the unlock sequence and WR. A flash erase or write stalls the CPU at
; "bsf EECON1, WR" until it is done; an EEPROM write runs on after it.
timed_write:
        clrf TMR0H
        clrf TMR0L
        movlw 0x55
        movwf EECON2
        movlw 0xAA
        movwf EECON2
        bsf EECON1, WR
        return

; An erase or write, answered with EECON1, TMR0H, TMR0L.
unlock_and_write:
        rcall timed_write
        rcall stop_timer
        bcf EECON1, WREN
        movf EECON1, W
        rcall put_byte
        rcall put_timer
        return

; Reading TMR0L latches TMR0H, so both bytes belong to the same count.
stop_timer:
        movff TMR0L, matched_l
        movff TMR0H, matched_h
        return

put_timer:
        movf matched_h, W
        rcall put_byte
        movf matched_l, W
        rcall put_byte
        return

get_address:
        movff table_upper, TBLPTRU
        rcall get_byte
        movwf TBLPTRH
        rcall get_byte
        movwf TBLPTRL
        return

        end
