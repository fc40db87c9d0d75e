        processor 16f877a
        include "defs.inc"
        extern  twice
        global  value
        udata
value   res 1
spare   res 2
reset_v code 0
        goto    main
main_c  code
main:
        movlw   LIMIT
        movwf   value
again:
        call    twice
        bump
        goto    again
cfg_w   code    0x2000
        dw      0x3FFF, 0x3FFF, 0x3FFF
        end
