// The kit's USB classes: the lower USB device (the hub's device object below a USB
// function driver), interface objects and pipe objects.
//
// A driver sets up interface objects (interface number, configuration value, alternate
// setting) and binds pipe objects (endpoint address, largest transfer) on its lower USB
// device, then selects a configuration: the kit reads the configuration descriptors (up
// to a size limit) to find the one with that value, checks the descriptor set, asks for
// every interface of the configuration (the interface object's alternate setting, else
// setting 0) with each bound pipe's largest transfer, and fills the interface and pipe
// objects from the answer. Endpoints without a pipe object and pipe objects whose endpoint
// the configuration lacks do not stop the selection: they are reported as
// ConfigStatus::ActiveUnmatchedPipes, and such a pipe has no handle (its transfers fail
// with STATUS_INVALID_PARAMETER from the bus).
//
// Synchronous calls wait at PASSIVE_LEVEL; the URB builders allocate from nonpaged pool
// and can be used at DISPATCH_LEVEL.
#pragma once
#include <usbdi.h>
#include <usbdlib.h>

#include "kit/kit.h"

namespace kit {

class UsbInterface;
class UsbPipe;

enum class ConfigStatus {
  Active,                // selected; every endpoint has its pipe object and the reverse
  ActiveUnmatchedPipes,  // selected; some endpoint has no pipe object, or some pipe object no endpoint
  NoSuchConfiguration,   // no configuration descriptor with that value
  BadDescriptor,         // malformed, or larger than the size limit
  InterfaceNotFound,     // an interface object names an interface or setting the configuration lacks
  NoMemory,
  RequestFailed,         // a descriptor read or the selection itself failed (see LastStatus)
};
inline bool IsActive(ConfigStatus s) { return s == ConfigStatus::Active || s == ConfigStatus::ActiveUnmatchedPipes; }

class UsbLowerDevice : public LowerDevice {
 public:
  UsbLowerDevice() = default;
  ~UsbLowerDevice() override;

  // ---- descriptors (synchronous; work before the device is started)
  NTSTATUS GetDeviceDescriptor(PUSB_DEVICE_DESCRIPTOR out);
  // Configuration descriptor set `index` into `buffer`; `returned` gets the bytes read
  // (the device sends at most wTotalLength).
  NTSTATUS GetConfigurationDescriptor(UCHAR index, PVOID buffer, ULONG size, PULONG returned = nullptr);

  // ---- configuration
  ConfigStatus SelectConfiguration(UCHAR configurationValue, ULONG maxDescriptorSize = 1024);
  // Puts the device in the unconfigured state; interface and pipe objects lose their
  // handles but keep their set-up.
  NTSTATUS Unconfigure();
  // Frees the configuration's descriptor copy and interface information.
  void ReleaseConfiguration();
  bool IsConfigured() const { return configHandle_ != nullptr; }
  // The active configuration's descriptor set (null when none).
  PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor() const { return configDesc_; }
  NTSTATUS LastStatus() const { return lastStatus_; }

  // ---- requests
  // Sends `urb` and waits for it (timeoutMs 0: no limit; on expiry the request is
  // cancelled and STATUS_IO_TIMEOUT answered). PASSIVE_LEVEL.
  NTSTATUS SubmitUrb(PURB urb, ULONG timeoutMs = 0);
  // Sends `urb` in `irp` (the caller's request, with a stack location for the lower
  // device); `routine(context)` runs on completion, success, error or cancel. Answers the
  // lower driver's status: either mark the request pending before the call and return
  // STATUS_PENDING, or return this status and call IoMarkIrpPending in the routine when
  // PendingReturned is set.
  NTSTATUS SubmitUrb(PIRP irp, PURB urb, PIO_COMPLETION_ROUTINE routine, PVOID context);
  // A vendor or class request URB (`function` is URB_FUNCTION_VENDOR_DEVICE etc.); the
  // reserved bits go into the request type. Null when out of pool. Free with FreeUrb.
  PURB BuildVendorRequest(USHORT function, ULONG transferFlags, UCHAR reservedBits, UCHAR request, USHORT value,
                          USHORT index, PVOID buffer, PMDL mdl, ULONG length);
  static void FreeUrb(PURB urb);
  NTSTATUS ResetPort();
  NTSTATUS GetPortStatus(PULONG status);

 private:
  friend class UsbInterface;
  friend class UsbPipe;
  static constexpr int kMaxObjects = 32;
  void Add(UsbInterface* i);
  void Add(UsbPipe* p);
  UsbPipe* PipeFor(UCHAR address) const;
  void ForgetHandles();

  UsbInterface* interfaces_[kMaxObjects] = {};
  UsbPipe* pipes_[kMaxObjects] = {};
  USBD_CONFIGURATION_HANDLE configHandle_ = nullptr;
  PUSB_CONFIGURATION_DESCRIPTOR configDesc_ = nullptr;
  NTSTATUS lastStatus_ = STATUS_SUCCESS;
};

class UsbInterface {
 public:
  UsbInterface() = default;
  ~UsbInterface();
  void Setup(UsbLowerDevice& lower, UCHAR interfaceNumber, UCHAR configurationValue = 1, UCHAR alternateSetting = 0);
  bool IsSetUp() const { return lower_ != nullptr; }
  bool IsActive() const { return info_ != nullptr; }
  UCHAR InterfaceNumber() const { return number_; }
  UCHAR AlternateSetting() const { return alternate_; }
  UCHAR ConfigurationValue() const { return configValue_; }
  // Of the active configuration; 0 when it is not active.
  UCHAR Class() const { return info_ ? info_->Class : 0; }
  UCHAR SubClass() const { return info_ ? info_->SubClass : 0; }
  UCHAR Protocol() const { return info_ ? info_->Protocol : 0; }
  USBD_INTERFACE_HANDLE Handle() const { return info_ ? info_->InterfaceHandle : nullptr; }
  ULONG NumberOfPipes() const { return info_ ? info_->NumberOfPipes : 0; }
  const USBD_PIPE_INFORMATION* Pipe(ULONG i) const;

 private:
  friend class UsbLowerDevice;
  void Release();
  UsbLowerDevice* lower_ = nullptr;
  UCHAR number_ = 0, configValue_ = 0, alternate_ = 0;
  PUSBD_INTERFACE_INFORMATION info_ = nullptr;  // copy of the bus's answer
};

class UsbPipe {
 public:
  UsbPipe() = default;
  ~UsbPipe();
  void Bind(UsbLowerDevice& lower, UCHAR endpointAddress, ULONG maxTransferSize);
  bool IsBound() const { return lower_ != nullptr; }
  bool IsOpen() const { return handle_ != nullptr; }
  UCHAR EndpointAddress() const { return address_; }
  ULONG MaxTransferSize() const { return maxTransfer_; }
  USHORT MaxPacketSize() const { return maxPacket_; }
  USBD_PIPE_TYPE Type() const { return type_; }
  USBD_PIPE_HANDLE Handle() const { return handle_; }

  // A bulk or interrupt transfer URB over `mdl` (or `buffer` when mdl is null): direction
  // in or out, and whether a short IN transfer is accepted. Null when out of pool.
  PURB BuildTransfer(PVOID buffer, PMDL mdl, ULONG length, bool in, bool shortOk = false);
  // Synchronous transfer through a buffer; `moved` gets the bytes moved.
  NTSTATUS Transfer(PVOID buffer, ULONG length, bool in, bool shortOk, PULONG moved, ULONG timeoutMs = 0);
  NTSTATUS Abort();
  NTSTATUS Reset();

 private:
  friend class UsbLowerDevice;
  UsbLowerDevice* lower_ = nullptr;
  UCHAR address_ = 0;
  ULONG maxTransfer_ = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
  USHORT maxPacket_ = 0;
  USBD_PIPE_TYPE type_ = UsbdPipeTypeBulk;
  USBD_PIPE_HANDLE handle_ = nullptr;
};

}  // namespace kit
