// The packets the client under test writes, in the order it writes them, across all of its
// connections.
//
// The scripted server runs each connection on its own thread, so it cannot tell which of
// two connections the client wrote to first when no reply lies between the writes (COM_QUIT
// on every idle connection at the end of the pool). The client itself can: this test binary
// defines send(), which every socket write of the client goes through, and notes what the
// recording thread writes before passing it on.
#pragma once

#include <string>

namespace quillpost::test {

class ClientWrites {
 public:
  // Records the writes of the calling thread from now on.
  ClientWrites();
  ClientWrites(const ClientWrites&) = delete;
  ClientWrites& operator=(const ClientWrites&) = delete;
  ~ClientWrites();

  // One line per packet written: "#2 COM_PING", "#0 COM_QUERY SELECT 1",
  // "#1 HandshakeResponse41", "#1 auth data (seq 3)". Connections are numbered in the order
  // of their first write, which is the order the pool opened them.
  std::string transcript() const;
};

// The lines of connection #n being opened: its HandshakeResponse41 and the setup query.
std::string opening_lines(int n);

}  // namespace quillpost::test
