        processor 16f877a
        extern  value
        global  twice
        udata
scratch res 1
lib_c   code
twice:
        bcf     0x03, 0
        rlf     value, f
        movf    value, w
        movwf   scratch
        return
        end
