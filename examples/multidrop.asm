; A node's application on a multi-drop RS-485 bus: it listens, and only when the host addresses
; it ("!" and the node's address, a character) does it execute RESET, after which its bootloader
; waits for an upload as after the reset button. Every other node stays in its application and
; leaves its transceiver's driver off (its driver-enable pin an input, held off by its resistor),
; so the host has the bus to itself and the node it addressed. It never sends, so it never drives
; the bus; an application that answers drives the driver enable as the bootloader does (on before
; the write to TXREG, off once TRMT is set). Built for the bootloader as the greeting is, from the
; same settings, with the node's address:
;   gpasm -p p18f4620 -D NODE="'3'" -I firmware -o node3.hex examples/multidrop.asm

        #include <p18cxxx.inc>
        radix   dec
        errorlevel -302, -1301      ; SFRs through the access bank, as gpasm picks by itself
        #include "pic18_parts.inc"

        #ifndef NODE
        #define NODE '1'
        #endif

        org     0x200
        goto    start

        org     0x208
        retfie  FAST

        org     0x218
        retfie

        org     0x240
start:
        serial_port_on                      ; as the bootloader left it

listen:
        rcall   receive
        xorlw   '!'
        bnz     listen
addressed:
        rcall   receive
        xorlw   NODE
        bz      to_the_bootloader
        xorlw   NODE ^ '!'                  ; another "!" starts another address
        bz      addressed
        bra     listen
to_the_bootloader:
        reset                               ; RCON's RI clear: the bootloader waits for an upload

; W = the next byte on the bus. An overrun stops the receiver until CREN is cycled.
receive:
        btfsc   UART_RCSTA, OERR
        bra     overrun
        btfss   UART_PIR, UART_RCIF
        bra     receive
        movf    UART_RCREG, w
        return
overrun:
        bcf     UART_RCSTA, CREN
        bsf     UART_RCSTA, CREN
        bra     receive

        end
