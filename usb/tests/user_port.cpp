/*
 * Gives tests a user-mode handle to a device, with overlapped writes and reads, plain control
 * requests and a helper thread. A started transfer lives in an Op, which the completion routine
 * fills in while the issuing thread sleeps alertably in Wait; ResultOf then turns it into a
 * UserResult. Start, Wait and CancelIo therefore belong on the same thread, and the caller must
 * hold the Op until it is done.
 */
#include "user_port.h"

#include <windows.h>

namespace usbtest {

struct UserPort::Op {
  OVERLAPPED ov{};
  bool done = false;
  DWORD error = 0;
  DWORD bytes = 0;
  std::vector<uint8_t> buffer;
};

namespace {
VOID WINAPI Completed(DWORD error, DWORD bytes, LPOVERLAPPED ov) {
  // WriteFileEx and ReadFileEx ignore hEvent, so it is free to carry the Op's address to this
  // routine.
  auto* op = static_cast<UserPort::Op*>(ov->hEvent);
  op->done = true;
  op->error = error;
  op->bytes = bytes;
}
}  // namespace

UserPort::UserPort() : handle_(INVALID_HANDLE_VALUE) {}
UserPort::~UserPort() { Close(); }

bool UserPort::Open(const std::string& name, uint32_t* error) {
  Close();
  handle_ = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (error) *error = handle_ == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  return handle_ != INVALID_HANDLE_VALUE;
}

void UserPort::Close() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

std::shared_ptr<UserPort::Op> UserPort::StartWrite(const std::vector<uint8_t>& bytes, uint32_t* error) {
  auto op = std::make_shared<Op>();
  // The copy keeps the bytes valid while the transfer is pending, whatever the caller does with
  // its vector.
  op->buffer = bytes;
  op->ov.hEvent = op.get();
  if (!WriteFileEx(handle_, op->buffer.data(), (DWORD)op->buffer.size(), &op->ov, Completed)) {
    if (error) *error = GetLastError();
    return nullptr;
  }
  return op;
}

std::shared_ptr<UserPort::Op> UserPort::StartRead(uint32_t length, uint32_t* error) {
  auto op = std::make_shared<Op>();
  op->buffer.assign(length, 0);
  op->ov.hEvent = op.get();
  if (!ReadFileEx(handle_, op->buffer.data(), length, &op->ov, Completed)) {
    if (error) *error = GetLastError();
    return nullptr;
  }
  return op;
}

bool UserPort::Wait(const std::shared_ptr<Op>& op, uint32_t ms) {
  DWORD start = GetTickCount();
  while (!op->done) {
    // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 gives 32 ms.
    DWORD spent = GetTickCount() - start;
    if (spent >= ms) break;
    // The sleep must be alertable or Completed would never run; it may wake early for another
    // transfer, hence the loop.
    SleepEx(ms - spent, TRUE);
  }
  return op->done;
}

UserResult UserPort::ResultOf(const std::shared_ptr<Op>& op) const {
  UserResult r;
  r.ok = op->done && op->error == 0;
  r.error = op->error;
  r.bytes = op->bytes;
  // A 64-byte read that moved 10 bytes yields 10 bytes of data. An unfinished Op gives ok false
  // with error 0.
  r.data.assign(op->buffer.begin(), op->buffer.begin() + std::min<size_t>(op->bytes, op->buffer.size()));
  return r;
}

bool UserPort::CancelIo() { return ::CancelIo(handle_) != FALSE; }

static UserResult Finish(UserPort& port, const std::shared_ptr<UserPort::Op>& op, uint32_t startError) {
  if (!op) {
    UserResult r;
    r.error = startError;
    return r;
  }
  if (!port.Wait(op, 1000)) {
    port.CancelIo();
    // Cancelling only requests the end. Op owns the OVERLAPPED and buffer still in use, so it
    // can't be released before the completion has run.
    port.Wait(op, 0xFFFFFFFF);
  }
  return port.ResultOf(op);
}

UserResult UserPort::Write(const std::vector<uint8_t>& bytes) {
  uint32_t err = 0;
  auto op = StartWrite(bytes, &err);
  return Finish(*this, op, err);
}

UserResult UserPort::Read(uint32_t length) {
  uint32_t err = 0;
  auto op = StartRead(length, &err);
  return Finish(*this, op, err);
}

UserResult UserPort::Ioctl(uint32_t code, const std::vector<uint8_t>& in, uint32_t outLength) {
  UserResult r;
  std::vector<uint8_t> inCopy(in), out(outLength);
  DWORD got = 0;
  r.ok = DeviceIoControl(handle_, code, inCopy.empty() ? nullptr : inCopy.data(), (DWORD)inCopy.size(),
                         out.empty() ? nullptr : out.data(), outLength, &got, nullptr) != FALSE;
  r.error = r.ok ? 0 : GetLastError();
  r.bytes = got;
  out.resize(std::min<size_t>(got, out.size()));
  r.data = out;
  return r;
}

}  // namespace usbtest

namespace usbtest {
namespace {
DWORD WINAPI ThreadBody(LPVOID p) {
  (*static_cast<std::function<void()>*>(p))();
  return 0;
}
}  // namespace

MachineThread::MachineThread(std::function<void()> fn) : fn_(std::move(fn)) {
  handle_ = CreateThread(nullptr, 0, ThreadBody, &fn_, 0, nullptr);
}
// The thread runs fn_ through a pointer into this object, so it must end before the members are
// destroyed.
MachineThread::~MachineThread() { Join(); }
void MachineThread::Join() {
  if (!handle_) return;
  WaitForSingleObject(handle_, INFINITE);
  CloseHandle(handle_);
  handle_ = nullptr;
}
}  // namespace usbtest
