/*
 * Runs a listening server and its clients inside one test process, over a name in a folder that is
 * made for each test and removed after it. In most tests a client connects first, the server's
 * wait() then reports what is ready, and accept() hands over the other end. The rest cover how a
 * wait or a pending receive is ended from another thread, who may own a name when a stale or
 * foreign file is in the way, and how access to the folder and the socket file is limited. The
 * server must be closed before its folder is removed.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "child_process.h"
#include "platform/local_socket.h"
#include "stale_server.h"

namespace {

using platform::IoStatus;
using platform::LocalServer;
using platform::LocalSocket;

class LocalSocketTest : public ::testing::Test {
protected:
  // The process id in the name keeps test programs that run side by side apart. Tests of one
  // process run in turn and reuse the name, which works because TearDown removes the folder.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vuv_sock_" + std::to_string(test_support::process_id()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "s.sock").string();
  }
  void TearDown() override {
    server_.close();  // Windows removes no folder while a file in it is open
    std::filesystem::remove_all(dir_);
  }

  // Listens on path_ and returns both ends of one connection.
  std::pair<LocalSocket, LocalSocket> connected_pair() {
    std::string error;
    // A fatal ASSERT returns without a value, which a function returning a pair cannot do, so
    // failures here are only recorded and the caller gets whatever ends there are.
    EXPECT_EQ(server_.listen(path_, &error), LocalServer::Start::Ok) << error;
    // connect() returns before the server has accepted, so one thread can play both parts.
    LocalSocket client = LocalSocket::connect(path_);
    EXPECT_TRUE(client.is_open());
    std::optional<LocalServer::Ready> ready = server_.wait({});
    EXPECT_TRUE(ready && ready->connection && !ready->woken);
    // A named local inside a braced pair is not moved by itself, hence the explicit move.
    return {std::move(client), server_.accept()};
  }

  // What a killed server leaves behind: a socket file nobody listens on.
  bool make_stale_socket() { return test_support::make_stale_server_file(path_); }

  std::filesystem::path dir_;
  std::string path_;
  LocalServer server_;
};

TEST_F(LocalSocketTest, BytesCrossBothWaysAndTheEndIsSeen) {
  auto [client, accepted] = connected_pair();
  ASSERT_TRUE(accepted.is_open());
  const char hello[5] = {'h', 'e', 'l', 'l', 'o'};
  char got[5] = {};
  ASSERT_TRUE(client.send_all(hello, sizeof hello, 1000));
  ASSERT_TRUE(accepted.receive_all(got, sizeof got, 1000));
  EXPECT_EQ(std::string(got, 5), "hello");
  ASSERT_TRUE(accepted.send_all("ok", 2, 1000));
  // receive_some is content with what has arrived: there is room for 5 bytes, 2 were sent, and it
  // returns 2 instead of waiting for the other 3.
  EXPECT_EQ(client.receive_some(got, sizeof got, 1000), 2);

  EXPECT_EQ(client.receive_some(got, sizeof got, 20), 0) << "nothing sent is a time-out";
  // receive_all answers a time-out with plain false, while receive_some tells a time-out (0) from
  // a peer that has left (-1).
  EXPECT_FALSE(client.receive_all(got, sizeof got, 20));

  ASSERT_TRUE(client.send_all("x", 1, 1000));
  client.close();
  std::optional<LocalServer::Ready> ready = server_.wait({&accepted});
  ASSERT_TRUE(ready);
  // The entries of clients follow the order of the list given to wait(), so index 0 is accepted.
  EXPECT_TRUE(ready->clients.at(0));
  EXPECT_EQ(accepted.receive_some(got, sizeof got, 0), 1) << "what was sent before the close still arrives";
  EXPECT_EQ(accepted.receive_some(got, sizeof got, 0), -1);
  EXPECT_FALSE(accepted.send_all(hello, sizeof hello, 100)) << "a peer that left is a failure, not a signal";
}

#ifdef _WIN32
// A client may open a pipe instance before the server has begun to wait on it: the server
// then learns it is connected already, with no wait of its own to ask about.
TEST_F(LocalSocketTest, AClientThatConnectsBeforeTheServerWaitsIsServed) {
  std::vector<LocalSocket> early;
  // The hook runs while listen() is still making its pipe instances. The bound of 2 limits the
  // connections made, and the later check for exactly 2 proves that the hook ran at least twice.
  platform::pipe_instance_hook() = [&] {
    if (early.size() < 2) early.push_back(LocalSocket::connect(path_));
  };
  std::string error;
  const LocalServer::Start started = server_.listen(path_, &error);
  // The hook holds references to this test's locals, so it is cleared before the next ASSERT can
  // return.
  platform::pipe_instance_hook() = nullptr;
  ASSERT_EQ(started, LocalServer::Start::Ok) << error;
  ASSERT_EQ(early.size(), 2u);
  // Clients have to come out of accept() in the order they connected: what early[0] sends is read
  // from the first accepted socket.
  for (LocalSocket& client : early) {
    ASSERT_TRUE(client.is_open());
    std::optional<LocalServer::Ready> ready = server_.wait({}, 1000);
    ASSERT_TRUE(ready && ready->connection);
    LocalSocket accepted = server_.accept();
    ASSERT_TRUE(accepted.is_open()) << "the early client was dropped";
    char got[2] = {};
    ASSERT_TRUE(client.send_all("hi", 2, 1000));
    ASSERT_TRUE(accepted.receive_all(got, 2, 1000));
    EXPECT_EQ(std::string(got, 2), "hi");
  }
  // One that connects early and is never accepted does not hold up the server's close.
  platform::pipe_instance_hook() = [&] {
    // Two early clients are still in the list, so this lets exactly one more connect.
    if (early.size() < 3) early.push_back(LocalSocket::connect(path_));
  };
  LocalSocket late = LocalSocket::connect(path_);
  ASSERT_TRUE(server_.wait({}, 1000));
  EXPECT_TRUE(server_.accept().is_open());  // makes the next instance, where the hook connects
  platform::pipe_instance_hook() = nullptr;
  ASSERT_EQ(early.size(), 3u);
  server_.close();
}
#endif

TEST_F(LocalSocketTest, ShutdownEndsAPendingReceive) {
  // Earlier C++ standards do not let a lambda capture a structured binding, so the client end is
  // reached through a plain reference.
  std::pair<LocalSocket, LocalSocket> ends = connected_pair();
  LocalSocket& client = ends.first;
  long result = 0;
  std::thread reader([&] {
    char byte;
    // Running into the 10 second limit would give 0, so the -1 expected below shows that the
    // shutdown ended the receive.
    result = client.receive_some(&byte, 1, 10000);
  });
  // Makes it likely, though not certain, that the reader is already blocked when the shutdown
  // comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client.shutdown();
  // The join also makes the plain variable result readable here without a data race.
  reader.join();
  EXPECT_EQ(result, -1);
}

TEST_F(LocalSocketTest, WakeEndsTheServersWait) {
  std::string error;
  ASSERT_EQ(server_.listen(path_, &error), LocalServer::Start::Ok) << error;
  // Nothing orders the wake and the wait, so a wake that comes first has to be remembered until
  // the server waits.
  std::thread waker([&] { EXPECT_TRUE(server_.wake()); });
  std::optional<LocalServer::Ready> ready = server_.wait({});
  // Joined before the ASSERT, because returning past a joinable std::thread terminates the
  // program.
  waker.join();
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->woken);
}

TEST_F(LocalSocketTest, StaleFileIsReplacedALiveServerIsNot) {
  ASSERT_TRUE(make_stale_socket());
  // Starts as Ok so that the NotFound below can only have been set by connect().
  IoStatus status = IoStatus::Ok;
  EXPECT_FALSE(LocalSocket::connect(path_, &status).is_open());
  EXPECT_EQ(status, IoStatus::NotFound) << "nobody listens on a stale file";

  std::string error;
  ASSERT_EQ(server_.listen(path_, &error), LocalServer::Start::Ok) << error;
  EXPECT_TRUE(LocalSocket::connect(path_).is_open());

  LocalServer twin;
  EXPECT_EQ(twin.listen(path_, &error), LocalServer::Start::InUse);
  EXPECT_TRUE(LocalSocket::connect(path_).is_open()) << "the refused twin leaves the live server's file alone";

  server_.close();
  EXPECT_FALSE(std::filesystem::exists(path_));
  LocalSocket::connect(path_, &status);
  EXPECT_EQ(status, IoStatus::NotFound);
}

TEST_F(LocalSocketTest, ListenRefusesWhatIsNotASocketAndAPathTooLong) {
  std::ofstream(path_) << "data";
  std::string error;
  EXPECT_EQ(server_.listen(path_, &error), LocalServer::Start::Failed);
  EXPECT_EQ(error, path_ + " exists and is not a socket");
  EXPECT_TRUE(std::filesystem::exists(path_)) << "a file of another kind is never removed";

#ifdef _WIN32
  const size_t too_long = 300;  // a pipe's name has at most 256 characters
#else
  const size_t too_long = 200;  // a socket address has 108
#endif
  // The last part of the path is over the limit by itself, so the result does not depend on how
  // long the temporary folder's path is.
  const std::string long_path = (dir_ / std::string(too_long, 'a')).string();
  EXPECT_EQ(server_.listen(long_path, &error), LocalServer::Start::Failed);
  EXPECT_EQ(error, "the socket path " + long_path + " is too long");
  EXPECT_FALSE(LocalSocket::connect(long_path).is_open());
}

#ifdef _WIN32
// Windows: the folder must be a folder, not a link to one or a file; who may open a server is
// the pipe's own access list's to say.
TEST_F(LocalSocketTest, PrivateFolderIsMadeOrRefusedWhenItIsNoPlainFolder) {
  namespace fs = std::filesystem;
  const std::string dir = (dir_ / "private").string();
  std::string error;
  ASSERT_TRUE(platform::prepare_private_dir(dir, &error)) << error;
  EXPECT_TRUE(platform::prepare_private_dir(dir, &error)) << "an existing private folder is fine";
  EXPECT_EQ(platform::check_private_dir(dir), platform::FolderCheck::Private);
  const std::string file = (dir_ / "file").string();
  std::ofstream(file) << "x";
  EXPECT_EQ(platform::check_private_dir(file), platform::FolderCheck::NotPrivate);
  EXPECT_FALSE(platform::prepare_private_dir(file, &error));
  EXPECT_EQ(platform::check_private_dir((dir_ / "none").string()), platform::FolderCheck::Missing);
  // The parent folder is missing too: only the last folder of a path is made, not those above it.
  EXPECT_FALSE(platform::prepare_private_dir((dir_ / "none" / "x").string(), &error));
  EXPECT_NE(error.find("cannot create the folder"), std::string::npos);
}

TEST_F(LocalSocketTest, PeerIsThisUsersProcessOnBothEnds) {
  auto [client, accepted] = connected_pair();
  // Pointers, because a braced list of the sockets themselves would have to copy them.
  for (const LocalSocket* end : {&client, &accepted}) {
    std::optional<LocalSocket::Peer> peer = end->peer();
    ASSERT_TRUE(peer);
    EXPECT_TRUE(peer->same_user);
    EXPECT_EQ(peer->process, test_support::process_id());
  }
}
#else
TEST_F(LocalSocketTest, PrivateFolderIsMadeOrRefusedWhenOthersHaveAnyAccess) {
  namespace fs = std::filesystem;
  const std::string dir = (dir_ / "private").string();
  std::string error;
  ASSERT_TRUE(platform::prepare_private_dir(dir, &error)) << error;
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(platform::prepare_private_dir(dir, &error)) << "an existing private folder is fine";
  EXPECT_EQ(platform::check_private_dir(dir), platform::FolderCheck::Private);

  // Each mode grants more than 0700, down to 0701 with its single extra bit. The check after the
  // refusal shows that prepare_private_dir left the mode as it was and did not tighten it.
  for (fs::perms mode : {fs::perms::all, fs::perms(0755), fs::perms(0750), fs::perms(0701)}) {
    fs::permissions(dir, mode);
    EXPECT_FALSE(platform::prepare_private_dir(dir, &error)) << std::oct << int(mode);
    EXPECT_EQ(error, "the folder " + dir + " is not a private folder of this user (it must be theirs, mode 0700)");
    EXPECT_EQ(platform::check_private_dir(dir), platform::FolderCheck::NotPrivate) << std::oct << int(mode);
  }
  // The target is private again, so the link is refused for being a link and not for its target's
  // mode.
  fs::permissions(dir, fs::perms::owner_all);
  const std::string link = (dir_ / "link").string();
  fs::create_directory_symlink(dir, link);
  EXPECT_EQ(platform::check_private_dir(link), platform::FolderCheck::NotPrivate) << "a link to a folder is not one";
  EXPECT_EQ(platform::check_private_dir((dir_ / "none").string()), platform::FolderCheck::Missing);

  EXPECT_FALSE(platform::prepare_private_dir((dir_ / "none" / "x").string(), &error));
  EXPECT_NE(error.find("cannot create the folder"), std::string::npos);
}

TEST_F(LocalSocketTest, SocketFileHasNoAccessForOthersWhateverTheUmask) {
  // A umask of 0 takes no bits away, so the file shows exactly the mode the server gave it; a
  // stricter umask could hide a mode that is too open.
  const mode_t before = ::umask(0);
  std::string error;
  // The result is asserted only once the umask is back, since the umask belongs to the whole
  // process and an early return would leave it changed for later tests.
  const LocalServer::Start started = server_.listen(path_, &error);
  ::umask(before);
  ASSERT_EQ(started, LocalServer::Start::Ok) << error;
  struct stat st{};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
#endif

// Two servers that find the same stale file at once must not both take it (each would
// remove the other's fresh socket and think the name its own).
TEST_F(LocalSocketTest, SameNameClaimedAtOnceOverAStaleFileHasOneOwner) {
  constexpr int ROUNDS = 1000;  // the old race showed in some 3 % of rounds
  int both = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    ASSERT_TRUE(make_stale_socket());
    LocalServer first, second;
    LocalServer::Start results[2];
    // A starting gate: each thread counts itself in and spins until both are there, so the two
    // listen() calls overlap as closely as possible.
    std::atomic<int> ready{0};
    auto claim = [&](LocalServer& server, LocalServer::Start& result) {
      ++ready;
      while (ready < 2) std::this_thread::yield();
      result = server.listen(path_, nullptr);
    };
    std::thread a(claim, std::ref(first), std::ref(results[0]));
    std::thread b(claim, std::ref(second), std::ref(results[1]));
    a.join();
    b.join();
    // Counts the owners: Ok with InUse gives 1, Ok twice gives 2. Two refusals give 0, which fails
    // as well, since a stale file must not keep everybody out.
    const int owners = (results[0] == LocalServer::Start::Ok) + (results[1] == LocalServer::Start::Ok);
    EXPECT_GE(owners, 1);
    // Counted over all rounds instead of failing at once, so the final message tells how often it
    // happened.
    both += owners == 2;
    // Closing removes the file; a second owner's close would remove it again.
    first.close();
    second.close();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  EXPECT_EQ(both, 0) << "rounds in which both servers took the name, of " << ROUNDS;
}

}  // namespace
