#pragma once
// A network of the calling thread's own: for as long as the object lives, the thread is in a fresh
// network namespace with its loopback up, and the sockets it makes meanwhile belong to that
// network, whose settings a test may change without touching the machine's. Needs the right to
// make a namespace (root); without it, why() tells.

#include <string>
#include <vector>

namespace trxtest {

class PrivateNetwork {
 public:
  PrivateNetwork();
  // Closes what it holds and takes the thread back to its earlier network.
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  bool entered() const { return entered_; }
  const std::string& why() const { return why_; }

  // Shrinks the range that connect() and a bind to port 0 pick local ports from to two ports, so a
  // test knows which port the next one to ask gets. False, with why(), when it cannot be done.
  bool NarrowLocalPorts();
  // Leaves connect() no local port to pick: the range is narrowed and both its ports are held by
  // bound sockets until the object goes. Listeners take their ports from the same range, so make
  // them first. False, with why(), when it cannot be done.
  bool UseUpLocalPorts();

 private:
  int saved_ = -1;  // the thread's earlier network
  bool entered_ = false;
  std::string why_;
  std::vector<int> holders_;
};

}  // namespace trxtest
