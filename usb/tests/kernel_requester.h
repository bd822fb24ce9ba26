// A kernel-mode requester standing in for the SCSI miniport: it opens the driver's device
// by its kernel name with IoGetDeviceObjectPointer and sends read, write and internal
// control requests it builds itself (requestor mode KernelMode, buffers in nonpaged pool
// described by MDLs), as a kernel caller does. Called from a machine thread at
// PASSIVE_LEVEL.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <wdm.h>

namespace usbtest {

struct KernelResult {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  ULONG_PTR information = 0;
  std::vector<uint8_t> data;
};

class KernelRequester {
 public:
  struct Op;
  ~KernelRequester();
  NTSTATUS Open(const std::string& kernelName);
  void Close();
  PDEVICE_OBJECT Device() const { return device_; }

  std::shared_ptr<Op> Start(bool write, const std::vector<uint8_t>& bytes, ULONG readLength);
  // Waits (machine time) for the request; true if it completed.
  bool Wait(const std::shared_ptr<Op>& op, uint32_t ms);
  BOOLEAN Cancel(const std::shared_ptr<Op>& op);
  KernelResult ResultOf(const std::shared_ptr<Op>& op);

  KernelResult Write(const std::vector<uint8_t>& bytes);
  KernelResult Read(ULONG length);
  KernelResult Ioctl(ULONG code, const std::vector<uint8_t>& in, ULONG outLength, bool internal = true);

 private:
  PFILE_OBJECT file_ = nullptr;
  PDEVICE_OBJECT device_ = nullptr;
};

}  // namespace usbtest
