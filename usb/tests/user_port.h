// A user-mode requester that talks to the driver's device the way the device library
// does: an overlapped handle opened by its "\\.\" name, one WriteFileEx per command packet,
// one ReadFileEx per reply (padded to whole 64-byte packets), completion routines run in
// an alertable wait, and DeviceIoControl for the control codes. Only standard types cross
// this header, so tests that include kernel headers can use it.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace usbtest {

struct UserResult {
  bool ok = false;
  uint32_t error = 0;  // GetLastError or the completion routine's error code
  uint32_t bytes = 0;
  std::vector<uint8_t> data;
};

class UserPort {
 public:
  struct Op;  // one overlapped request in flight
  UserPort();
  ~UserPort();
  bool Open(const std::string& name, uint32_t* error = nullptr);
  void Close();

  // Starts a transfer; false (with the error) when the call itself fails.
  std::shared_ptr<Op> StartWrite(const std::vector<uint8_t>& bytes, uint32_t* error = nullptr);
  std::shared_ptr<Op> StartRead(uint32_t length, uint32_t* error = nullptr);
  // Waits alertably up to `ms` (machine time) for the completion routine; true if it ran.
  bool Wait(const std::shared_ptr<Op>& op, uint32_t ms);
  UserResult ResultOf(const std::shared_ptr<Op>& op) const;
  bool CancelIo();

  // Start, wait up to 1000 ms as the library does (CancelIo on the time-out).
  UserResult Write(const std::vector<uint8_t>& bytes);
  UserResult Read(uint32_t length);

  UserResult Ioctl(uint32_t code, const std::vector<uint8_t>& in, uint32_t outLength);

 private:
  void* handle_;
};

}  // namespace usbtest

namespace usbtest {
// A machine thread running `fn` (so it takes part in the virtual clock); Join waits for it.
class MachineThread {
 public:
  explicit MachineThread(std::function<void()> fn);
  ~MachineThread();
  void Join();

 private:
  std::function<void()> fn_;
  void* handle_;
};
}  // namespace usbtest
