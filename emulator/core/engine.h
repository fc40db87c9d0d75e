#pragma once
// The 14-bit mid-range instruction set: the CPU's state and the execution of one
// instruction. The register file is kept at canonical addresses (ADDRESS_MAP); PCL is not kept
// there, it is the low byte of pc. Not thread-safe.

#include <array>
#include <cstdint>
#include <span>

#include "core/register_map.h"

namespace pic {

// Things the program did that a caller may want to know about (SLEEP and CLRWDT run on).
inline constexpr uint8_t EVENT_SLEEP = 0x01;
inline constexpr uint8_t EVENT_CLRWDT = 0x02;

class Engine {
public:
  std::array<uint8_t, DATA_BYTES> ram{};  // by canonical address
  const uint16_t* program = nullptr;  // PROGRAM_WORDS words; bits above bit 13 are not executed
  uint16_t pc = 0;
  uint8_t w = 0;
  uint8_t sp = 0;  // the level the next call writes
  std::array<uint16_t, STACK_LEVELS> stack{};
  uint16_t prescaler = 0;
  uint8_t inhibit = 0;  // instruction cycles for which TMR0 does not count after a write
  uint8_t events = 0;   // EVENT_* since the caller last cleared them
  uint64_t cycles = 0;  // instruction cycles since power-on

  // One instruction at pc, then TMR0 for its cycles, then a pending interrupt is taken (the
  // call to the vector counts two cycles more). Returns the cycles.
  int step() {
    const uint16_t op = program[pc] & WORD_MASK;
    pc = (pc + 1) & PC_MASK;
    step_cycles_ = 1;
    execute(op);
    count_timer(step_cycles_);
    const uint8_t ic = get(INTCON);
    if ((ic & IC_GIE) && (ic & (ic >> 3) & (IC_T0IF | IC_INTF | IC_RBIF))) [[unlikely]] {
      push(pc);
      pc = INTERRUPT_VECTOR;
      set(INTCON, ic & ~IC_GIE);
      step_cycles_ += 2;
      count_timer(2);
    }
    cycles += uint64_t(step_cycles_);
    return step_cycles_;
  }

  void power_on() {
    for (const MirroredRegister& m : MIRRORED) set(m.canonical, 0);
    for (const RegisterValue& r : POWER_ON) set(r.address, r.value);
    w = POWER_ON_W;
    stack.fill(0);
    restart();
    events = 0;
    cycles = 0;
  }

  void reset() {
    for (const RegisterReset& r : RESET) set(r.address, uint8_t((get(r.address) & r.keep) | r.set));
    restart();
  }

  // The debugger's view of one byte: INDF reads 0, PCL the program counter's low byte.
  uint8_t view(int address) const {
    if (address < 0 || address >= DATA_BYTES || address % BANK_BYTES == INDF) return 0;
    const MapEntry& e = ADDRESS_MAP[size_t(address)];
    return e.canonical == PCL ? uint8_t(pc) : get(e.canonical);
  }
  // The debugger's write: every bit as given (PCLATH<7:5> and STATUS's TO and PD too, which no
  // instruction writes), with no side effect on TMR0; a write of PCL moves the program counter
  // within the page PCLATH selects; INDF holds nothing.
  void set_view(int address, uint8_t value) {
    if (address < 0 || address >= DATA_BYTES || address % BANK_BYTES == INDF) return;
    const MapEntry& e = ADDRESS_MAP[size_t(address)];
    if (e.canonical == PCL)
      pc = uint16_t(((get(PCLATH) & PCLATH_BITS) << 8) | value);
    else
      set(e.canonical, value);
  }

  // The stack as the debugger sees it: eight little-endian words, the top of the stack (the
  // address the next return goes to) first.
  uint16_t stack_entry(int depth) const { return stack[size_t((sp - 1 - depth) & (STACK_LEVELS - 1))]; }
  void set_stack_entry(int depth, uint16_t address) {
    stack[size_t((sp - 1 - depth) & (STACK_LEVELS - 1))] = address & PC_MASK;
  }
  void stack_view(std::span<uint8_t, STACK_VIEW_BYTES> out) const {
    for (int d = 0; d < STACK_LEVELS; ++d) {
      out[size_t(2 * d)] = uint8_t(stack_entry(d));
      out[size_t(2 * d + 1)] = uint8_t(stack_entry(d) >> 8);
    }
  }
  void set_stack_view(std::span<const uint8_t, STACK_VIEW_BYTES> in) {
    for (int d = 0; d < STACK_LEVELS; ++d) set_stack_entry(d, uint16_t(in[size_t(2 * d)] | in[size_t(2 * d + 1)] << 8));
  }

private:
  uint8_t get(unsigned canonical) const { return ram[canonical]; }
  void set(unsigned canonical, uint8_t value) { ram[canonical] = value; }

  // Instructions that change C, DC or Z keep all three (and TO, PD) when STATUS is their
  // destination: the flags then come from the result, not from the written value.
  static constexpr uint8_t KEEP_PLAIN = ST_TO | ST_PD;
  static constexpr uint8_t KEEP_FLAGS = ST_TO | ST_PD | ST_FLAGS;

  void restart() {
    pc = 0;
    sp = 0;
    prescaler = 0;
    inhibit = 0;
  }

  void push(uint16_t address) {
    stack[sp] = address;
    sp = (sp + 1) & (STACK_LEVELS - 1);
  }
  uint16_t pop() {
    sp = (sp - 1) & (STACK_LEVELS - 1);
    return stack[sp];
  }

  // The linear address a file operand names: the bank RP1:RP0 select, or for INDF the one
  // IRP:FSR select. Its register bits are 0 when it names INDF itself.
  unsigned address_of(unsigned f) const {
    const uint8_t status = get(STATUS);
    if (f != INDF) return unsigned((status & (ST_RP1 | ST_RP0)) << 2) | f;
    return unsigned((status & ST_IRP) << 1) | get(FSR);
  }

  uint8_t read_file(unsigned f) const {
    const unsigned a = address_of(f);
    if (a % BANK_BYTES == INDF) return 0;
    const MapEntry& e = ADDRESS_MAP[a];
    if (e.flags & MAP_READ_HOOK) [[unlikely]]
      return uint8_t(pc);
    return get(e.canonical);
  }

  void write_file(unsigned f, uint8_t value, uint8_t status_keep) {
    const unsigned a = address_of(f);
    if (a % BANK_BYTES == INDF) return;
    const MapEntry& e = ADDRESS_MAP[a];
    if (e.flags & MAP_WRITE_HOOK) [[unlikely]] {
      write_special(e.canonical, value, status_keep);
      return;
    }
    set(e.canonical, value);
  }

  void write_special(uint16_t canonical, uint8_t value, uint8_t status_keep) {
    switch (canonical) {
      case PCL:
        pc = uint16_t(((get(PCLATH) & PCLATH_BITS) << 8) | value);
        ++step_cycles_;
        break;
      case PCLATH: set(PCLATH, value & PCLATH_BITS); break;
      case STATUS: set(STATUS, uint8_t((value & ~status_keep) | (get(STATUS) & status_keep))); break;
      case TMR0:
        set(TMR0, value);
        inhibit = 2;
        if (!(get(OPTION_REG) & OPT_PSA)) prescaler = 0;
        break;
      default: set(canonical, value); break;
    }
  }

  void store(bool to_file, unsigned f, uint8_t value, uint8_t status_keep) {
    if (to_file)
      write_file(f, value, status_keep);
    else
      w = value;
  }

  void set_flags(uint8_t mask, uint8_t values) {
    set(STATUS, uint8_t((get(STATUS) & ~mask) | values));
  }

  static uint8_t zero(uint8_t r) { return r == 0 ? ST_Z : 0; }
  static uint8_t add_flags(uint8_t a, uint8_t b) {
    return uint8_t((a + b > 0xFF ? ST_C : 0) | ((a & 0xF) + (b & 0xF) > 0xF ? ST_DC : 0) | zero(uint8_t(a + b)));
  }
  // a - b: C and DC are set when no borrow.
  static uint8_t sub_flags(uint8_t a, uint8_t b) {
    return uint8_t((a >= b ? ST_C : 0) | ((a & 0xF) >= (b & 0xF) ? ST_DC : 0) | zero(uint8_t(a - b)));
  }

  void skip() {
    pc = (pc + 1) & PC_MASK;
    ++step_cycles_;
  }

  void execute(uint16_t op) {
    const unsigned f = op & 0x7F;
    const bool to_file = op & 0x80;
    const uint8_t k = uint8_t(op);
    const uint8_t bit = uint8_t(1u << ((op >> 7) & 7));
    switch (op >> 8) {
      case 0x00:
        if (to_file)
          write_file(f, w, KEEP_PLAIN);  // MOVWF
        else
          execute_control(op);
        break;
      case 0x01:  // CLRF, CLRW
        store(to_file, f, 0, KEEP_FLAGS);
        set_flags(ST_Z, ST_Z);
        break;
      case 0x02: {  // SUBWF; the flags before the store, which may overwrite W
        const uint8_t a = read_file(f);
        const uint8_t flags = sub_flags(a, w);
        store(to_file, f, uint8_t(a - w), KEEP_FLAGS);
        set_flags(ST_FLAGS, flags);
        break;
      }
      case 0x03: logic(to_file, f, uint8_t(read_file(f) - 1)); break;  // DECF
      case 0x04: logic(to_file, f, read_file(f) | w); break;           // IORWF
      case 0x05: logic(to_file, f, read_file(f) & w); break;           // ANDWF
      case 0x06: logic(to_file, f, read_file(f) ^ w); break;           // XORWF
      case 0x07: {                                                     // ADDWF
        const uint8_t a = read_file(f);
        const uint8_t flags = add_flags(a, w);
        store(to_file, f, uint8_t(a + w), KEEP_FLAGS);
        set_flags(ST_FLAGS, flags);
        break;
      }
      case 0x08: logic(to_file, f, read_file(f)); break;                // MOVF
      case 0x09: logic(to_file, f, uint8_t(~read_file(f))); break;      // COMF
      case 0x0A: logic(to_file, f, uint8_t(read_file(f) + 1)); break;   // INCF
      case 0x0B: {                                                      // DECFSZ
        const uint8_t r = uint8_t(read_file(f) - 1);
        store(to_file, f, r, KEEP_PLAIN);
        if (r == 0) skip();
        break;
      }
      case 0x0C: {  // RRF
        const uint8_t a = read_file(f);
        store(to_file, f, uint8_t((a >> 1) | ((get(STATUS) & ST_C) << 7)), KEEP_FLAGS);
        set_flags(ST_C, a & 1);
        break;
      }
      case 0x0D: {  // RLF
        const uint8_t a = read_file(f);
        store(to_file, f, uint8_t((a << 1) | (get(STATUS) & ST_C)), KEEP_FLAGS);
        set_flags(ST_C, a >> 7);
        break;
      }
      case 0x0E: {  // SWAPF
        const uint8_t a = read_file(f);
        store(to_file, f, uint8_t((a >> 4) | (a << 4)), KEEP_PLAIN);
        break;
      }
      case 0x0F: {  // INCFSZ
        const uint8_t r = uint8_t(read_file(f) + 1);
        store(to_file, f, r, KEEP_PLAIN);
        if (r == 0) skip();
        break;
      }
      case 0x10: case 0x11: case 0x12: case 0x13:  // BCF
        write_file(f, read_file(f) & uint8_t(~bit), KEEP_PLAIN);
        break;
      case 0x14: case 0x15: case 0x16: case 0x17:  // BSF
        write_file(f, read_file(f) | bit, KEEP_PLAIN);
        break;
      case 0x18: case 0x19: case 0x1A: case 0x1B:  // BTFSC
        if (!(read_file(f) & bit)) skip();
        break;
      case 0x1C: case 0x1D: case 0x1E: case 0x1F:  // BTFSS
        if (read_file(f) & bit) skip();
        break;
      case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25: case 0x26: case 0x27:  // CALL
        push(pc);
        jump(op);
        break;
      case 0x28: case 0x29: case 0x2A: case 0x2B: case 0x2C: case 0x2D: case 0x2E: case 0x2F:  // GOTO
        jump(op);
        break;
      case 0x30: case 0x31: case 0x32: case 0x33:  // MOVLW
        w = k;
        break;
      case 0x34: case 0x35: case 0x36: case 0x37:  // RETLW
        w = k;
        pc = pop();
        ++step_cycles_;
        break;
      case 0x38: literal(w | k); break;  // IORLW
      case 0x39: literal(w & k); break;  // ANDLW
      case 0x3A: literal(w ^ k); break;  // XORLW
      case 0x3C: case 0x3D: {            // SUBLW
        const uint8_t flags = sub_flags(k, w);
        w = uint8_t(k - w);
        set_flags(ST_FLAGS, flags);
        break;
      }
      case 0x3E: case 0x3F: {  // ADDLW
        const uint8_t flags = add_flags(w, k);
        w = uint8_t(w + k);
        set_flags(ST_FLAGS, flags);
        break;
      }
      default: break;  // 0x3B has no instruction: a no-operation
    }
  }

  void logic(bool to_file, unsigned f, uint8_t r) {
    store(to_file, f, r, KEEP_FLAGS);
    set_flags(ST_Z, zero(r));
  }
  void literal(uint8_t r) {
    w = r;
    set_flags(ST_Z, zero(r));
  }
  // GOTO and CALL: 11 address bits, the page from PCLATH<4:3>.
  void jump(uint16_t op) {
    pc = uint16_t(((get(PCLATH) & 0x18) << 8) | (op & 0x7FF));
    ++step_cycles_;
  }

  // 00 0000 0xxx xxxx: returns, SLEEP, CLRWDT, the older OPTION and TRIS, and no-operations.
  void execute_control(uint16_t op) {
    switch (op) {
      case 0x0008:  // RETURN
        pc = pop();
        ++step_cycles_;
        break;
      case 0x0009:  // RETFIE
        pc = pop();
        set(INTCON, get(INTCON) | IC_GIE);
        ++step_cycles_;
        break;
      case 0x0062: set(OPTION_REG, w); break;  // OPTION
      case 0x0063:                                      // SLEEP
        watchdog_cleared();
        set_flags(ST_TO | ST_PD, ST_TO);
        events |= EVENT_SLEEP;
        break;
      case 0x0064:  // CLRWDT
        watchdog_cleared();
        set_flags(ST_TO | ST_PD, ST_TO | ST_PD);
        events |= EVENT_CLRWDT;
        break;
      case 0x0065: case 0x0066: case 0x0067: set(uint16_t(0x80 | (op & 0x07)), w); break;  // TRIS
      default: break;  // NOP and the unassigned codes
    }
  }

  // The prescaler counts for the watchdog when PSA is set; clearing the watchdog clears it.
  void watchdog_cleared() {
    if (get(OPTION_REG) & OPT_PSA) prescaler = 0;
  }

  // TMR0 counts instruction cycles when T0CS is 0 (no T0CKI pin is modelled, so with T0CS 1
  // it stands still), through the prescaler of 1:2 to 1:256 unless PSA gives that to the
  // watchdog. A write to TMR0 holds it for the two cycles that follow.
  void count_timer(int n) {
    const uint8_t option = get(OPTION_REG);
    if ((option & OPT_T0CS) && inhibit == 0) return;
    for (; n > 0; --n) {
      if (inhibit) {
        --inhibit;
        continue;
      }
      if (option & OPT_T0CS) continue;
      if (!(option & OPT_PSA)) {
        if (++prescaler < (2u << (option & OPT_PS))) continue;
        prescaler = 0;
      }
      const uint8_t t = uint8_t(get(TMR0) + 1);
      set(TMR0, t);
      if (t == 0) set(INTCON, get(INTCON) | IC_T0IF);
    }
  }

  int step_cycles_ = 0;
};

}  // namespace pic
