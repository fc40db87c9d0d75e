; The program of the screenshots: a small loop with its configuration words (1K mode,
; position 0: word 1 bit 13 set). The scripts also make it with another loop count, a different
; program for the same position.
        processor 16f877a
        org 0
start:  movlw 5
        movwf 0x20
loop:   decfsz 0x20, f
        goto loop
        goto start
        org 0x2000
        dw 0x3FFF, 0x3800, 0x3FFF
        end
