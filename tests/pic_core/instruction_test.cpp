// Every instruction from a given state: registers, W, flags, program counter, stack and the
// cycles it takes. The assembler checks that each opcode is the one its source line makes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pic_core.h"
#include "pic_test_support.h"

namespace {

using namespace pic;

// One register value, used both to set up a case and to check it. The address is the full data
// address across the four banks, not the seven-bit operand in the opcode: operand 0x20 with RP0
// set is written here as 0xA0, and with RP1 and RP0 both set as 0x1A0.
struct Reg {
  int address;
  uint8_t value;
};

// State loaded into a fresh core before the one step. The defaults let a case name just what
// matters to it. Cases use designated initializers, which C++ requires in declaration order, so
// moving a field here or in After breaks table entries that name both.
struct Before {
  uint8_t w = 0;
  uint8_t status = ST_TO | ST_PD;
  std::vector<Reg> regs = {};
  // Both where the opcode is loaded and where execution starts. Cases override it when the
  // instruction's own address matters, as when PCL is read: at 0x0123 it gives 0x24, the low byte
  // of the next address.
  uint16_t pc = 0x010;
  std::vector<uint16_t> stack = {};  // top first
};

// State expected after the one step. The defaults describe a one-cycle instruction that runs on
// from Before's default address with W at 0, so a case that starts with another W must repeat it
// here even when the instruction leaves W alone.
struct After {
  uint8_t w = 0;
  uint8_t status = ST_TO | ST_PD;
  // Full 13-bit address. For CALL and GOTO, bits 12 and 11 come from PCLATH<4:3>: `call 0x200`
  // with PCLATH 0x08 ends at 0x0800 + 0x200 = 0x0A00.
  uint16_t pc = 0x011;
  int cycles = 1;
  // Just the registers listed are compared. To prove that a write went nowhere else, list the
  // register that must keep its value too, as the bank cases do with {0x20, 0x00}; this counts on
  // a new core's RAM holding 0.
  std::vector<Reg> regs = {};
  // An empty list is a check as well: the stack pointer must then be 0.
  std::vector<uint16_t> stack = {};  // top first; its length is the stack depth
};

struct Case {
  // Becomes the test's name, so it must be unique in the table and hold only what GoogleTest
  // accepts in a name: letters, digits and underscores.
  const char* fault;
  // Must assemble to exactly one word, because the opcode check pairs words with cases by
  // position. The text before the first space is what the coverage check takes as the mnemonic.
  const char* source;  // what gpasm assembles to op
  uint16_t op;
  Before before;
  After after;
};

// Equal to the default status in Before and After, so a case that names no status starts from this
// byte and must end with it. Other cases can OR their flag and bank bits onto it.
constexpr uint8_t S = ST_TO | ST_PD;  // STATUS after power-on, bank 0, flags clear

// Each entry runs alone on its own core, so order carries no state between them. Worked example,
// AddToPclCarryDoesNotReachPch: at 0x02FE, PCL reads as 0xFF, the low byte of the next address.
// Adding W = 0x02 gives 0x101, so C and DC are set and 0x01 remains. The high byte then comes from
// PCLATH, 0x02, giving 0x0201 and not 0x0301.
const Case CASES[] = {
    // Addition: C out of bit 7, DC out of bit 3, Z.
    {"AddCarriesOutOfBothNibblesToZero", "addwf 0x20,1", 0x07A0,
     {.w = 0x01, .regs = {{0x20, 0xFF}}},
     {.w = 0x01, .status = S | ST_C | ST_DC | ST_Z, .regs = {{0x20, 0x00}}}},
    {"AddToWClearsStaleFlags", "addwf 0x20,0", 0x0720,
     {.w = 0x12, .status = S | ST_FLAGS, .regs = {{0x20, 0x34}}},
     {.w = 0x46, .status = S, .regs = {{0x20, 0x34}}}},
    {"AddDigitCarryAlone", "addwf 0x20,1", 0x07A0,
     {.w = 0x08, .regs = {{0x20, 0x08}}},
     {.w = 0x08, .status = S | ST_DC, .regs = {{0x20, 0x10}}}},
    {"AddCarryAlone", "addwf 0x20,1", 0x07A0,
     {.w = 0x20, .regs = {{0x20, 0xF0}}},
     {.w = 0x20, .status = S | ST_C, .regs = {{0x20, 0x10}}}},
    {"AddLiteralWrapsToZero", "addlw 0x01", 0x3E01,
     {.w = 0xFF},
     {.w = 0x00, .status = S | ST_C | ST_DC | ST_Z}},
    // Subtraction: C and DC set when there is no borrow.
    {"SubtractWithoutBorrowSetsCAndDC", "subwf 0x20,1", 0x02A0,
     {.w = 0x03, .regs = {{0x20, 0x05}}},
     {.w = 0x03, .status = S | ST_C | ST_DC, .regs = {{0x20, 0x02}}}},
    {"SubtractEqualOperands", "subwf 0x20,1", 0x02A0,
     {.w = 0x42, .regs = {{0x20, 0x42}}},
     {.w = 0x42, .status = S | ST_FLAGS, .regs = {{0x20, 0x00}}}},
    {"SubtractBorrowClearsCAndDC", "subwf 0x20,1", 0x02A0,
     {.w = 0x05, .status = S | ST_FLAGS, .regs = {{0x20, 0x03}}},
     {.w = 0x05, .status = S, .regs = {{0x20, 0xFE}}}},
    {"SubtractDigitBorrowAlone", "subwf 0x20,1", 0x02A0,
     {.w = 0x01, .regs = {{0x20, 0x20}}},
     {.w = 0x01, .status = S | ST_C, .regs = {{0x20, 0x1F}}}},
    {"SubtractIntoWTakesZFromTheResultNotFromW", "subwf 0x70,0", 0x0270,
     {.w = 0x00, .regs = {{0x70, 0x01}}},
     {.w = 0x01, .status = S | ST_C | ST_DC, .regs = {{0x70, 0x01}}}},
    {"SubtractEqualIntoWSetsZ", "subwf 0x71,0", 0x0271,
     {.w = 0x05, .regs = {{0x71, 0x05}}},
     {.w = 0x00, .status = S | ST_FLAGS, .regs = {{0x71, 0x05}}}},
    {"SubtractLiteralIsKMinusW", "sublw 0x10", 0x3C10,
     {.w = 0x01},
     {.w = 0x0F, .status = S | ST_C}},
    {"SubtractLiteralBorrow", "sublw 0x01", 0x3C01,
     {.w = 0x02, .status = S | ST_FLAGS},
     {.w = 0xFF, .status = S}},
    {"SubtractLiteralEqual", "sublw 0x10", 0x3C10,
     {.w = 0x10},
     {.w = 0x00, .status = S | ST_FLAGS}},
    // Logic: Z only.
    {"AndToWZero", "andwf 0x20,0", 0x0520,
     {.w = 0x0F, .status = S | ST_C, .regs = {{0x20, 0xF0}}},
     {.w = 0x00, .status = S | ST_C | ST_Z, .regs = {{0x20, 0xF0}}}},
    {"InclusiveOrClearsZ", "iorwf 0x20,1", 0x04A0,
     {.w = 0x05, .status = S | ST_Z, .regs = {{0x20, 0x50}}},
     {.w = 0x05, .status = S, .regs = {{0x20, 0x55}}}},
    {"ExclusiveOrOfEqualIsZero", "xorwf 0x20,1", 0x06A0,
     {.w = 0xFF, .regs = {{0x20, 0xFF}}},
     {.w = 0xFF, .status = S | ST_Z, .regs = {{0x20, 0x00}}}},
    {"AndLiteral", "andlw 0x0f", 0x390F,
     {.w = 0x3C, .status = S | ST_Z},
     {.w = 0x0C, .status = S}},
    {"InclusiveOrLiteral", "iorlw 0xf0", 0x38F0,
     {.w = 0x0F, .status = S | ST_Z},
     {.w = 0xFF, .status = S}},
    {"ExclusiveOrLiteralToZero", "xorlw 0xff", 0x3AFF,
     {.w = 0xFF},
     {.w = 0x00, .status = S | ST_Z}},
    {"MoveLiteralLeavesFlags", "movlw 0x5a", 0x305A,
     {.status = S | ST_FLAGS},
     {.w = 0x5A, .status = S | ST_FLAGS}},
    // Clear, complement, decrement, increment, moves.
    {"ClearFileSetsZKeepsCarries", "clrf 0x20", 0x01A0,
     {.status = S | ST_C | ST_DC, .regs = {{0x20, 0x55}}},
     {.status = S | ST_FLAGS, .regs = {{0x20, 0x00}}}},
    {"ClearWSetsZ", "clrw", 0x0103,
     {.w = 0x55},
     {.w = 0x00, .status = S | ST_Z}},
    {"ComplementToFile", "comf 0x20,1", 0x09A0,
     {.status = S | ST_Z, .regs = {{0x20, 0x0F}}},
     {.status = S, .regs = {{0x20, 0xF0}}}},
    {"ComplementToWLeavesFile", "comf 0x20,0", 0x0920,
     {.w = 0x55, .regs = {{0x20, 0xFF}}},
     {.w = 0x00, .status = S | ST_Z, .regs = {{0x20, 0xFF}}}},
    {"DecrementToZeroSetsZ", "decf 0x20,1", 0x03A0,
     {.regs = {{0x20, 0x01}}},
     {.status = S | ST_Z, .regs = {{0x20, 0x00}}}},
    {"IncrementWrapsIntoW", "incf 0x20,0", 0x0A20,
     {.w = 0x55, .status = S | ST_C, .regs = {{0x20, 0xFF}}},
     {.w = 0x00, .status = S | ST_C | ST_Z, .regs = {{0x20, 0xFF}}}},
    {"MoveFileToItselfTestsZero", "movf 0x20,1", 0x08A0,
     {.regs = {{0x20, 0x00}}},
     {.status = S | ST_Z, .regs = {{0x20, 0x00}}}},
    {"MoveFileToW", "movf 0x20,0", 0x0820,
     {.status = S | ST_Z, .regs = {{0x20, 0x80}}},
     {.w = 0x80, .status = S}},
    {"MoveWLeavesFlags", "movwf 0x20", 0x00A0,
     {.w = 0x5A, .status = S | ST_FLAGS},
     {.w = 0x5A, .status = S | ST_FLAGS, .regs = {{0x20, 0x5A}}}},
    {"SwapNibblesToW", "swapf 0x20,0", 0x0E20,
     {.regs = {{0x20, 0xA5}}},
     {.w = 0x5A, .regs = {{0x20, 0xA5}}}},
    {"NoOperation", "nop", 0x0000, {.w = 0x11}, {.w = 0x11}},
    // Rotates go through C and leave Z alone.
    {"RotateLeftOutOfBit7", "rlf 0x20,1", 0x0DA0,
     {.regs = {{0x20, 0x80}}},
     {.status = S | ST_C, .regs = {{0x20, 0x00}}}},
    {"RotateLeftBringsCIn", "rlf 0x20,1", 0x0DA0,
     {.status = S | ST_C, .regs = {{0x20, 0x01}}},
     {.status = S, .regs = {{0x20, 0x03}}}},
    {"RotateRightOutOfBit0", "rrf 0x20,1", 0x0CA0,
     {.regs = {{0x20, 0x01}}},
     {.status = S | ST_C, .regs = {{0x20, 0x00}}}},
    {"RotateRightBringsCIntoBit7", "rrf 0x20,0", 0x0C20,
     {.status = S | ST_C, .regs = {{0x20, 0x02}}},
     {.w = 0x81, .status = S, .regs = {{0x20, 0x02}}}},
    // Skips take a second cycle and change no flag.
    {"DecrementSkipsAtZero", "decfsz 0x20,1", 0x0BA0,
     {.regs = {{0x20, 0x01}}},
     {.pc = 0x012, .cycles = 2, .regs = {{0x20, 0x00}}}},
    {"DecrementDoesNotSkipAboveZero", "decfsz 0x20,1", 0x0BA0,
     {.regs = {{0x20, 0x02}}},
     {.regs = {{0x20, 0x01}}}},
    {"IncrementSkipsOnWrap", "incfsz 0x20,1", 0x0FA0,
     {.regs = {{0x20, 0xFF}}},
     {.pc = 0x012, .cycles = 2, .regs = {{0x20, 0x00}}}},
    {"IncrementToWDoesNotSkip", "incfsz 0x20,0", 0x0F20,
     {.regs = {{0x20, 0x10}}},
     {.w = 0x11, .regs = {{0x20, 0x10}}}},
    {"BitClear", "bcf 0x20,3", 0x11A0, {.regs = {{0x20, 0xFF}}}, {.regs = {{0x20, 0xF7}}}},
    {"BitSet", "bsf 0x20,7", 0x17A0, {.regs = {{0x20, 0x00}}}, {.regs = {{0x20, 0x80}}}},
    {"BitTestSkipsWhenClear", "btfsc 0x20,0", 0x1820, {.regs = {{0x20, 0xFE}}}, {.pc = 0x012, .cycles = 2}},
    {"BitTestRunsOnWhenSet", "btfsc 0x20,0", 0x1820, {.regs = {{0x20, 0x01}}}, {}},
    {"BitTestSkipsWhenSet", "btfss 0x20,5", 0x1EA0, {.regs = {{0x20, 0x20}}}, {.pc = 0x012, .cycles = 2}},
    {"BitTestRunsOnWhenClear", "btfss 0x20,5", 0x1EA0, {.regs = {{0x20, 0xDF}}}, {}},
    // Jumps, calls and returns.
    {"GotoTakesPageFromPclath43", "goto 0x7ff", 0x2FFF,
     {.regs = {{0x0A, 0x18}}},
     {.pc = 0x1FFF, .cycles = 2}},
    {"GotoIgnoresPclath20", "goto 0x100", 0x2900,
     {.regs = {{0x0A, 0x07}}},
     {.pc = 0x0100, .cycles = 2}},
    {"CallPushesReturnAddress", "call 0x200", 0x2200,
     {.regs = {{0x0A, 0x08}}},
     {.pc = 0x0A00, .cycles = 2, .stack = {0x011}}},
    {"ReturnPops", "return", 0x0008,
     {.stack = {0x0123, 0x0456}},
     {.pc = 0x0123, .cycles = 2, .stack = {0x0456}}},
    {"ReturnLiteralLoadsWAndPops", "retlw 0x42", 0x3442,
     {.stack = {0x0456}},
     {.w = 0x42, .pc = 0x0456, .cycles = 2}},
    {"ReturnFromInterruptSetsGie", "retfie", 0x0009,
     {.regs = {{0x0B, IC_T0IE}}, .stack = {0x0789}},
     {.pc = 0x0789, .cycles = 2, .regs = {{0x0B, IC_GIE | IC_T0IE}}}},
    {"SleepClearsPdSetsTo", "sleep", 0x0063,
     {.status = ST_PD | ST_C | ST_DC},
     {.status = ST_TO | ST_C | ST_DC}},
    {"ClearWatchdogSetsToAndPd", "clrwdt", 0x0064, {.status = 0}, {.status = S}},
    {"OptionLoadsOptionReg", "option", 0x0062,
     {.w = 0x07},
     {.w = 0x07, .regs = {{0x81, 0x07}, {0x181, 0x07}}}},
    {"TrisLoadsTrisb", "tris 6", 0x0066,
     {.w = 0x0F},
     {.w = 0x0F, .regs = {{0x86, 0x0F}, {0x186, 0x0F}}}},
    // Bank selection, mirrors and the common area.
    {"Rp0SelectsBank1", "movwf 0x20", 0x00A0,
     {.w = 0x5A, .status = S | ST_RP0},
     {.w = 0x5A, .status = S | ST_RP0, .regs = {{0xA0, 0x5A}, {0x20, 0x00}}}},
    {"Rp1SelectsBank2", "movwf 0x20", 0x00A0,
     {.w = 0x5A, .status = S | ST_RP1},
     {.w = 0x5A, .status = S | ST_RP1, .regs = {{0x120, 0x5A}, {0x20, 0x00}}}},
    {"Rp1Rp0SelectBank3", "movwf 0x20", 0x00A0,
     {.w = 0x5A, .status = S | ST_RP1 | ST_RP0},
     {.w = 0x5A, .status = S | ST_RP1 | ST_RP0, .regs = {{0x1A0, 0x5A}, {0xA0, 0x00}}}},
    {"CommonAreaIsOneRegisterInEveryBank", "movwf 0x70", 0x00F0,
     {.w = 0x77, .status = S | ST_RP1},
     {.w = 0x77, .status = S | ST_RP1, .regs = {{0x070, 0x77}, {0x0F0, 0x77}, {0x170, 0x77}, {0x1F0, 0x77}}}},
    {"StatusIsOneRegisterFromBank1", "bsf 0x03,0", 0x1403,
     {.status = S | ST_RP0},
     {.status = S | ST_RP0 | ST_C, .regs = {{0x83, S | ST_RP0 | ST_C}, {0x183, S | ST_RP0 | ST_C}}}},
    {"PclathFromBank3SteersGoto", "goto 0x005", 0x2805,
     {.status = S | ST_RP1 | ST_RP0, .regs = {{0x18A, 0x10}}},
     {.status = S | ST_RP1 | ST_RP0, .pc = 0x1005, .cycles = 2}},
    // Indirect addressing.
    {"IndfWritesWhereFsrPoints", "movwf 0x00", 0x0080,
     {.w = 0x5A, .regs = {{0x04, 0x20}}},
     {.w = 0x5A, .regs = {{0x20, 0x5A}}}},
    {"FsrBit7SelectsBank1", "movwf 0x00", 0x0080,
     {.w = 0x5A, .regs = {{0x04, 0xC0}}},
     {.w = 0x5A, .regs = {{0xC0, 0x5A}, {0x40, 0x00}}}},
    {"IrpSelectsBanks2And3", "movwf 0x00", 0x0080,
     {.w = 0x5A, .status = S | ST_IRP, .regs = {{0x04, 0xA0}}},
     {.w = 0x5A, .status = S | ST_IRP, .regs = {{0x1A0, 0x5A}, {0xA0, 0x00}}}},
    {"IndirectReachesCommonAreaFromBank3", "movwf 0x00", 0x0080,
     {.w = 0x33, .status = S | ST_IRP, .regs = {{0x04, 0xF5}}},
     {.w = 0x33, .status = S | ST_IRP, .regs = {{0x75, 0x33}}}},
    {"IndfThroughFsr0ReadsZero", "movf 0x00,0", 0x0800,
     {.w = 0x55, .regs = {{0x04, 0x00}}},
     {.w = 0x00, .status = S | ST_Z}},
    {"IndfThroughIndfOfBank1ReadsZero", "movf 0x00,0", 0x0800,
     {.w = 0x55, .regs = {{0x04, 0x80}}},
     {.w = 0x00, .status = S | ST_Z, .regs = {{0x04, 0x80}}}},
    {"ClearIndfThroughFsr0OnlySetsZ", "clrf 0x00", 0x0180,
     {.regs = {{0x04, 0x00}}},
     {.status = S | ST_Z, .regs = {{0x04, 0x00}}}},
    {"IndirectWriteOfStatusKeepsToPd", "movwf 0x00", 0x0080,
     {.w = ST_RP0, .regs = {{0x04, 0x83}}},
     {.w = ST_RP0, .status = S | ST_RP0}},
    // The program counter as a register.
    {"AddToPclJumpsWithinPclathPage", "addwf 0x02,1", 0x0782,
     {.w = 0x05, .regs = {{0x0A, 0x03}}},
     {.w = 0x05, .pc = 0x0316, .cycles = 2}},
    {"AddToPclCarryDoesNotReachPch", "addwf 0x02,1", 0x0782,
     {.w = 0x02, .regs = {{0x0A, 0x02}}, .pc = 0x02FE},
     {.w = 0x02, .status = S | ST_C | ST_DC, .pc = 0x0201, .cycles = 2}},
    {"MoveToPclUsesFivePclathBits", "movwf 0x02", 0x0082,
     {.w = 0x34, .regs = {{0x0A, 0x1F}}},
     {.w = 0x34, .pc = 0x1F34, .cycles = 2}},
    {"PclReadsNextInstructionAddress", "movf 0x02,0", 0x0802,
     {.pc = 0x0123},
     {.w = 0x24, .pc = 0x0124}},
    // PCLATH<7:5> are not implemented and read 0, by every path a write can take.
    {"PclathKeepsOnlyItsFiveBits", "movwf 0x0a", 0x008A,
     {.w = 0xE5},
     {.w = 0xE5, .regs = {{0x0A, 0x05}, {0x8A, 0x05}, {0x18A, 0x05}}}},
    {"RotateIntoPclathDropsBit7", "rrf 0x0a,1", 0x0C8A,
     {.status = S | ST_C, .regs = {{0x0A, 0x1F}}},
     {.status = S | ST_C, .regs = {{0x0A, 0x0F}}}},
    {"IndirectWriteOfPclathKeepsFiveBits", "movwf 0x00", 0x0080,
     {.w = 0xFF, .regs = {{0x04, 0x0A}}},
     {.w = 0xFF, .regs = {{0x0A, 0x1F}}}},
    // STATUS as a destination: TO and PD never written; C, DC, Z from the result.
    {"ClearStatusKeepsToPdAndCarries", "clrf 0x03", 0x0183,
     {.status = S | ST_RP1 | ST_RP0 | ST_C | ST_DC},
     {.status = S | ST_FLAGS}},
    {"MoveToStatusCannotWriteToPd", "movwf 0x03", 0x0083,
     {.w = 0xFF, .status = 0},
     {.w = 0xFF, .status = uint8_t(0xFF & ~S)}},
    {"SubtractIntoStatusTakesFlagsFromResult", "subwf 0x03,1", 0x0283,
     {.w = S},
     {.w = S, .status = S | ST_FLAGS}},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Case's namespace.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.fault << " (" << c.source << ")"; }

class Instruction : public ::testing::TestWithParam<Case> {};

// Sets up the whole state, runs one instruction and compares. The checks are EXPECT rather than
// ASSERT, so one failing case reports every part of the state that differs.
TEST_P(Instruction, ChangesStateAsSpecified) {
  const Case& c = GetParam();
  PicCore core;
  const uint16_t op = c.op;
  core.load(c.before.pc, {&op, 1});
  for (const Reg& r : c.before.regs) core.write_register(r.address, r.value);
  // Written after regs so that the case's status stands whatever regs contains. This write has to
  // reach TO and PD, which an instruction's write to STATUS cannot change:
  // ClearWatchdogSetsToAndPd starts from 0 and would prove nothing if the two bits were already
  // set.
  core.write_register(STATUS, c.before.status);
  core.set_w(c.before.w);
  core.set_pc(c.before.pc);
  // Entries are counted down from the top, so the pointer is placed first and the entries are then
  // filled in relative to it.
  core.set_stack_pointer(int(c.before.stack.size()));
  for (size_t d = 0; d < c.before.stack.size(); ++d) core.set_stack_entry(int(d), c.before.stack[d]);

  // step() runs one instruction and returns the cycles it took, 2 for a taken skip, jump, call,
  // return or write to PCL.
  EXPECT_EQ(core.step(), c.after.cycles);

  EXPECT_EQ(core.w(), c.after.w);
  // The whole byte is compared, so a stray change to a bank bit, TO or PD fails a case that is
  // about C, DC or Z.
  EXPECT_EQ(core.read_register(STATUS), c.after.status);
  EXPECT_EQ(core.pc(), c.after.pc);
  for (const Reg& r : c.after.regs) EXPECT_EQ(core.read_register(r.address), r.value) << "register " << r.address;
  // Checks depth before contents: ReturnPops starts with two entries and must leave one, with
  // 0x0456 now on top.
  EXPECT_EQ(core.stack_pointer(), int(c.after.stack.size()));
  for (size_t d = 0; d < c.after.stack.size(); ++d) EXPECT_EQ(core.stack_entry(int(d)), c.after.stack[d]);
}

INSTANTIATE_TEST_SUITE_P(Table, Instruction, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.fault); });

// The table's opcodes are the assembler's, so the cases test the instructions they name.
TEST(InstructionTable, OpcodesAreWhatTheAssemblerMakes) {
  if (!pic_test::gpasm_installed()) GTEST_SKIP() << "gpasm is not installed";
  // A minus sign before a number turns that assembler message off. `org 0` puts the first case at
  // word 0, which lets words[i] be compared with CASES[i].
  std::string source = "\terrorlevel -302, -224, -306\n\torg 0\n";
  // The leading tab keeps the mnemonic out of column one, where the assembler expects a label.
  // Cases are assembled one after another and not at their own before.pc, so a source line must
  // not depend on its address.
  for (const Case& c : CASES) source += std::string("\t") + c.source + "\n";
  source += "\tend\n";
  const std::vector<uint16_t> words = pic_test::assemble(source);
  // ASSERT, because the loop below would index into an empty vector.
  ASSERT_FALSE(words.empty());
  for (size_t i = 0; i < std::size(CASES); ++i)
    EXPECT_EQ(words[i], CASES[i].op) << CASES[i].fault << ": " << CASES[i].source;
}

// Guards the table against losing an instruction when cases are edited. The list is kept by hand;
// `option` and `tris` have cases in the table but are not required here.
TEST(InstructionSet, EveryInstructionIsCovered) {
  const char* const mnemonics[] = {"addwf", "andwf", "clrf",  "clrw",  "comf",   "decf",   "decfsz", "incf",  "incfsz",
                                   "iorwf", "movf",  "movwf", "nop",   "rlf",    "rrf",    "subwf",  "swapf", "xorwf",
                                   "bcf",   "bsf",   "btfsc", "btfss", "addlw",  "andlw",  "call",   "clrwdt", "goto",
                                   "iorlw", "movlw", "retfie", "retlw", "return", "sleep", "sublw", "xorlw"};
  for (const char* m : mnemonics) {
    bool found = false;
    for (const Case& c : CASES) {
      const std::string source = c.source;
      // Compares the whole first word, so a `decfsz` case does not count for `decf`. For a source
      // with no operand, such as `nop`, find() returns npos and substr() takes the entire string.
      found = found || source.substr(0, source.find(' ')) == m;
    }
    EXPECT_TRUE(found) << m;
  }
}

// Nine calls in a row: the ninth overwrites the first, and eight returns later the stack has
// come round to the ninth return address again.
TEST(Stack, NinthCallWrapsOntoTheFirst) {
  PicCore core;
  std::vector<uint16_t> program;
  // The call at address i pushes i + 1, so the return addresses are 1 to 9 and each tells which
  // call made it. The targets are never run.
  for (uint16_t i = 0; i < 9; ++i) program.push_back(uint16_t(0x2000 | (0x100 + 0x10 * i)));  // call 0x100 + 16 i
  core.load(0, program);
  for (uint16_t i = 0; i < 9; ++i) {
    // Needed before each step, since the previous CALL has moved the program counter to its
    // target.
    core.set_pc(i);
    core.step();
  }
  // Nine pushes on eight levels leave the pointer at 9 mod 8 = 1.
  EXPECT_EQ(core.stack_pointer(), 1);
  // From the top down the entries are 9, 8, ... 2. Return address 1 is gone, overwritten by the
  // ninth push.
  for (int d = 0; d < STACK_LEVELS; ++d) EXPECT_EQ(core.stack_entry(d), 9 - d) << d;

  const uint16_t ret = 0x0008;
  // Placed at 0x200 to 0x208, clear of the calls at 0 to 8. Loading more program memory must leave
  // the stack as the calls left it, since the returns below pop those entries.
  for (int i = 0; i < 9; ++i) core.load(0x200 + i, {&ret, 1});
  std::vector<uint16_t> returned;
  for (int i = 0; i < 9; ++i) {
    // Each RETURN jumps to a popped address that holds no RETURN, so the next one has to be
    // selected by hand.
    core.set_pc(uint16_t(0x200 + i));
    core.step();
    returned.push_back(core.pc());
  }
  // Popping does not erase an entry: after eight returns the pointer is back at the slot read
  // first, so the ninth gives 9 again and not the lost 1.
  EXPECT_EQ(returned, (std::vector<uint16_t>{9, 8, 7, 6, 5, 4, 3, 2, 9}));
}

// Codes that no instruction claims must take one cycle, advance the program counter and leave W
// and STATUS alone. A new core starts at address 0, where the code is loaded, so no set_pc is
// needed.
TEST(Decode, UnassignedCodesRunAsNoOperation) {
  for (uint16_t op : {uint16_t(0x0001), uint16_t(0x0061), uint16_t(0x3B00), uint16_t(0x3BFF)}) {
    PicCore core;
    core.load(0, {&op, 1});
    // A nonzero value, so that a code taken for its neighbour shows: run as XORLW, 0x3BFF would
    // turn 0x12 into 0xED.
    core.set_w(0x12);
    EXPECT_EQ(core.step(), 1) << op;
    EXPECT_EQ(core.pc(), 1);
    EXPECT_EQ(core.w(), 0x12);
    // Nothing here sets STATUS, unlike the table's cases, so the expected byte is a new core's own
    // value carried through the step.
    EXPECT_EQ(core.read_register(STATUS), 0x1C);
  }
}

// The program counter has 13 bits: 0x1FFF + 1 must give 0, not 0x2000. A NOP is used so that the
// plain increment is what moves it.
TEST(ProgramCounter, WrapsAtTheEndOfProgramMemory) {
  PicCore core;
  core.set_pc(0x1FFF);
  const uint16_t nop = 0;
  core.load(0x1FFF, {&nop, 1});
  core.step();
  EXPECT_EQ(core.pc(), 0);
}

}  // namespace
