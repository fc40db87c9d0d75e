        processor 16f877a
        org     0
here:   goto    here
        org     0x2000
        dw      0x3FFF, 0x3FFF, 0x3FFF
        end
