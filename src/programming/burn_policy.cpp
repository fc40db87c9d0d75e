#include "programming/burn_policy.h"

#include <algorithm>
#include <cstdio>

#include "i18n/i18n.h"
#include "image/otp_modes.h"

namespace programming {
namespace {

// The lines, in Chinese as the program writes every text; the catalogue holds their English.
constexpr const char* NOT_LOADED = "不烧录: %s 不能装入";
constexpr const char* BAD_CHECKSUM = "%s:%d: HEX记录校验和错误，数据不可信，不烧录";
constexpr const char* NO_CONFIG = "不烧录: %s 没有配置字(0x2000-0x2002)，将按8K模式烧录整片且配置位全为擦除状态";
constexpr const char* CONFIG_AT_2007 =
    "不烧录: %s 的配置字在0x2007，本芯片的配置字在0x2000-0x2002 (__CONFIG 0x2000, ...三个字都要写)";
constexpr const char* PARTIAL_CONFIG = "不烧录: %s 缺少配置字%s，未写的位将按1烧录";
constexpr const char* HIGH_BITS = "不烧录: %s 配置字0x%04zX = 0x%04X 有第13位以上的位(0x%04X)，芯片只收14位";
constexpr const char* MODE_UNFINISHABLE = "不烧录: %s 的OTP_MODE为%u，芯片不能完成这种模式的烧录(信息块会被拒绝)";
// The line users know from the window since its first version, naming the file.
constexpr const char* NO_POSITION = "%s: 配置字没有选出烧录位置，不能烧录!";

// Only the first otp_size words go out, from word 0, whatever the position: a program assembled
// for where it lands in the chip (ORG 0x1000 for 4K position 1) sends erased words.
constexpr const char* NOTHING_TO_BURN = "不烧录: %s 没有要烧录的字: %s模式烧录的前%u个字(0x0000-0x%04X)全为擦除状态(0x3FFF)";
constexpr const char* NOTHING_TO_BURN_BEYOND =
    "不烧录: %s 没有要烧录的字: %s模式烧录的前%u个字(0x0000-0x%04X)全为擦除状态(0x3FFF)，程序字从0x%04zX起，不会烧录";
constexpr const char* WORDS_BEYOND = "不烧录: %s 的%s模式只烧录前%u个字(0x0000-0x%04X)，0x%04zX 以上的程序字不会烧录";

constexpr const char* POSITION_SEEN = "不烧录: 本次连接已见芯片%s模式位置%d%s，再烧录会在芯片中混入两个程序";
constexpr const char* POSITION_SEEN_EARLIER = "不烧录: 本次运行已见芯片%s模式位置%d%s(%s，此前的连接)，再烧录会在芯片中混入两个程序";

constexpr size_t CONFIG_WORD = image::INFO_BLOCK_WORD;
constexpr uint16_t HIGH_BITS_MASK = uint16_t(~image::WORD_MASK);

// Each word has two bits, one per byte, and counts as written only when both are set. With
// 0b000111, word 0 is written, while word 1 has half its bytes and counts as missing.
bool word_written(uint8_t bytes_written, size_t word) { return (bytes_written >> (2 * word) & 3) == 3; }

// As the download sends it: 14 bits (bit 14 marks a breakpoint, no program content).
bool erased(const image::ImageBuffer& buffer, size_t word) { return (buffer.word(word) & image::WORD_MASK) == image::WORD_MASK; }

size_t words_sent(const image::ProgramImage& image) { return std::min<size_t>(image.otp_size(), image::PROGRAM_WORDS); }

}  // namespace

const char* refusal_code(Refusal refusal) {
  switch (refusal) {
    case Refusal::none: return "none";
    case Refusal::file_not_loaded: return "file_not_loaded";
    case Refusal::bad_checksum: return "bad_checksum";
    case Refusal::no_config_words: return "no_config_words";
    case Refusal::config_at_2007: return "config_at_2007";
    case Refusal::partial_config_words: return "partial_config_words";
    case Refusal::config_high_bits: return "config_high_bits";
    case Refusal::mode_unfinishable: return "mode_unfinishable";
    case Refusal::no_position: return "no_position";
    case Refusal::position_used: return "position_used";
    case Refusal::nothing_to_burn: return "nothing_to_burn";
    case Refusal::words_beyond_otp_size: return "words_beyond_otp_size";
    case Refusal::in_bootloader: return "in_bootloader";
  }
  return "unknown";
}

Verdict judge_file(const image::ProgramImage& image, image::LoadStatus status, const std::string& path,
                   ErasedConfig erased_config, WordsBeyond words_beyond) {
  const char* file = path.c_str();
  if (status != image::LoadStatus::loaded) return refused(Refusal::file_not_loaded, NOT_LOADED, file);
  const image::HexResult& hex = image.hex_result();
  if (!hex.bad_checksum_lines.empty())
    return refused(Refusal::bad_checksum, BAD_CHECKSUM, file, hex.bad_checksum_lines.front());

  const uint8_t written = hex.config_bytes_written;
  if (written == 0 && hex.word_2007_written) return refused(Refusal::config_at_2007, CONFIG_AT_2007, file);
  if (written != 0 && written != image::ALL_CONFIG_BYTES) {
    std::string missing;
    for (size_t w = 0; w < image::CONFIG_BYTES / 2; ++w) {
      char word[8];
      std::snprintf(word, sizeof word, " 0x%04zX", CONFIG_WORD + w);
      if (!word_written(written, w)) missing += word;
    }
    return refused(Refusal::partial_config_words, PARTIAL_CONFIG, file, missing.c_str());
  }

  // Only words the file wrote are judged: an erased word (accepted above) reads 0xFFFF.
  const image::ConfigWords& words = image.config_words();
  for (size_t w = 0; w < words.size(); ++w) {
    if (word_written(written, w) && (words[w] & HIGH_BITS_MASK))
      return refused(Refusal::config_high_bits, HIGH_BITS, file, CONFIG_WORD + w, unsigned(words[w]), unsigned(words[w] & HIGH_BITS_MASK));
  }
  const unsigned mode = image::mode_field(words);
  if (!image::otp_mode_of_field(mode).burns) return refused(Refusal::mode_unfinishable, MODE_UNFINISHABLE, file, mode);
  if (!image.burn_position_known()) return refused(Refusal::no_position, NO_POSITION, file);

  // Judged on what the download sends. Missing configuration words are judged only after this:
  // such a file (8K, position 0 by the erased bits) passes every check above, and one with
  // nothing to burn is refused before anybody is asked about its configuration.
  const size_t sent = words_sent(image);
  const image::ImageBuffer& buffer = image.buffer();
  const char* sent_mode = mode_name(uint16_t(sent));
  const size_t beyond = first_word_not_burned(image);
  bool any = false;
  for (size_t w = 0; w < sent && !any; ++w) any = !erased(buffer, w);
  if (!any && beyond)
    return refused(Refusal::nothing_to_burn, NOTHING_TO_BURN_BEYOND, file, sent_mode, unsigned(sent), unsigned(sent - 1), beyond);
  if (!any) return refused(Refusal::nothing_to_burn, NOTHING_TO_BURN, file, sent_mode, unsigned(sent), unsigned(sent - 1));
  if (written == 0 && erased_config == ErasedConfig::refuse) return refused(Refusal::no_config_words, NO_CONFIG, file);
  if (beyond && words_beyond == WordsBeyond::refuse)
    return refused(Refusal::words_beyond_otp_size, WORDS_BEYOND, file, sent_mode, unsigned(sent), unsigned(sent - 1), beyond);
  return {};
}

size_t first_word_not_burned(const image::ProgramImage& image) {
  for (size_t w = words_sent(image); w < image::PROGRAM_WORDS; ++w)
    if (!erased(image.buffer(), w)) return w;
  return 0;
}

Verdict judge_job(const BurnJob& job, const image::ProgramImage& image, image::LoadStatus status,
                  ErasedConfig erased_config, WordsBeyond words_beyond) {
  if (job.requester != Requester::user) {
    erased_config = ErasedConfig::refuse;
    words_beyond = WordsBeyond::refuse;
  }
  return judge_file(image, status, job.file.path, erased_config, words_beyond);
}

Verdict position_seen(const BurnJob& job, const char* seen, const char* seen_at) {
  if (seen_at)
    return refused(Refusal::position_used, POSITION_SEEN_EARLIER, mode_name(job.otp_size), job.position(), Translated{seen}, seen_at);
  return refused(Refusal::position_used, POSITION_SEEN, mode_name(job.otp_size), job.position(), Translated{seen});
}

}  // namespace programming
