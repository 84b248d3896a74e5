/*
 * PrivateNetwork moves the calling thread into a new network namespace for the object's lifetime,
 * so the object has to be made, used and destroyed on that thread. The constructor keeps a
 * descriptor to the current namespace, unshares, and brings the new loopback up; the destructor
 * closes the port holders and switches back with setns. A failure leaves its reason in why_ and
 * entered_ false. UseUpLocalPorts narrows the namespace's local port range to two ports, takes
 * them with bound sockets, and proves with a connect that none is left.
 */
#include "testing/socket/private_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace trxtest {
namespace {

std::string Failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Reads lo's flags and writes them back with IFF_UP added, so the other flags stay as they were.
// The loopback of a new namespace starts down.
bool BringLoopbackUp(std::string* why) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = Failed("socket for the loopback's flags");
    return false;
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  if (!up) *why = Failed("bringing the loopback up");
  close(fd);
  return up;
}

}  // namespace

PrivateNetwork::PrivateNetwork() {
  // Opened before unshare, so it still names the namespace the destructor returns to.
  saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (saved_ < 0) {
    why_ = Failed("cannot open this thread's network namespace");
    return;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    why_ = Failed("cannot make a network namespace (needs root)");
    close(saved_);
    saved_ = -1;
    return;
  }
  entered_ = BringLoopbackUp(&why_);
}

PrivateNetwork::~PrivateNetwork() {
  for (int fd : holders_) close(fd);
  if (saved_ >= 0) {
    setns(saved_, CLONE_NEWNET);
    close(saved_);
  }
}

bool PrivateNetwork::NarrowLocalPorts() {
  if (!entered_) return false;
  // The sysctl is per network namespace: opened from this thread, it is the private network's.
  const int range = open("/proc/sys/net/ipv4/ip_local_port_range", O_WRONLY | O_CLOEXEC);
  // Binds to port 0 and connects both draw from this range, so at most ports 61000 and 61001 can
  // be handed out.
  const char kTwoPorts[] = "61000 61001";
  const bool narrowed = range >= 0 && write(range, kTwoPorts, sizeof kTwoPorts - 1) == sizeof kTwoPorts - 1;
  if (!narrowed) why_ = Failed("cannot narrow the local port range");
  if (range >= 0) close(range);
  return narrowed;
}

bool PrivateNetwork::UseUpLocalPorts() {
  if (!NarrowLocalPorts()) return false;
  // A port held by a bound socket is one that connect() never picks.
  for (int i = 0; i < 8; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      close(fd);
      break;
    }
    holders_.push_back(fd);
  }
  // Proof: a connect finds no local port.
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // The connect only has to get as far as choosing a local port. With none free, it fails at once
  // with EADDRNOTAVAIL, and the non-blocking socket keeps it from waiting otherwise.
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool used_up = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
                       errno == EADDRNOTAVAIL;
  // Any other outcome, a connect in progress or one that succeeded included, counts as failure and
  // records how many ports were held.
  if (!used_up) why_ = "a connect still found a local port after " + std::to_string(holders_.size()) + " were taken";
  if (probe >= 0) close(probe);
  return used_up;
}

}  // namespace trxtest
