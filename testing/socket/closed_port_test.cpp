// A closed port stays closed while it is held: connects are refused and no server can listen there.
#include "testing/socket/closed_port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "testing/socket/loopback_listener.h"
#include "testing/socket/loopback_peer.h"

namespace trxtest {
namespace {

bool Connects(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = LoopbackAddress(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A server of another test that happens to pick the same port; -1 when it cannot have it.
int ListenPlain(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = LoopbackAddress(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int ListenReusing(uint16_t port) {
  uint16_t bound = 0;
  return ListenLoopback(port, 4, &bound);
}

// Connects are refused and no server of another test can take the port meanwhile.
void ExpectStaysClosed(uint16_t port, const std::string& what) {
  struct Case {
    const char* who;
    int (*listen)(uint16_t port);
  } cases[] = {
      {"a server that reuses addresses", &ListenReusing},
      {"a plain server", &ListenPlain},
  };
  ASSERT_NE(port, 0) << what;
  for (const Case& c : cases) {
    EXPECT_FALSE(Connects(port)) << what;
    int stranger = c.listen(port);
    EXPECT_LT(stranger, 0) << what << ": " << c.who << " listens on " << port;
    if (stranger >= 0) close(stranger);
    EXPECT_FALSE(Connects(port)) << what;
  }
}

TEST(ClosedPortTest, NoServerCanListenThereWhileItIsHeld) {
  ClosedPort closed;
  ExpectStaysClosed(closed.port(), "a held closed port");
}

TEST(ClosedPortTest, TheLoopbackPeersUnusedPortStaysUnused) {
  ExpectStaysClosed(LoopbackPeer::UnusedPort(), "the loopback peer's unused port");
}

}  // namespace
}  // namespace trxtest
