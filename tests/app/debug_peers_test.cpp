// Who may connect to the window's debugger port, on the test event loop: a peer the system does
// not name as this user's is closed as it is accepted, without a byte read or answered and
// without touching what a debugger's coming and going resets; the setting lets every user in;
// past the bound of connections a new one is closed at once. How the owner is found is tested
// with the platform (tests/base), the real ports with real users in tests/gui_debug.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include "debug/debug_server.h"
#include "platform/profile.h"
#include "transfer_fixture.h"

namespace app_test {
namespace {

using platform::PeerOwner;

class DebugPeersTest : public TransferTest {
protected:
  // A peer of the owner connects and asks to identify the target; what came back.
  struct Visit {
    bool closed_by_window = false;
    std::vector<uint8_t> answer;
  };
  Visit visit(PeerOwner owner) {
    platform::TestPeer peer = loop().connect(window_->listen_port(), owner);
    loop().run_pending();
    peer.send(DebuggerClient::header(1, 0, 0, 0));
    loop().run_pending();
    Visit visit{peer.closed_by_loop(), peer.read()};
    peer.close();
    loop().run_pending();
    return visit;
  }
  void expect_other_users_let_in() {
    EXPECT_TRUE(contains(log(), "设置允许其他用户的程序连接调试器端口")) << log();
    const Visit visit = this->visit(PeerOwner::OtherUser);
    EXPECT_FALSE(visit.closed_by_window);
    EXPECT_EQ(visit.answer.size(), 132u);
  }
};

TEST_F(DebugPeersTest, APeerNotKnownAsThisUsersIsClosedAtAcceptAndCountsForNothing) {
  const struct {
    PeerOwner owner;
    const char* line;
  } cases[] = {
      {PeerOwner::OtherUser, "的调试器连接属于另一个用户，已拒绝"},
      {PeerOwner::Unknown, "的调试器连接无法确认属于本用户，已拒绝"},
  };
  start_with_emulator("");
  choose_hex(P8K, 7);
  ASSERT_EQ(window_->send_load(), 0) << log();
  for (const auto& c : cases) {
    mark();
    const Visit visit = this->visit(c.owner);
    EXPECT_TRUE(visit.closed_by_window);
    EXPECT_TRUE(visit.answer.empty()) << "a refused peer got an answer";
    EXPECT_TRUE(contains(since_mark(), "来自127.0.0.1端口")) << since_mark();
    EXPECT_TRUE(contains(since_mark(), c.line)) << since_mark();
    DebuggerClient ide(loop());
    ASSERT_TRUE(ide.connect(window_->listen_port()));
    ide.send(DebuggerClient::header(1, 0, 0, 0));
    EXPECT_EQ(ide.receive(132).size(), 132u) << "this user's debugger is still served";
    ide.close();
  }
}

TEST_F(DebugPeersTest, TheOptionLetsOtherUsersInAndSaysSo) {
  StartOptions options;
  options.allow_other_users = true;
  start(options);
  expect_other_users_let_in();
}

TEST_F(DebugPeersTest, TheSettingsKeyLetsOtherUsersInAndSaysSo) {
  StartOptions options;
  options.settings_dir = path("settings");
  ASSERT_TRUE(std::filesystem::create_directories(std::filesystem::u8path(options.settings_dir)));
  ASSERT_TRUE(platform::write_profile_string(options.settings_dir + "/ZUVEroz.ini", "VIDEvezi", "DebuggerAllowOtherUsers", "1"));
  start(options);
  expect_other_users_let_in();
}

TEST_F(DebugPeersTest, PastTheBoundANewConnectionIsClosedAtOnceSaidOnce) {
  start();
  EXPECT_FALSE(contains(log(), "设置允许其他用户的程序连接调试器端口")) << "off by default";
  std::vector<std::unique_ptr<DebuggerClient>> debuggers;
  for (size_t i = 0; i < debug::MAX_CONNECTIONS; ++i) {
    debuggers.push_back(std::make_unique<DebuggerClient>(loop()));
    ASSERT_TRUE(debuggers.back()->connect(window_->listen_port()));
    ASSERT_FALSE(debuggers.back()->closed_by_window()) << i;
  }
  mark();
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(visit(PeerOwner::Us).closed_by_window) << i;
  EXPECT_EQ(count(since_mark(), "个调试器连接，新的连接已拒绝"), 1) << since_mark();
  debuggers.front()->close();
  const Visit after = visit(PeerOwner::Us);
  EXPECT_FALSE(after.closed_by_window);
  EXPECT_EQ(after.answer.size(), 132u);
}

}  // namespace
}  // namespace app_test
