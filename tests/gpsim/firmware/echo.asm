; Sends back every byte it receives; with -D GREETING it sends "0123456789" first. Assembled
; with -D ANSWER_LOOPS=n it waits before each answer: a delay loop of exactly 1 + n * 604
; instruction cycles. From the poll that finds RCIF set to the
; TXREG write it takes that delay plus 12 cycles: btfss (2), movf RCREG (1), return (2),
; movwf (1), movf (1), rcall (2), btfss TRMT (2), movwf TXREG (1). Assembled with
; -D WITH_STATUS it sends RCSTA as the receiver left it for the byte (FERR) before the byte.
        #include "part_setup.inc"

        cblock 0x00
            value, outer, inner
        endc

ready:
#ifdef GREETING
        rcall put_digits
#endif
wait_byte:
#ifdef WITH_STATUS
        btfss PIR1, RCIF
        bra wait_byte
        movf RCSTA, W              ; FERR belongs to the byte RCREG gives next
        rcall put_byte
#endif
        rcall get_byte
        movwf value
#ifdef ANSWER_LOOPS
        movlw ANSWER_LOOPS         ; 1
        movwf outer                ; 1
delay_outer:                       ; each pass 3 * 200 + 4 cycles, the last one 1 less
        movlw 200                  ; 1
        movwf inner                ; 1
delay_inner:                       ; 3 * 200 - 1 cycles
        decfsz inner, F
        bra delay_inner
        decfsz outer, F            ; 1, 2 on the last pass
        bra delay_outer            ; 2
#endif
        movf value, W
        rcall put_byte
        bra wait_byte

        end
