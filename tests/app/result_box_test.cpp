// The result box belongs to the connection and the language of the moment: a reconnect or
// another emulator clears it, and a switch of language redraws its reason in the new language.

#include "app/window_messages.h"
#include "res/templates.h"
#include "transfer_fixture.h"

namespace app_test {
namespace {

int result_icon(DIREDAROvo& window) { return platform::inspect(window.isp().controls()).icon(res::IDC_RESULT); }

// A refusal's reason, made again in each language as it is chosen; the tooltip follows.
TEST_F(TransferTest, ResultReasonFollowsTheLanguage) {
  start_with_emulator("");
  write_file(path("prog.hex"), hex_text(program_words(5), {0x3FFF, 0x19FF, 0x02FF}));  // selects no position
  window_->choose_file(path("prog.hex"));
  window_->window().send(app::MSG_START_DOWNLOAD);
  ASSERT_EQ(result_icon(*window_), res::IDI_FAIL) << log();
  const std::string chinese = window_->isp().reason();
  EXPECT_NE(chinese.find("配置字没有选出烧录位置"), std::string::npos) << chinese;

  window_->set_language(i18n::Language::English);
  const std::string english = window_->isp().reason();
  EXPECT_NE(english.find("the configuration words select no burn position"), std::string::npos) << english;
  EXPECT_EQ(static_cast<platform::HeadlessDialog&>(window_->isp().controls()).tooltip(res::IDC_RESULT_REASON), english);
  EXPECT_EQ(window_->isp().controls().text(res::IDC_RESULT_TEXT), "Fail");
  window_->set_language(i18n::Language::Chinese);
  EXPECT_EQ(window_->isp().reason(), chinese);
}

// A burn's Pass is that connection's: unplugged and plugged in again, the box starts empty, and
// the bar with it.
TEST_F(TransferTest, ReconnectClearsTheResult) {
  start_with_emulator("");
  choose_hex(P4K_0, 6);
  run(app::MSG_START_DOWNLOAD);
  ASSERT_EQ(result_icon(*window_), res::IDI_PASS) << log();
  ASSERT_EQ(progress(), 100);
  window_->toggle_virtual_emulator();
  wait_until([&] { return !window_->link_state().link_active; });
  EXPECT_EQ(result_icon(*window_), res::IDI_PASS) << "unplugged: the result stays until a connection";
  window_->toggle_virtual_emulator();
  wait_until([&] { return window_->link_state().link_active.load(); });
  EXPECT_EQ(result_icon(*window_), int(res::NO_RESULT_LOOK.icon));
  EXPECT_EQ(window_->isp().reason(), "");

  EXPECT_EQ(progress(), 0);
}

}  // namespace
}  // namespace app_test
