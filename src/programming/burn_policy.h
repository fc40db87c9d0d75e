#pragma once
// What may be burned. A burn into one-time-programmable memory cannot be undone, so the file is
// judged once, before the first byte goes to the emulator, by one rule that the user's burn at
// the window, the debugger's program write and vuv-burn all call: every doubt refuses, with a
// stable code and one plain line. Plain data in, plain data out; any thread.

#include <cstdio>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>

#include "i18n/i18n.h"

#include "image/program_image.h"
#include "programming/burn_job.h"

namespace programming {

enum class Refusal {
  none,
  file_not_loaded,       // the file does not load (missing, malformed, too large, no path)
  bad_checksum,          // a record's checksum is wrong: its data are in doubt
  no_config_words,       // none of the words 0x2000-0x2002: the whole chip in 8K mode, bits erased
  config_at_2007,        // the one configuration word at 0x2007 (the usual __CONFIG), none at 0x2000
  partial_config_words,  // some of 0x2000-0x2002 missing: their bits would burn as 1
  config_high_bits,      // a configuration word with bits above bit 13, which the chip never receives
  mode_unfinishable,     // OTP_MODE of a mode that does not burn (2, 4, 5, 6): the chip refuses the information block
  no_position,           // the configuration words select no burn position
  position_used,         // this connection has seen the position burned, refused as used or failed
  nothing_to_burn,       // every word the download sends (the first otp_size from word 0) is erased
  words_beyond_otp_size, // program words at or above otp_size, which the download never sends
  in_bootloader,         // the emulator is in its bootloader, which answers no burn command
};

// The stable name of a refusal ("bad_checksum", ...): vuv-burn's JSON `reason` (docs/cli.md).
const char* refusal_code(Refusal refusal);

struct Verdict {
  Refusal refusal = Refusal::none;
  std::string line;  // one plain line in the language chosen now; empty when the file may burn
  // The same line in the language chosen when it is called (a window redraws it after a switch
  // of language); null when there is no line.
  std::function<std::string()> remake;

  bool burnable() const { return refusal == Refusal::none; }
};

// An argument of refused() that is itself a text of the catalogue, looked up at each making.
struct Translated {
  const char* chinese;
};

namespace detail {
// What a remake keeps of an argument: a copy of a text, the value of anything else.
template <class T>
auto kept(T value) {
  if constexpr (std::is_convertible_v<T, const char*>) {
    return std::string(value);
  } else {
    return value;
  }
}
template <class T>
auto passed(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return value.c_str();
  } else if constexpr (std::is_same_v<T, Translated>) {
    return i18n::tr(value.chinese);
  } else {
    return value;
  }
}
}  // namespace detail

// A refusal whose line is the printf of chinese (in the language chosen) with args, made now and
// again by its remake.
template <class... Args>
Verdict refused(Refusal refusal, const char* chinese, Args... args) {
  auto make = [chinese, kept = std::make_tuple(detail::kept(args)...)] {
    return std::apply(
        [chinese](const auto&... values) {
          char line[512];
          std::snprintf(line, sizeof line, i18n::tr(chinese), detail::passed(values)...);
          return std::string(line);
        },
        kept);
  };
  return {refusal, make(), make};
}

// A file without configuration words burns only by a choice that names what will happen,
// never by default; a front end with nobody to ask keeps `refuse`.
enum class ErasedConfig { refuse, accept };
// A file with program words beyond otp_size burns only its first otp_size words; the rest are
// lost without a word unless somebody was asked. The same rule: only a yes accepts.
enum class WordsBeyond { refuse, accept };

// The judgement of the file just loaded into image (status is what the load returned; path
// names the file in the line).
Verdict judge_file(const image::ProgramImage& image, image::LoadStatus status, const std::string& path,
                   ErasedConfig erased_config = ErasedConfig::refuse, WordsBeyond words_beyond = WordsBeyond::refuse);

// The judgement of the job's file just loaded into image: judge_file naming the job's file, where
// only the user at the window (Requester::user) can accept erased configuration words or
// words beyond otp_size.
Verdict judge_job(const BurnJob& job, const image::ProgramImage& image, image::LoadStatus status,
                  ErasedConfig erased_config = ErasedConfig::refuse, WordsBeyond words_beyond = WordsBeyond::refuse);

// The first program word at or above the image's otp_size (below the information block) that
// is not erased: a word the download would not burn. 0 when there is none (word 0 is always sent).
size_t first_word_not_burned(const image::ProgramImage& image);

// The refusal of the job's position when the front end's connection has seen it burned, refused
// as used, or failed to verify: a second program there would mix with the first. seen names
// what was seen (untranslated); seen_at, when given, the time of day it was seen on an earlier
// connection of the same emulator.
Verdict position_seen(const BurnJob& job, const char* seen, const char* seen_at = nullptr);

// The explicit choice a front end offers for no_config_words: what a yes will burn.
inline constexpr const char* ERASED_CONFIG_QUESTION =
    "%1 没有配置字(0x2000-0x2002)。\n仍要烧录吗? 将按8K模式烧录整片，所有配置位为擦除状态(1)，不能撤销。";
// The explicit choice a front end offers for words_beyond_otp_size: %1 the file, %2 the mode,
// %3 the words it burns, %4 the first word it would not burn, %5 the last word it burns.
inline constexpr const char* WORDS_BEYOND_QUESTION =
    "%1 的%2模式只烧录前%3个字(0x0000-0x%5)，0x%4 以上的程序字不会烧录。\n仍要烧录吗? 只烧录前%3个字，不能撤销。";

}  // namespace programming
