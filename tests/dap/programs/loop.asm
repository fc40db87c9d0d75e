        processor 16f877a
        include "defs.inc"
        org     0
start:
        clrf    total
        movlw   LIMIT
        movwf   counter
loop:
        call    add_one

        decfsz  counter, f
        goto    loop
        goto    start
add_one:
        bump
        movf    total, w
        return
add_two:
        bump
        bump
        bsf     flags, 0
        return

        org     0x2000
        dw      0x3FFF, 0x3FFF, 0x3FFF
        end
