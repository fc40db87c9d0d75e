#pragma once
// The 14-bit mid-range instruction set: the CPU's state and the execution of one
// instruction. The register file is kept at canonical addresses (ADDRESS_MAP); PCL is not kept
// there, it is the low byte of pc. Not thread-safe.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/register_map.h"

namespace pic {

// Things the program did that a caller may want to know about.
inline constexpr uint8_t EVENT_SLEEP = 0x01;           // a SLEEP instruction
inline constexpr uint8_t EVENT_CLRWDT = 0x02;          // a CLRWDT instruction
inline constexpr uint8_t EVENT_WATCHDOG_RESET = 0x04;  // the watchdog timed out awake: the core was reset
inline constexpr uint8_t EVENT_WAKE = 0x08;            // the core woke from SLEEP (watchdog or interrupt)
inline constexpr uint8_t EVENT_EEPROM_WRITTEN = 0x10;  // a data EEPROM write completed

// The ADC's RC clock (ADCS 011 or 111): its TAD's typical 4 us, 12 of them a conversion, in
// instruction cycles at 20 MHz.
inline constexpr uint64_t ADC_RC_CONVERSION_CYCLES_20MHZ = 240;

// The data EEPROM's write time at the part's typical (4 ms) in instruction cycles at 20 MHz.
inline constexpr uint64_t EEPROM_WRITE_CYCLES_20MHZ = 20'000;

inline constexpr uint64_t NEVER = UINT64_MAX;

// A byte the USART sent: its value and the cycle its stop bit ended.
struct SentByte {
  uint64_t cycle;
  uint8_t byte;
};
// The sent bytes an engine keeps for its caller; later ones are dropped until it takes them.
inline constexpr size_t SENT_MAX = 1u << 16;
// What the outside world does to a pin: holds it low or high, or lets it go (then the chip's
// own driver, a pull-up or nothing decides its level).
enum class Drive : uint8_t { low, high, released };

// The world beyond the pins: it drives them at given cycles and hears when their levels change.
// The engine calls it at instruction ends, with the cycle count past the instruction.
class Outside {
public:
  virtual ~Outside() = default;
  // The cycle of the next thing it does, or NEVER.
  virtual uint64_t due() const = 0;
  // The run has passed `cycle` (an instruction executing in it has ended): it does what falls
  // due up to then (PicCore's drive, analog and receive calls), and the engine asks due() again.
  virtual void arrive(uint64_t cycle) = 0;
  // The levels of port `port`'s pins (bit n: pin n) became `levels` at `cycle`.
  virtual void pins_changed(uint64_t cycle, int port, uint8_t levels) = 0;
};

// A sleeping step lets at most this many cycles pass, so that it fits a step's count.
inline constexpr uint64_t SLEEP_STEP_MAX = 1u << 30;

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
  // The watchdog: its time-out in cycles before OPTION's prescaler (0: disabled), the cycle it
  // was last cleared at, and the cycle it times out at (NEVER when disabled).
  uint64_t watchdog_period = 0;
  uint64_t watchdog_start = 0;
  uint64_t watchdog_due = NEVER;
  // The data EEPROM (erased: 0xFF), its write time, the write under way (due NEVER: none) and
  // how far the EECON2 sequence got (1 after 0x55, 2 after 0xAA).
  std::array<uint8_t, EEPROM_BYTES> eeprom = make_erased();
  uint64_t eeprom_write_cycles = EEPROM_WRITE_CYCLES_20MHZ;
  uint64_t eeprom_due = NEVER;
  uint8_t eeprom_address = 0, eeprom_data = 0;
  uint8_t eecon2_step = 0;
  // TMR1 on the instruction clock: it held timer1_value at cycle timer1_start, the prescaler at
  // 0, and overflows at timer1_due (NEVER when it does not count).
  uint64_t timer1_start = 0;
  uint16_t timer1_value = 0;
  uint64_t timer1_due = NEVER;
  // TMR2 on the instruction clock: it held timer2_value, its postscaler timer2_post matches
  // and its prescaler 0 at cycle timer2_start; the postscaler sets TMR2IF at timer2_due.
  uint64_t timer2_start = 0;
  uint8_t timer2_value = 0, timer2_post = 0;
  uint64_t timer2_due = NEVER;
  // The earliest of the due cycles above: the one number the run looks at per step, so that a
  // peripheral costs nothing until it has something to do.
  uint64_t next_event = NEVER;
  bool sleeping = false;  // SLEEP executed and no wake-up yet: the clock stands

  // One instruction at pc, then TMR0 for its cycles, then a pending interrupt is taken (the
  // call to the vector counts two cycles more). Returns the cycles, or 0 when the watchdog
  // timed out and reset the core (the cycles still count in `cycles`). Asleep, a step is the
  // time until the next event (the watchdog, a write's end) or one cycle when none, unless an enabled
  // interrupt flag wakes it, and then the step executes the instruction after SLEEP.
  int step() {
    if (sleeping) [[unlikely]] {
      if (const int slept = sleep_step()) return slept;
    }
    const uint16_t op = program[pc] & WORD_MASK;
    pc = (pc + 1) & PC_MASK;
    step_cycles_ = 1;
    execute(op);
    count_timer(step_cycles_);
    const bool interrupted = (get(INTCON) & IC_GIE) && interrupt_pending();
    if (interrupted) [[unlikely]]
      enter_interrupt();
    cycles += uint64_t(step_cycles_);
    if (cycles >= next_event) [[unlikely]] {
      if (events_due()) return 0;
      // A flag that fell due in the instruction's cycles (TMR1IF, EEIF) interrupts right after it.
      if (!interrupted && (get(INTCON) & IC_GIE) && interrupt_pending()) {
        enter_interrupt();
        cycles += 2;
      }
    }
    return step_cycles_;
  }

  // 0 disables the watchdog; otherwise it times out `period` cycles (times OPTION's
  // prescaler when PSA gives it the prescaler) after it was last cleared.
  void set_watchdog(uint64_t period) {
    watchdog_period = period;
    schedule_watchdog();
  }

  static std::array<uint8_t, EEPROM_BYTES> make_erased() {
    std::array<uint8_t, EEPROM_BYTES> bytes;
    bytes.fill(0xFF);
    return bytes;
  }

  // The call to the vector: two cycles more, GIE cleared.
  void enter_interrupt() {
    push(pc);
    pc = INTERRUPT_VECTOR;
    set(INTCON, get(INTCON) & ~IC_GIE);
    step_cycles_ += 2;
    count_timer(2);
  }

  void power_on() {
    for (const MirroredRegister& m : MIRRORED) set(m.canonical, 0);
    for (const RegisterValue& r : POWER_ON) set(r.address, r.value);
    w = POWER_ON_W;
    stack.fill(0);
    events = 0;
    cycles = 0;
    drive_high.fill(0);
    drive_low.fill(0);
    restart();
    input_due = outside ? arrival(outside->due()) : NEVER;
    schedule_peripherals();
  }

  void reset() {
    timer1_value = timer1_at(cycles);
    timer2_value = 0;
    timer2_post = 0;
    for (const RegisterReset& r : RESET) set(r.address, uint8_t((get(r.address) & r.keep) | r.set));
    if (eeprom_due != NEVER) set(EECON1, get(EECON1) | EE_WRERR);  // the write is lost
    restart();
  }

  // The outside holds pin `bit` of port `port` (0-4: PORTA-PORTE) low or high, or lets it go;
  // the level that follows counts at once (an edge on RB0 or T0CKI, an RB change).
  void drive(int port, int bit, Drive d) {
    if (port < 0 || port >= PORTS || bit < 0 || bit > 7 || !(PORT_PINS[port] & (1u << bit))) return;
    const uint8_t m = uint8_t(1u << bit);
    drive_high[size_t(port)] = uint8_t(d == Drive::high ? drive_high[size_t(port)] | m : drive_high[size_t(port)] & ~m);
    drive_low[size_t(port)] = uint8_t(d == Drive::low ? drive_low[size_t(port)] | m : drive_low[size_t(port)] & ~m);
    update_port(port, cycles);
  }
  bool pin_level(int port, int bit) const {
    return port >= 0 && port < PORTS && bit >= 0 && bit < 8 && (levels[size_t(port)] >> bit & 1);
  }
  uint8_t port_levels(int port) const { return port >= 0 && port < PORTS ? levels[size_t(port)] : 0; }

  // The USART's receiver has a frame: its stop bit ended now. With SPEN and CREN
  // (asynchronous) its byte goes into the two-byte FIFO behind RCREG and sets RCIF; a third
  // while both are unread is lost and sets OERR, which stops the receiver until CREN is
  // cleared. Asleep the receiver's clock stands and the frame is lost, as on the part.
  // `bit_cycles` is the sender's bit time in instruction cycles (0: the receiver's own): the
  // receiver samples the middle of each of its own bits from the start bit's edge, so a rate
  // that is off reads other bits, and a stop bit sampled low sets FERR for that byte.
  void receive(uint8_t byte, double bit_cycles = 0) {
    const uint8_t rcsta = get(RCSTA);
    if ((rcsta & (RC_SPEN | RC_CREN)) != (RC_SPEN | RC_CREN) || (get(TXSTA) & TX_SYNC) || (rcsta & RC_OERR) || sleeping)
      return;
    if (rx_count == rx_fifo.size()) {
      set(RCSTA, rcsta | RC_OERR);
      return;
    }
    bool framing_error = false;
    if (bit_cycles > 0) {
      const double own = double((get(TXSTA) & TX_BRGH) ? 4 : 16) * (get(SPBRG) + 1u);
      // The line at `t` cycles from the start bit's edge: the start bit, 8 data bits, the stop
      // bit, then idle (high).
      const auto line = [&](double t) {
        const double bit = t / bit_cycles;
        return bit < 1 ? 0 : bit < 9 ? (byte >> int(bit - 1)) & 1 : 1;
      };
      uint8_t read = 0;
      for (int i = 0; i < 8; ++i) read = uint8_t(read | line((i + 1.5) * own) << i);
      framing_error = line(9.5 * own) == 0;
      byte = read;
    }
    rx_fifo[rx_count] = byte;
    rx_ferr[rx_count++] = framing_error;
    rx_show_top();
    set(PIR1, get(PIR1) | PIR1_RCIF);
  }

  // The outside world's events are taken at their cycles from here on; null for none.
  void set_outside(Outside* o) {
    outside = o;
    input_due = o ? arrival(o->due()) : NEVER;
    schedule_peripherals();
  }

  // The debugger's view of one byte: INDF reads 0, PCL the program counter's low byte.
  uint8_t view(int address) const {
    if (address < 0 || address >= DATA_BYTES || address % BANK_BYTES == INDF) return 0;
    const MapEntry& e = ADDRESS_MAP[size_t(address)];
    return (e.flags & MAP_READ_HOOK) ? read_special(e.canonical) : get(e.canonical);
  }
  // The debugger's write: every bit as given (PCLATH<7:5> and STATUS's TO and PD too, which no
  // instruction writes), with no side effect on TMR0; a write of PCL moves the program counter
  // within the page PCLATH selects; INDF holds nothing.
  void set_view(int address, uint8_t value) {
    if (address < 0 || address >= DATA_BYTES || address % BANK_BYTES == INDF) return;
    const MapEntry& e = ADDRESS_MAP[size_t(address)];
    if (const int port = port_of(e.canonical); port >= 0) {
      set(e.canonical, value);
      update_port(port, cycles);
    } else if (e.canonical == PCL)
      pc = uint16_t(((get(PCLATH) & PCLATH_BITS) << 8) | value);
    else if (e.canonical == TMR1L || e.canonical == TMR1H || e.canonical == T1CON)
      write_timer1(e.canonical, value, cycles);
    else if (e.canonical == TMR2 || e.canonical == T2CON || e.canonical == PR2)
      write_timer2(e.canonical, value, cycles);
    else if (e.canonical == TXSTA || e.canonical == RCSTA)  // a write of TXREG sends nothing
      write_usart(e.canonical, value);
    else if (e.canonical != EECON2)
      set(e.canonical, value);
    if (e.canonical == OPTION_REG) {
      schedule_watchdog();
      update_port(1, cycles);  // RBPU
    }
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
    sleeping = false;
    eeprom_due = NEVER;
    eecon2_step = 0;
    tx_due = NEVER;  // a byte being sent is lost
    tx_waiting = false;
    adc_due = NEVER;
    rx_count = 0;
    settle_ports();
    timer1_rebase(timer1_value, cycles);
    timer2_rebase(timer2_value, timer2_post, cycles);
    clear_watchdog();
  }

  // TMR1 counts instruction cycles through its prescaler when TMR1ON is set and TMR1CS clear
  // (T1CKI and the T1 oscillator are not modelled: with TMR1CS set it stands still), and not
  // in SLEEP, where the instruction clock stops.
  uint64_t timer1_scale() const { return uint64_t(1) << ((get(T1CON) >> 4) & 3); }
  bool timer1_counts() const { return (get(T1CON) & (T1_ON | T1_CS)) == T1_ON && !sleeping; }
  uint16_t timer1_at(uint64_t c) const {
    if (!timer1_counts() || c <= timer1_start) return timer1_value;
    return uint16_t(timer1_value + (c - timer1_start) / timer1_scale());
  }
  void timer1_rebase(uint16_t value, uint64_t from) {
    timer1_value = value;
    timer1_start = from;
    timer1_due = timer1_counts() ? from + (uint64_t(0x10000) - value) * timer1_scale() : NEVER;
    schedule_peripherals();
  }
  // A write of TMR1L or TMR1H sets that byte and clears the prescaler; one of T1CON keeps the
  // count. Either way TMR1 goes on from the instruction after (`from`).
  void write_timer1(uint16_t canonical, uint8_t value, uint64_t from) {
    const uint16_t now = timer1_at(cycles);
    if (canonical == TMR1L)
      timer1_rebase(uint16_t((now & 0xFF00) | value), from);
    else if (canonical == TMR1H)
      timer1_rebase(uint16_t((now & 0x00FF) | value << 8), from);
    else {
      set(T1CON, value & 0x3F);
      timer1_rebase(now, from);
    }
  }
  void timer1_overflow() {
    set(PIR1, get(PIR1) | PIR1_TMR1IF);
    timer1_rebase(0, timer1_due);
  }

  // TMR2 counts instruction cycles through its prescaler when TMR2ON is set, not in SLEEP. On
  // the increment after it matched PR2 it goes to 0 and the postscaler counts the match; the
  // postscaler's output sets TMR2IF. Above PR2 (PR2 written lower) it counts on through 0xFF
  // to 0 with no match.
  uint64_t timer2_scale() const {
    const uint8_t ps = get(T2CON) & 3;
    return ps == 0 ? 1 : ps == 1 ? 4 : 16;
  }
  bool timer2_counts() const { return (get(T2CON) & T2_ON) && !sleeping; }
  unsigned timer2_postscale() const { return ((get(T2CON) >> 3) & 0xF) + 1u; }
  // The increments from timer2_value to its first return to 0 after a match.
  uint64_t timer2_first_match() const {
    const unsigned period = get(PR2) + 1u;
    return timer2_value <= get(PR2) ? period - timer2_value : 0x100u - timer2_value + period;
  }
  struct Timer2State {
    uint8_t value, post;
    uint64_t ticks;  // whole prescaler periods since timer2_start
  };
  Timer2State timer2_at(uint64_t c) const {
    if (!timer2_counts() || c <= timer2_start) return {timer2_value, timer2_post, 0};
    const uint64_t n = (c - timer2_start) / timer2_scale();
    const uint64_t first = timer2_first_match(), period = get(PR2) + 1u;
    if (n < first) return {uint8_t(timer2_value + n), timer2_post, n};
    const uint64_t matches = 1 + (n - first) / period;
    return {uint8_t((n - first) % period), uint8_t((timer2_post + matches) % timer2_postscale()), n};
  }
  void timer2_rebase(uint8_t value, uint8_t post, uint64_t from) {
    timer2_value = value;
    timer2_post = post;
    timer2_start = from;
    const uint64_t period = get(PR2) + 1u;
    timer2_due = timer2_counts()
                     ? from + (timer2_first_match() + (timer2_postscale() - 1 - post) * period) * timer2_scale()
                     : NEVER;
    schedule_peripherals();
  }
  // A write of TMR2 or T2CON clears the prescaler and the postscaler; one of PR2 keeps both
  // counts and the next match follows the new period.
  void write_timer2(uint16_t canonical, uint8_t value, uint64_t from) {
    const Timer2State now = timer2_at(cycles);
    if (canonical == TMR2) {
      timer2_rebase(value, 0, from);
    } else if (canonical == T2CON) {
      set(T2CON, value & T2CON_BITS);
      timer2_rebase(now.value, 0, from);
    } else {
      set(PR2, value);
      const uint8_t post = uint8_t(now.post % timer2_postscale());
      timer2_rebase(now.value, post, timer2_counts() ? timer2_start + now.ticks * timer2_scale() : from);
    }
  }

  // The USART's asynchronous transmitter (SYNC 0) with SPEN and TXEN: a byte written to TXREG
  // waits there, TXIF clear, until the shift register is empty, then moves into it (TXIF set,
  // TRMT clear) and takes a start bit, 8 or 9 data bits and a stop bit at the baud rate:
  // 16 (BRGH 0) or 4 (BRGH 1) instruction cycles times SPBRG + 1 a bit. Synchronous mode and
  // the receiver are not modelled.
  bool tx_enabled() const {
    return (get(RCSTA) & RC_SPEN) && (get(TXSTA) & (TX_TXEN | TX_SYNC)) == TX_TXEN;
  }
  uint64_t tx_frame_cycles() const {
    const uint8_t txsta = get(TXSTA);
    return uint64_t((txsta & TX_TX9) ? 11 : 10) * ((txsta & TX_BRGH) ? 4 : 16) * (get(SPBRG) + 1u);
  }
  // An idle transmitter takes the waiting byte from the cycle `from` on.
  void tx_start(uint64_t from) {
    if (tx_due != NEVER || !tx_waiting || !tx_enabled()) return;
    tx_shift = tx_buffer;
    tx_waiting = false;
    tx_due = from + tx_frame_cycles();
    set(TXSTA, get(TXSTA) & ~TX_TRMT);
    set(PIR1, get(PIR1) | PIR1_TXIF);
    schedule_peripherals();
  }
  void write_usart(uint16_t canonical, uint8_t value) {
    if (canonical == TXREG) {
      set(TXREG, value);
      tx_buffer = value;
      tx_waiting = true;
      set(PIR1, get(PIR1) & ~PIR1_TXIF);
      tx_start(cycles + 1);
      return;
    }
    if (canonical == TXSTA) value = uint8_t((value & ~TX_TRMT) | (get(TXSTA) & TX_TRMT));
    if (canonical == RCSTA) {
      // OERR stays until CREN is cleared; clearing SPEN resets the receiver, FIFO and all.
      const uint8_t oerr = (value & RC_CREN) ? get(RCSTA) & RC_OERR : 0;
      value = uint8_t((value & RCSTA_WRITABLE) | oerr | (get(RCSTA) & RC_FERR));
      if (!(value & RC_SPEN)) {
        rx_count = 0;
        value &= uint8_t(~RC_FERR);
        set(PIR1, get(PIR1) & ~PIR1_RCIF);
      }
    }
    set(canonical, value);
    if (!tx_enabled()) {  // clearing TXEN or SPEN resets the transmitter
      tx_due = NEVER;
      set(TXSTA, get(TXSTA) | TX_TRMT);
      schedule_peripherals();
      return;
    }
    if (!tx_waiting) set(PIR1, get(PIR1) | PIR1_TXIF);  // TXREG is empty
    tx_start(cycles + 1);
  }
  void tx_sent() {
    if (sent.size() < SENT_MAX) sent.push_back({tx_due, tx_shift});
    const uint64_t end = tx_due;
    tx_due = NEVER;
    set(TXSTA, get(TXSTA) | TX_TRMT);
    tx_start(end);
    schedule_peripherals();
  }


  // The ADC: setting GO with ADON starts a conversion of the channel CHS selects, 12 TAD from
  // the next cycle; at its end GO clears, ADRESH:ADRESL take the result, right-justified with
  // ADFM 1, left with ADFM 0, and ADIF sets. Clearing GO or ADON aborts it. TAD is 2, 8 or 32
  // oscillator clocks by ADCS1:ADCS0, 4, 16 or 64 with ADCS2 (12 TAD: 6 to 192 instruction
  // cycles), or the RC clock's, which runs in SLEEP too.
  bool adc_rc() const { return ((get(ADCON0) >> 6) & 3) == 3; }
  uint64_t adc_conversion_cycles() const {
    if (adc_rc()) return adc_rc_cycles;
    const unsigned clocks = (2u << (2 * ((get(ADCON0) >> 6) & 3))) << ((get(ADCON1) & AD_ADCS2) ? 1 : 0);
    return 12u * clocks / 4;
  }
  void write_adcon0(uint8_t value) {
    value &= ADCON0_BITS;
    if (!(value & AD_ON)) value &= ~AD_GO;
    set(ADCON0, value);
    if (!(value & AD_GO))
      adc_due = NEVER;
    else if (adc_due == NEVER)
      adc_due = cycles + 1 + adc_conversion_cycles();
    schedule_peripherals();
  }
  void adc_done() {
    adc_due = NEVER;
    const uint16_t r = analog[(get(ADCON0) >> 3) & 7] & 0x3FF;
    if (get(ADCON1) & AD_ADFM) {
      set(ADRESH, uint8_t(r >> 8));
      set(ADRESL, uint8_t(r));
    } else {
      set(ADRESH, uint8_t(r >> 2));
      set(ADRESL, uint8_t(r << 6));
    }
    set(ADCON0, get(ADCON0) & ~AD_GO);
    set(PIR1, get(PIR1) | PIR1_ADIF);
    schedule_peripherals();
  }

  void timer2_output() {
    set(PIR1, get(PIR1) | PIR1_TMR2IF);
    timer2_rebase(0, 0, timer2_due);
  }

  [[gnu::noinline]] uint8_t read_special(uint16_t canonical) const {
    switch (canonical) {
      case PCL: return uint8_t(pc);
      case TMR2: return timer2_at(cycles).value;
      case TMR1L: return uint8_t(timer1_at(cycles));
      case TMR1H: return uint8_t(timer1_at(cycles) >> 8);
      case RCREG: return rx_count ? rx_fifo[0] : get(RCREG);
      case PORTA: case PORTB: case PORTC: case PORTD: case PORTE:
        return uint8_t(levels[canonical - PORTA] & ~analog_pins(canonical - PORTA));
      default: return 0;  // EECON2
    }
  }
  // What a program's read does beyond the value: a read of PORTB ends an RB change's mismatch,
  // one of RCREG takes the byte from the receiver's FIFO.
  [[gnu::noinline]] uint8_t read_taking(uint16_t canonical) {
    const uint8_t v = read_special(canonical);
    if (canonical == PORTB) rb_seen = levels[1];
    if (canonical == RCREG && rx_count) {
      set(RCREG, v);
      rx_fifo[0] = rx_fifo[1];
      rx_ferr[0] = rx_ferr[1];
      if (--rx_count == 0) set(PIR1, get(PIR1) & ~PIR1_RCIF);
      rx_show_top();
    }
    return v;
  }
  // FERR is the framing error of the byte RCREG shows next.
  void rx_show_top() {
    set(RCSTA, uint8_t((get(RCSTA) & ~RC_FERR) | (rx_count && rx_ferr[0] ? RC_FERR : 0)));
  }

  // The pins and ports. A pin's level: its TRIS bit 0 makes it an output at the latch's value
  // (RA4 drives only low: a 1 lets it go); an input, or RA4 let go, is what the outside drives,
  // else its weak pull-up (PORTB's inputs with RBPU 0), else low: a floating pin reads 0 here.
  static int port_of(uint16_t canonical) {
    if (canonical >= PORTA && canonical <= PORTE) return canonical - PORTA;
    if (canonical >= TRISA && canonical <= TRISE) return canonical - TRISA;
    return -1;
  }
  uint8_t compute_levels(int p) const {
    const uint8_t latch = get(uint16_t(PORTA + p)), tris = uint8_t(get(uint16_t(TRISA + p)) | ~PORT_PINS[p]);
    uint8_t driving = uint8_t(~tris);
    if (p == 0) driving &= uint8_t(~(latch & RA4_T0CKI));
    const uint8_t pulled = (p == 1 && !(get(OPTION_REG) & OPT_RBPU)) ? tris : 0;
    const uint8_t outside_level = uint8_t(drive_high[size_t(p)] | (pulled & ~drive_low[size_t(p)]));
    return uint8_t(((driving & latch) | (~driving & outside_level)) & PORT_PINS[p]);
  }
  // The pins ADCON1's PCFG makes analog inputs (or references): a program reads them as 0.
  // AN0-AN3 are RA0-RA3, AN4 RA5, AN5-AN7 RE0-RE2.
  uint8_t analog_pins(int p) const {
    static constexpr uint8_t ANALOG_BY_PCFG[16] = {0xFF, 0xFF, 0x1F, 0x1F, 0x0B, 0x0B, 0x00, 0x00,
                                                   0xFF, 0x3F, 0x3F, 0x3F, 0x1F, 0x0F, 0x01, 0x0D};
    const uint8_t an = ANALOG_BY_PCFG[get(ADCON1) & 0x0F];
    if (p == 0) return uint8_t((an & 0x0F) | ((an & 0x10) << 1));
    return p == 4 ? uint8_t(an >> 5) : 0;
  }
  // A port's levels after something that may change them, at cycle `at`: an edge of RB0 in
  // INTEDG's direction sets INTF, one of T0CKI counts TMR0, and RB7:RB4 inputs that differ from
  // PORTB's last read or write set RBIF.
  void update_port(int p, uint64_t at) {
    const uint8_t now = compute_levels(p), changed = uint8_t(now ^ levels[size_t(p)]);
    levels[size_t(p)] = now;
    if (p == 1) {
      if ((changed & RB0_INT) && bool(now & RB0_INT) == bool(get(OPTION_REG) & OPT_INTEDG))
        set(INTCON, get(INTCON) | IC_INTF);
      rb_mismatch();
    } else if (p == 0 && (changed & RA4_T0CKI)) {
      t0cki_edge(now & RA4_T0CKI);
    }
    if (changed && outside) outside->pins_changed(at, p, now);
  }
  void rb_mismatch() {
    if ((levels[1] ^ rb_seen) & get(TRISB) & RB_CHANGE_PINS) set(INTCON, get(INTCON) | IC_RBIF);
  }
  // Power-on and reset: the levels as they now are, without edges; the outside hears of changes.
  void settle_ports() {
    for (int p = 0; p < PORTS; ++p) {
      const uint8_t now = compute_levels(p);
      if (now != levels[size_t(p)] && outside) outside->pins_changed(cycles, p, now);
      levels[size_t(p)] = now;
    }
    rb_seen = levels[1];
  }
  // TMR0 in counter mode (T0CS 1) counts T0CKI's rising edges (T0SE 0) or falling ones
  // (T0SE 1) through the prescaler unless PSA gives it to the watchdog. Not in SLEEP, where
  // the timer is shut off.
  void t0cki_edge(bool rising) {
    const uint8_t option = get(OPTION_REG);
    if (!(option & OPT_T0CS) || sleeping || rising == bool(option & OPT_T0SE)) return;
    tmr0_tick(option);
  }

  // A flag set with its enable, whatever GIE says: what wakes the core and, with GIE, interrupts.
  // The peripherals' flags of PIR1 and PIR2 count with PEIE.
  bool interrupt_pending() const {
    const uint8_t ic = get(INTCON);
    if (ic & (ic >> 3) & (IC_T0IF | IC_INTF | IC_RBIF)) return true;
    return (ic & IC_PEIE) && ((get(PIR1) & get(PIE1)) | (get(PIR2) & get(PIE2)));
  }

  // An outside event at cycle C happens during that cycle: the instruction executing then has
  // read its operands, so the event counts at its end, the first boundary after C (a program
  // reading the pin, a wake from SLEEP, from C + 1 on).
  static uint64_t arrival(uint64_t due) { return due == NEVER ? NEVER : due + 1; }

  void clear_watchdog() { clear_watchdog(cycles); }
  void clear_watchdog(uint64_t from) {
    watchdog_start = from;
    schedule_watchdog();
  }
  // The time-out follows OPTION's prescaler, so a write of OPTION_REG moves it.
  void schedule_watchdog() {
    const uint8_t option = get(OPTION_REG);
    const uint64_t ratio = (option & OPT_PSA) ? uint64_t(1) << (option & OPT_PS) : 1;
    watchdog_due = watchdog_period ? watchdog_start + watchdog_period * ratio : NEVER;
    next_event = std::min(watchdog_due, peripheral_due_);
  }
  // The peripherals' earliest due cycle changes only with them, so CLRWDT (often in a tight
  // loop) compares two numbers.
  void schedule_peripherals() {
    peripheral_due_ = std::min({eeprom_due, timer1_due, timer2_due, tx_due, adc_due, input_due});
    next_event = std::min(watchdog_due, peripheral_due_);
  }

  // What falls due at this cycle: a write's end, then the watchdog. True when the watchdog
  // reset the core.
  [[gnu::noinline]] bool events_due() {
    if (cycles >= input_due) {  // the outside first: a pin it drives now counts with the rest
      outside->arrive(cycles - 1);
      input_due = arrival(outside->due());
      schedule_peripherals();
    }
    if (cycles >= eeprom_due) eeprom_written();
    if (cycles >= timer1_due) timer1_overflow();
    if (cycles >= timer2_due) timer2_output();
    if (cycles >= tx_due) tx_sent();
    if (cycles >= adc_due) adc_done();
    return cycles >= watchdog_due && watchdog_timeout();
  }

  void eeprom_written() {
    eeprom[eeprom_address] = eeprom_data;
    set(EECON1, get(EECON1) & ~EE_WR);
    set(PIR2, get(PIR2) | PIR2_EEIF);
    eeprom_due = NEVER;
    events |= EVENT_EEPROM_WRITTEN;
    schedule_peripherals();
  }

  // EECON1: RD and WR can only be set; RD reads the byte at once and clears; WR starts a write
  // when WREN is set and the last two writes of EECON2 were 0x55 and 0xAA with no write of
  // EECON1 since, else it stays clear. EEPGD 1 (program memory) is not modelled: RD and WR then do nothing.
  void write_eecon1(uint8_t value) {
    const uint8_t old = get(EECON1);
    uint8_t v = uint8_t((value & EECON1_BITS & ~(EE_RD | EE_WR)) | (old & EE_WR));
    const bool data = !(value & EE_EEPGD);
    if ((value & EE_RD) && data) set(EEDATA, eeprom[get(EEADR)]);
    if ((value & EE_WR) && !(old & EE_WR) && data && (value & EE_WREN) && eecon2_step == 2) {
      v |= EE_WR;
      eeprom_address = get(EEADR);
      eeprom_data = get(EEDATA);
      eeprom_due = cycles + 1 + eeprom_write_cycles;
      schedule_peripherals();
    }
    eecon2_step = 0;
    set(EECON1, v);
  }
  // EECON2 holds nothing (it reads 0): it only counts the unlock sequence.
  void write_eecon2(uint8_t value) {
    eecon2_step = value == 0x55 ? 1 : value == 0xAA && eecon2_step == 1 ? 2 : 0;
  }

  // Asleep the watchdog wakes the core (TO 0, PD stays 0) and it goes on after SLEEP; awake
  // it resets the core and this returns true. TO is cleared; PD keeps its value, as only
  // power-up and CLRWDT set it and SLEEP clears it (1 in the usual case, the data sheet's
  // "0000 1uuu"; 0 when the program woke from SLEEP and gave no CLRWDT since). Either way the
  // watchdog starts again from 0.
  bool watchdog_timeout() {
    if (sleeping) {
      wake();
      set_flags(ST_TO, 0);
      clear_watchdog();
      return false;
    }
    reset();
    set_flags(ST_TO, 0);
    events |= EVENT_WATCHDOG_RESET;
    return true;
  }

  // A step asleep: 0 when an enabled interrupt flag (INTCON's enables, whatever GIE) wakes the
  // core, which then executes the next instruction and, with GIE, goes to the vector after it;
  // otherwise the cycles that pass, until the watchdog's time-out or one when it is off.
  void wake() {
    sleeping = false;
    events |= EVENT_WAKE;
    timer1_rebase(timer1_value, cycles);  // counting again from here
    timer2_rebase(timer2_value, timer2_post, cycles);
  }
  [[gnu::noinline]] int sleep_step() {
    if (interrupt_pending()) {
      wake();
      return 0;
    }
    const uint64_t n = next_event == NEVER ? 1 : std::min(next_event - cycles, SLEEP_STEP_MAX);
    cycles += n;
    if (cycles >= next_event) events_due();
    // A flag that fell due (an INT edge, the ADC's end) wakes the core here, so that the next
    // step is the instruction after SLEEP and a breakpoint there stops the run first.
    if (sleeping && interrupt_pending()) wake();
    return int(n);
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

  uint8_t read_file(unsigned f) {
    const unsigned a = address_of(f);
    if (a % BANK_BYTES == INDF) return 0;
    const MapEntry& e = ADDRESS_MAP[a];
    if (e.flags & MAP_READ_HOOK) [[unlikely]]
      return read_taking(e.canonical);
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

  [[gnu::noinline]] void write_special(uint16_t canonical, uint8_t value, uint8_t status_keep) {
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
      case OPTION_REG:
        set(OPTION_REG, value);
        schedule_watchdog();
        update_port(1, cycles + 1);  // RBPU
        break;
      case INTCON:  // RBIF cleared while the mismatch lasts sets again
        set(INTCON, value);
        if (!(value & IC_RBIF)) rb_mismatch();
        break;
      case PORTA: case PORTB: case PORTC: case PORTD: case PORTE:
      case TRISA: case TRISB: case TRISC: case TRISD: case TRISE:
        set(canonical, value);
        update_port(port_of(canonical), cycles + 1);
        if (canonical == PORTB) rb_seen = levels[1];  // a write of PORTB ends the mismatch too
        break;
      case EECON1: write_eecon1(value); break;
      case EECON2: write_eecon2(value); break;
      case TMR1L: case TMR1H: case T1CON: write_timer1(canonical, value, cycles); break;
      case TMR2: case T2CON: case PR2: write_timer2(canonical, value, cycles); break;
      case TXSTA: case RCSTA: case TXREG: write_usart(canonical, value); break;
      case ADCON0: write_adcon0(value); break;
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
      case 0x0062:  // OPTION
        set(OPTION_REG, w);
        schedule_watchdog();
        break;
      case 0x0063:  // SLEEP
        // An enabled interrupt flag already set makes SLEEP a no-operation: nothing is cleared.
        if (interrupt_pending()) break;
        watchdog_cleared();
        set_flags(ST_TO | ST_PD, ST_TO);
        {
          const uint16_t frozen = timer1_at(cycles + 1);  // the clock stops after SLEEP's cycle
          const Timer2State frozen2 = timer2_at(cycles + 1);
          // SLEEP aborts a conversion on the oscillator's clock; the RC clock's goes on.
          if (adc_due != NEVER && !adc_rc()) write_adcon0(get(ADCON0) & ~AD_GO);
          sleeping = true;
          timer1_rebase(frozen, cycles + 1);
          timer2_rebase(frozen2.value, frozen2.post, cycles + 1);
        }
        events |= EVENT_SLEEP;
        break;
      case 0x0064:  // CLRWDT
        watchdog_cleared();
        set_flags(ST_TO | ST_PD, ST_TO | ST_PD);
        events |= EVENT_CLRWDT;
        break;
      case 0x0065: case 0x0066: case 0x0067:  // TRIS
        set(uint16_t(0x80 | (op & 0x07)), w);
        update_port((op & 0x07) - 5, cycles + 1);
        break;
      default: break;  // NOP and the unassigned codes
    }
  }

  // The prescaler counts for the watchdog when PSA is set; clearing the watchdog clears it.
  // The count starts after the instruction's one cycle.
  void watchdog_cleared() {
    if (get(OPTION_REG) & OPT_PSA) prescaler = 0;
    clear_watchdog(cycles + 1);
  }

  // TMR0 counts instruction cycles when T0CS is 0 (with T0CS 1 it counts T0CKI's edges, in
  // t0cki_edge), through the prescaler of 1:2 to 1:256 unless PSA gives that to the
  // watchdog. A write to TMR0 holds it for the two cycles that follow.
  void count_timer(int n) {
    const uint8_t option = get(OPTION_REG);
    if ((option & OPT_T0CS) && inhibit == 0) return;
    for (; n > 0; --n) {
      if (inhibit) {
        --inhibit;
        continue;
      }
      if (!(option & OPT_T0CS)) tmr0_tick(option);
    }
  }
  // One count of TMR0's clock: through the prescaler unless PSA gives it to the watchdog;
  // the overflow sets T0IF.
  [[gnu::always_inline]] void tmr0_tick(uint8_t option) {
    if (!(option & OPT_PSA)) {
      if (++prescaler < (2u << (option & OPT_PS))) return;
      prescaler = 0;
    }
    const uint8_t t = uint8_t(get(TMR0) + 1);
    set(TMR0, t);
    if (t == 0) set(INTCON, get(INTCON) | IC_T0IF);
  }

  int step_cycles_ = 0;
  uint64_t peripheral_due_ = NEVER;  // the earliest of the peripherals' due cycles

public:
  // Kept past the state the step touches, which stays together.
  // The USART's transmitter: the shift register sends until tx_due (NEVER: empty); TXREG holds
  // a byte waiting for it when tx_waiting. Each byte sent is kept in `sent` until the caller
  // takes it.
  uint64_t tx_due = NEVER;
  uint8_t tx_shift = 0, tx_buffer = 0;
  bool tx_waiting = false;
  std::vector<SentByte> sent;
  // The ADC: each channel's input as a 10-bit result (0 until something drives it), the RC
  // clock's conversion time, and the conversion under way (due NEVER: none).
  std::array<uint16_t, ANALOG_CHANNELS> analog{};
  uint64_t adc_rc_cycles = ADC_RC_CONVERSION_CYCLES_20MHZ;
  uint64_t adc_due = NEVER;
  // The pins: what the outside holds high and low, each port's levels, PORTB's at its last
  // read or write (for the RB change), the outside world (null: nothing drives the pins) and
  // the cycle of its next event. The receiver's FIFO behind RCREG.
  std::array<uint8_t, PORTS> drive_high{}, drive_low{}, levels{};
  uint8_t rb_seen = 0;
  Outside* outside = nullptr;
  uint64_t input_due = NEVER;
  std::array<uint8_t, 2> rx_fifo{};
  std::array<bool, 2> rx_ferr{};
  uint8_t rx_count = 0;
};

}  // namespace pic
