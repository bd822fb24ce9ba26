/*
 * Carries Message values over a Unix stream socket and opens the sockets for both ends. Send only
 * queues: its first call starts the writer thread, which encodes each message and writes it with
 * the lock released, while Receive reads from the descriptor on the caller's own thread. mu_
 * guards queue_, closed_ and started_. Close marks the channel closed, waits for the writer to
 * drain the queue and then shuts the socket down. Connect and Listen hand back a plain descriptor;
 * a Channel built on one closes it in its destructor.
 */
#include "wire.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace avplat::wire {

namespace {

// op, tid, seq, time and body length: 28 bytes, with the length at offset 24, where Receive reads
// it.
constexpr size_t kHeader = 4 + 4 + 8 + 8 + 4;

// Low byte first whatever the host's order: 0x1234 in 4 bytes goes out as 34 12 00 00.
void Put(std::vector<uint8_t>& b, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
uint64_t Get(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error return instead of a SIGPIPE that would end the process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

std::vector<uint8_t> Encode(const Message& m) {
  std::vector<uint8_t> b;
  b.reserve(kHeader + m.body.size());
  Put(b, m.op, 4);
  Put(b, m.tid, 4);
  Put(b, m.seq, 8);
  Put(b, m.time, 8);
  Put(b, m.body.size(), 4);
  b.insert(b.end(), m.body.begin(), m.body.end());
  return b;
}

bool FillAddress(const std::string& path, sockaddr_un* a) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  // The terminating NUL must fit in sun_path too, so a path of exactly its size is refused.
  if (path.size() >= sizeof a->sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(a->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

Channel::Channel(int fd) : fd_(fd) {}

Channel::~Channel() {
  Close();
  if (writer_.joinable()) writer_.join();
  ::close(fd_);
}

bool Channel::SendNow(const Message& m) {
  auto b = Encode(m);
  return WriteAll(fd_, b.data(), b.size());
}

void Channel::Send(Message m) {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return;
  queue_.push_back(std::move(m));
  if (!started_) {
    started_ = true;
    writer_ = std::thread([this] { WriterBody(); });
  }
  cv_.notify_one();
}

void Channel::WriterBody() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    // Testing the queue and not closed_ lets messages queued before Close still go out.
    if (queue_.empty()) return;
    Message m = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    auto b = Encode(m);
    const bool ok = WriteAll(fd_, b.data(), b.size());
    lock.lock();
    if (!ok) {
      // The stream is broken, so the rest is dropped, and closed_ makes later Sends do nothing.
      queue_.clear();
      closed_ = true;
      return;
    }
  }
}

bool Channel::Receive(Message* m) {
  uint8_t h[kHeader];
  if (!ReadAll(fd_, h, kHeader)) return false;
  m->op = uint32_t(Get(h, 4));
  m->tid = uint32_t(Get(h + 4, 4));
  m->seq = Get(h + 8, 8);
  m->time = Get(h + 16, 8);
  const uint32_t n = uint32_t(Get(h + 24, 4));
  // Checked before the resize, so a bad length can't cause a huge allocation.
  if (n > kMaxBody) return false;
  m->body.resize(n);
  return n == 0 || ReadAll(fd_, m->body.data(), n);
}

void Channel::Close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_ && !started_) {
      ::shutdown(fd_, SHUT_RDWR);
      return;
    }
    closed_ = true;
    cv_.notify_one();
  }
  // A thread can't join itself, hence the id test.
  if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
  ::shutdown(fd_, SHUT_RDWR);
}

int Connect(const std::string& path) {
  sockaddr_un a;
  if (!FillAddress(path, &a)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // close may overwrite errno, which the caller reads.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int Listen(const std::string& path) {
  sockaddr_un a;
  if (!FillAddress(path, &a)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::unlink(path.c_str());
  // bind refuses a path that already exists, hence the unlink before it.
  int r = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Only this user reaches the machine (the state folder is the user's too).
  if (r == 0) r = ::chmod(path.c_str(), 0600);
  if (r != 0 || ::listen(fd, 64) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace avplat::wire
