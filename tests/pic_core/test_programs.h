#pragma once
// Programs that both the core's tests and the window's simulation tests run: the core checks
// them at its own interface, the window through the debugger's replies. Each stops at fixed
// addresses (org) where the tests put their breakpoints.

namespace pic_test {

// Counts 0x20 from 0 to 10: each pass starts at 0x10 (loop); done at 0x40.
inline constexpr const char* COUNTING_LOOP = R"(
count   equ     0x20
        org     0
        clrf    count
        goto    loop
        org     0x10
loop    incf    count,f
        movf    count,w
        xorlw   .10
        btfss   STATUS,Z
        goto    loop
        goto    done
        org     0x40
done    goto    done
)";

// main -> first -> second -> third (on page 1) with W 1 + 4 + 2 + 1: the deepest return is at
// 0x801 (W 5, return addresses 0x106, 0x101, 0x002); finished at 0x40 (W 8).
inline constexpr const char* NESTED_CALLS = R"(
        org     0
        movlw   1
        call    first
        goto    finished
        org     0x40
finished goto   finished

        org     0x100
first   call    second
        addlw   1
        return
second  pagesel third
        call    third
        pagesel second
        addlw   2
        return

        org     0x800
third   addlw   4
deepest return
)";

// Five RETLW values through ADDWF PCL (table at 0x3FA, called from 0x006) into 0x30-0x34
// through FSR; done at 0x40 with PCLATH 3.
inline constexpr const char* RETLW_TABLE = R"(
index   equ     0x20
        org     0
        clrf    index
        movlw   0x30
        movwf   FSR
next    movlw   high table
        movwf   PCLATH
        movf    index,w
        call    table
        movwf   INDF
        incf    FSR,f
        incf    index,f
        movlw   5
        xorwf   index,w
        btfss   STATUS,Z
        goto    next
        goto    done
        org     0x40
done    goto    done

        org     0x3FA
table   addwf   PCL,f
        retlw   0x11
        retlw   0x22
        retlw   0x33
        retlw   0x44
        retlw   0x55
)";

}  // namespace pic_test
