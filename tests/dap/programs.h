#pragma once
// The gputils projects the adapter's tests build: an absolute program with an include file,
// and a relocatable one of two source files that gplink places.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace dap_test {

namespace fs = std::filesystem;

inline bool gputils_installed() { return std::system("gpasm -v >/dev/null 2>&1 && gpvc -v >/dev/null 2>&1") == 0; }

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

inline constexpr const char* DEFS_INC = R"(; shared definitions
LIMIT   equ 0x05
        cblock 0x70
          counter
          total
        endc
bump    macro
        incf    total, f
        endm
)";

// A loop around a CALL, with the configuration words a burn needs.
inline constexpr const char* LOOP_ASM = R"(        processor 16f877a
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
        org     0x2000
        dw      0x3FFF, 0x3FFF, 0x3FFF
        end
)";

inline constexpr const char* MAIN_ASM = R"(        processor 16f877a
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
        goto    again
        end
)";

inline constexpr const char* LIB_ASM = R"(        processor 16f877a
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
)";

// Runs a shell command in dir; true when it exits with 0.
inline bool run_in(const fs::path& dir, const std::string& command) {
  return std::system(("cd '" + dir.string() + "' && " + command + " >tool.out 2>&1").c_str()) == 0;
}

// loop.cod (absolute, gpasm) and rel.cod (gplink of main.o and lib.o) in dir.
inline bool build_programs(const fs::path& dir) {
  write(dir / "defs.inc", DEFS_INC);
  write(dir / "loop.asm", LOOP_ASM);
  write(dir / "main.asm", MAIN_ASM);
  write(dir / "lib.asm", LIB_ASM);
  return run_in(dir, "gpasm -p 16f877a loop.asm") && run_in(dir, "gpasm -c -p 16f877a main.asm") &&
         run_in(dir, "gpasm -c -p 16f877a lib.asm") && run_in(dir, "gplink -o rel.hex main.o lib.o");
}

}  // namespace dap_test
