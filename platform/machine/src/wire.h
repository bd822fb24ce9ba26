// The machine server's socket protocol: framed messages over a Unix stream socket.
//
// A message is a header (operation, the sender's thread id, a sequence number, the
// machine's time when the machine sends it, the body's length) and a body (a Frame). The
// channel sends from a writer thread of its own, so that no caller ever blocks on a slow
// peer while it holds a lock.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace avplat::wire {

struct Message {
  uint32_t op = 0;
  uint32_t tid = 0;
  uint64_t seq = 0;
  uint64_t time = 0;
  std::vector<uint8_t> body;
};

// Largest body either side accepts; a longer one ends the connection.
constexpr uint32_t kMaxBody = 64u << 20;

class Channel {
 public:
  explicit Channel(int fd);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `m`; never blocks on the peer. Ignored once the channel is closed.
  void Send(Message m);
  // Reads the next message (one reader thread only). False at the end of the stream or on
  // a malformed header.
  bool Receive(Message* m);
  // Blocking send of one message, before the writer runs (a program's greeting).
  bool SendNow(const Message& m);
  // Stops the writer (after it has sent what is queued) and shuts the socket down.
  void Close();
  int Fd() const { return fd_; }

 private:
  void WriterBody();
  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> queue_;
  bool closed_ = false;
  bool started_ = false;
  std::thread writer_;
};

// Connects to the machine server's socket; -1 with errno on failure.
int Connect(const std::string& path);
// Listens on `path` (replacing a stale socket file); -1 with errno on failure.
int Listen(const std::string& path);

}  // namespace avplat::wire
