// A port held for a server that comes later is still free for it when it comes, whoever asked the
// system for a port meanwhile, and connections made there reach that server.
#include "testing/socket/reserved_port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/socket/loopback_listener.h"
#include "testing/socket/private_network.h"

namespace trxtest {
namespace {

uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
}

// A connected socket, or -1.
int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = LoopbackAddress(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Strangers that ask the system for a local port: each returns its socket, -1 when none was left.
int ServerOnAnyPort(uint16_t) {
  uint16_t bound = 0;
  return ListenLoopback(0, 4, &bound);
}
int ConnectionGoingOut(uint16_t listening) { return Connect(listening); }

TEST(ReservedPortTest, NoStrangerTakesItBeforeItsServerListensThereAndTheServerGetsItsConnections) {
  const struct {
    const char* who;
    int (*ask)(uint16_t listening);
  } strangers[] = {
      {"a server of another test", &ServerOnAnyPort},
      {"a connection going out", &ConnectionGoingOut},
  };
  for (const auto& stranger : strangers) {
    SCOPED_TRACE(stranger.who);
    PrivateNetwork network;
    if (!network.entered()) GTEST_SKIP() << "no network of our own: " << network.why();
    ASSERT_TRUE(network.NarrowLocalPorts()) << network.why();
    // Of the two local ports one goes to a listener and one is held, so a stranger finds no free
    // port but the held one.
    uint16_t listening = 0;
    int occupant = ListenLoopback(0, 4, &listening);
    ASSERT_GE(occupant, 0);
    ReservedPort reserved;
    ASSERT_NE(reserved.port(), 0);
    ASSERT_NE(reserved.port(), listening);

    const int taker = stranger.ask(listening);
    EXPECT_TRUE(taker < 0 || LocalPort(taker) != reserved.port()) << "took port " << reserved.port();
    uint16_t bound = 0;
    const int server = ListenLoopback(reserved.port(), 4, &bound);
    EXPECT_GE(server, 0) << "the server cannot listen on the port held for it";
    if (taker >= 0) close(taker);
    close(occupant);  // frees a local port for the connect below

    if (server >= 0) {
      const int client = Connect(reserved.port());
      EXPECT_GE(client, 0);
      pollfd ready{server, POLLIN, 0};
      EXPECT_EQ(poll(&ready, 1, 10000), 1) << "no connection reached the server";
      const int accepted = AcceptLoopback(server);
      EXPECT_GE(accepted, 0);
      if (accepted >= 0) close(accepted);
      if (client >= 0) close(client);
      close(server);
    }
  }
}

}  // namespace
}  // namespace trxtest
