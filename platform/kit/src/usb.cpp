// The kit's USB lower device, interface and pipe objects.
#include "kit/usb.h"

#include "internal.h"
#include "platform/usbdesc.h"

namespace kit {

namespace {

// Talks to a USB device by sending URBs to the driver below, and keeps interface and pipe objects
// in step with the selected configuration. Those objects register themselves with the lower device
// through Setup and Bind, which has to happen before SelectConfiguration: it reads their wishes,
// sends one request and writes the resulting handles back into them. Synchronous requests meet in
// SendInternal, which waits for completion, so their URBs can be freed on return. The lower device
// and its objects point at each other, and each destructor clears the other side's pointer.
template <class T>
T* PoolNew(size_t size = sizeof(T)) {
  auto* p = static_cast<T*>(ExAllocatePoolWithTag(NonPagedPool, size, kPoolTag));
  if (p) RtlZeroMemory(p, size);
  return p;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Requests

static NTSTATUS SendInternal(PDEVICE_OBJECT top, ULONG code, PVOID argument1, ULONG timeoutMs) {
  if (!top) return STATUS_NO_SUCH_DEVICE;
  // The IRP needs no stack location for this driver, since only the next one, that of the top
  // lower driver, is filled in.
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  // Preset so that a request completed without anyone setting a status counts as a failure.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  auto* next = IoGetNextIrpStackLocation(irp);
  RtlZeroMemory(&next->Parameters, sizeof next->Parameters);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = code;
  next->Parameters.Others.Argument1 = argument1;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, SetEventDone, &done, TRUE, TRUE, TRUE);
  NTSTATUS st = IoCallDriver(top, irp);
  bool timedOut = false;
  if (st == STATUS_PENDING) {
    LARGE_INTEGER timeout;
    // A negative value is a relative time in units of 100 ns: 500 ms becomes -5,000,000. A
    // timeoutMs of 0 skips the timed wait and waits without limit.
    timeout.QuadPart = -(LONGLONG)timeoutMs * 10000;
    if (timeoutMs &&
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
      timedOut = true;
      IoCancelIrp(irp);
    }
    // Needed even after the cancel: the event lives on this stack and the lower driver may use the
    // IRP and URB until completion. If the timed wait already succeeded, the notification event is
    // still set and this returns at once.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  }
  st = irp->IoStatus.Status;
  IoFreeIrp(irp);
  // A request that finished by itself just as it was being cancelled keeps its own status; the
  // timeout is reported only if the cancel took effect.
  return timedOut && st == STATUS_CANCELLED ? STATUS_IO_TIMEOUT : st;
}

NTSTATUS UsbLowerDevice::SubmitUrb(PURB urb, ULONG timeoutMs) {
  return SendInternal(top_, IOCTL_INTERNAL_USB_SUBMIT_URB, urb, timeoutMs);
}

NTSTATUS UsbLowerDevice::SubmitUrb(PIRP irp, PURB urb, PIO_COMPLETION_ROUTINE routine, PVOID context) {
  // Here the IRP is completed without the routine being set, so routine does not run and the
  // caller still has to release the URB and context itself.
  if (!top_) return CompleteRequest(irp, STATUS_NO_SUCH_DEVICE);
  auto* next = IoGetNextIrpStackLocation(irp);
  RtlZeroMemory(&next->Parameters, sizeof next->Parameters);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->MinorFunction = 0;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  // The routine is called on success, error and cancel alike, so it is the one place to clean up
  // after a request that was sent.
  IoSetCompletionRoutine(irp, routine, context, TRUE, TRUE, TRUE);
  return IoCallDriver(top_, irp);
}

NTSTATUS UsbLowerDevice::ResetPort() { return SendInternal(top_, IOCTL_INTERNAL_USB_RESET_PORT, nullptr, 0); }

NTSTATUS UsbLowerDevice::GetPortStatus(PULONG status) {
  // The lower driver writes into this pool copy, so status may be null and is left unchanged when
  // the request fails.
  auto* s = PoolNew<ULONG>();
  if (!s) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS st = SendInternal(top_, IOCTL_INTERNAL_USB_GET_PORT_STATUS, s, 0);
  if (NT_SUCCESS(st) && status) *status = *s;
  ExFreePool(s);
  return st;
}

PURB UsbLowerDevice::BuildVendorRequest(USHORT function, ULONG transferFlags, UCHAR reservedBits, UCHAR request,
                                        USHORT value, USHORT index, PVOID buffer, PMDL mdl, ULONG length) {
  const size_t size = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
  PURB urb = PoolNew<URB>(size);
  if (!urb) return nullptr;
  // An MDL takes precedence: when both are given, buffer is dropped and the URB describes the data
  // by the MDL alone.
  UsbBuildVendorRequest(urb, function, size, transferFlags, reservedBits, request, value, index, mdl ? nullptr : buffer,
                        mdl, length, nullptr);
  return urb;
}

void UsbLowerDevice::FreeUrb(PURB urb) {
  if (urb) ExFreePool(urb);
}

// ---------------------------------------------------------------------------------------
// Descriptors

static NTSTATUS ReadDescriptor(UsbLowerDevice* d, UCHAR type, UCHAR index, PVOID out, ULONG size, PULONG got) {
  const size_t urbSize = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
  PURB urb = PoolNew<URB>(urbSize);
  // A size of 0 still allocates one byte, so a null pointer here means that memory ran out.
  auto* buf = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, size ? size : 1, kPoolTag));
  if (!urb || !buf) {
    if (urb) ExFreePool(urb);
    if (buf) ExFreePool(buf);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  UsbBuildGetDescriptorRequest(urb, urbSize, type, index, 0, buf, nullptr, size, nullptr);
  NTSTATUS st = d->SubmitUrb(urb);
  ULONG n = 0;
  if (NT_SUCCESS(st)) {
    n = urb->UrbControlDescriptorRequest.TransferBufferLength;
    // The length comes back from the lower stack, so it is limited to the caller's buffer before
    // the copy.
    if (n > size) n = size;
    RtlCopyMemory(out, buf, n);
  }
  if (got) *got = n;
  ExFreePool(buf);
  ExFreePool(urb);
  return st;
}

NTSTATUS UsbLowerDevice::GetDeviceDescriptor(PUSB_DEVICE_DESCRIPTOR out) {
  ULONG got = 0;
  USB_DEVICE_DESCRIPTOR dd;
  NTSTATUS st = ReadDescriptor(this, USB_DEVICE_DESCRIPTOR_TYPE, 0, &dd, sizeof dd, &got);
  if (!NT_SUCCESS(st)) return st;
  // A short answer counts as a device error even though the request succeeded, so out is written
  // only with a complete descriptor.
  if (got < sizeof dd || dd.bLength < sizeof dd || dd.bDescriptorType != USB_DEVICE_DESCRIPTOR_TYPE)
    return STATUS_DEVICE_DATA_ERROR;
  *out = dd;
  return STATUS_SUCCESS;
}

NTSTATUS UsbLowerDevice::GetConfigurationDescriptor(UCHAR index, PVOID buffer, ULONG size, PULONG returned) {
  return ReadDescriptor(this, USB_CONFIGURATION_DESCRIPTOR_TYPE, index, buffer, size, returned);
}

// ---------------------------------------------------------------------------------------
// Configuration

void UsbLowerDevice::Add(UsbInterface* i) {
  // Adding the same object twice is harmless, which lets Setup be called again with new numbers.
  // When all slots are taken, the object stays unregistered.
  for (auto& slot : interfaces_)
    if (slot == i) return;
  for (auto& slot : interfaces_)
    if (!slot) {
      slot = i;
      return;
    }
}

void UsbLowerDevice::Add(UsbPipe* p) {
  for (auto& slot : pipes_)
    if (slot == p) return;
  for (auto& slot : pipes_)
    if (!slot) {
      slot = p;
      return;
    }
}

UsbPipe* UsbLowerDevice::PipeFor(UCHAR address) const {
  for (UsbPipe* p : pipes_)
    if (p && p->address_ == address) return p;
  return nullptr;
}

// Sends nothing to the device. The objects stay registered, so a later SelectConfiguration can
// fill them again.
void UsbLowerDevice::ForgetHandles() {
  for (UsbInterface* i : interfaces_)
    if (i) i->Release();
  for (UsbPipe* p : pipes_)
    if (p) p->handle_ = nullptr;
  configHandle_ = nullptr;
}

void UsbLowerDevice::ReleaseConfiguration() {
  ForgetHandles();
  if (configDesc_) ExFreePool(configDesc_);
  configDesc_ = nullptr;
}

UsbLowerDevice::~UsbLowerDevice() {
  ReleaseConfiguration();
  // Objects that live longer than the lower device must not reach back into its slots from their
  // own destructors, so their back pointers are cleared.
  for (auto& i : interfaces_)
    if (i) {
      i->lower_ = nullptr;
      i = nullptr;
    }
  for (auto& p : pipes_)
    if (p) {
      p->lower_ = nullptr;
      p = nullptr;
    }
}

NTSTATUS UsbLowerDevice::Unconfigure() {
  const size_t size = sizeof(struct _URB_SELECT_CONFIGURATION);
  PURB urb = PoolNew<URB>(size);
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  // A null configuration descriptor asks for the unconfigured state.
  UsbBuildSelectConfigurationRequest(urb, size, nullptr);
  NTSTATUS st = SubmitUrb(urb);
  ExFreePool(urb);
  // The handles are dropped even if the request failed; configDesc_ is kept until
  // ReleaseConfiguration.
  ForgetHandles();
  return st;
}

// Works in stages: find and check the descriptor, choose one setting per interface, send the
// request, then fill the objects. Since the old state is released first and the new one stored
// only after success, a failure leaves no configuration handle, descriptor or pipe handles behind.
// After RequestFailed, lastStatus_ holds the cause.
ConfigStatus UsbLowerDevice::SelectConfiguration(UCHAR value, ULONG maxDescriptorSize) {
  ReleaseConfiguration();
  USB_DEVICE_DESCRIPTOR dd;
  lastStatus_ = GetDeviceDescriptor(&dd);
  if (!NT_SUCCESS(lastStatus_)) return ConfigStatus::RequestFailed;
  // Find the configuration with that value.
  PUSB_CONFIGURATION_DESCRIPTOR cd = nullptr;
  ULONG total = 0;
  // Descriptors are fetched by index, but the caller names a bConfigurationValue, and the two need
  // not agree: value 1 is often at index 0. Just the header is read until the value matches.
  for (UCHAR index = 0; index < dd.bNumConfigurations && !cd; ++index) {
    USB_CONFIGURATION_DESCRIPTOR head;
    ULONG got = 0;
    lastStatus_ = GetConfigurationDescriptor(index, &head, sizeof head, &got);
    if (!NT_SUCCESS(lastStatus_)) return ConfigStatus::RequestFailed;
    if (got < sizeof head || head.bLength < sizeof head) return ConfigStatus::BadDescriptor;
    if (head.bConfigurationValue != value) continue;
    if (head.wTotalLength > maxDescriptorSize || head.wTotalLength < sizeof head) return ConfigStatus::BadDescriptor;
    cd = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ExAllocatePoolWithTag(NonPagedPool, head.wTotalLength, kPoolTag));
    if (!cd) return ConfigStatus::NoMemory;
    lastStatus_ = GetConfigurationDescriptor(index, cd, head.wTotalLength, &got);
    if (!NT_SUCCESS(lastStatus_)) {
      ExFreePool(cd);
      return ConfigStatus::RequestFailed;
    }
    // The parsing below walks the descriptor by its own length fields, so it has to be checked
    // before any of that, against the byte count really received.
    if (avplat::usb::CheckConfiguration(cd, got) != avplat::usb::DescriptorError::None) {
      ExFreePool(cd);
      return ConfigStatus::BadDescriptor;
    }
    total = cd->wTotalLength;
  }
  if (!cd) return ConfigStatus::NoSuchConfiguration;
  // For exits before cd is handed to configDesc_; after that, freeing it here would leave
  // configDesc_ dangling.
  auto fail = [&](ConfigStatus s, PVOID more = nullptr, PVOID more2 = nullptr) {
    ExFreePool(cd);
    if (more) ExFreePool(more);
    if (more2) ExFreePool(more2);
    return s;
  };
  // Interface objects of this configuration must find their interface and setting.
  for (UsbInterface* i : interfaces_)
    if (i && i->configValue_ == value &&
        !USBD_ParseConfigurationDescriptorEx(cd, cd, i->number_, i->alternate_, -1, -1, -1))
      return fail(ConfigStatus::InterfaceNotFound);
  // Every interface of the configuration, in the order of the descriptors.
  bool seen[256] = {};
  ULONG count = 0;
  for (auto* id = USBD_ParseConfigurationDescriptorEx(cd, cd, -1, -1, -1, -1, -1); id;
       id = USBD_ParseConfigurationDescriptorEx(cd, (UCHAR*)id + id->bLength, -1, -1, -1, -1, -1)) {
    // Alternate settings repeat the interface number, so interface 0 with settings 0 and 1 gives
    // two descriptors but counts once.
    if (!seen[id->bInterfaceNumber]) ++count;
    seen[id->bInterfaceNumber] = true;
    // Stops at the end of the configuration, so that the next parse does not start beyond it.
    if ((UCHAR*)id + id->bLength >= (UCHAR*)cd + total) break;
  }
  // The extra entry stays zero, and its null InterfaceDescriptor marks the end of the list for
  // USBD.
  auto* list = PoolNew<USBD_INTERFACE_LIST_ENTRY>((count + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY));
  if (!list) return fail(ConfigStatus::NoMemory);
  for (auto& s : seen) s = false;
  ULONG n = 0;
  for (auto* id = USBD_ParseConfigurationDescriptorEx(cd, cd, -1, -1, -1, -1, -1); id && n < count;
       id = USBD_ParseConfigurationDescriptorEx(cd, (UCHAR*)id + id->bLength, -1, -1, -1, -1, -1)) {
    const UCHAR number = id->bInterfaceNumber;
    if (!seen[number]) {
      seen[number] = true;
      // Setting 0 is used unless an interface object of this configuration asks for another one.
      LONG alt = 0;
      for (UsbInterface* i : interfaces_)
        if (i && i->configValue_ == value && i->number_ == number) alt = i->alternate_;
      auto* chosen = USBD_ParseConfigurationDescriptorEx(cd, cd, number, alt, -1, -1, -1);
      list[n++].InterfaceDescriptor = chosen ? chosen : id;
    }
    if ((UCHAR*)id + id->bLength >= (UCHAR*)cd + total) break;
  }
  // This also points each list entry's Interface into the URB, so those pointers are valid only
  // until the URB is freed.
  PURB urb = USBD_CreateConfigurationRequestEx(cd, list);
  if (!urb) return fail(ConfigStatus::NoMemory, list);
  // Each pipe's largest transfer comes from its pipe object.
  bool unmatched = false;
  for (ULONG e = 0; e < n; ++e) {
    auto* id = list[e].InterfaceDescriptor;
    PUSBD_PIPE_INFORMATION pipes = list[e].Interface->Pipes;
    // Searching by type from here passes over class-specific descriptors between the endpoints.
    // Pipes[p] follows endpoint order, so pos moves on for endpoints without a pipe object too.
    auto* pos = (UCHAR*)id + id->bLength;
    for (ULONG p = 0; p < id->bNumEndpoints; ++p) {
      auto* ed = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(
          USBD_ParseDescriptors(cd, total, pos, USB_ENDPOINT_DESCRIPTOR_TYPE));
      if (!ed) break;  // cannot happen after the descriptor check
      if (UsbPipe* pipe = PipeFor(ed->bEndpointAddress))
        pipes[p].MaximumTransferSize = pipe->maxTransfer_;
      else
        unmatched = true;
      pos = (UCHAR*)ed + ed->bLength;
    }
  }
  lastStatus_ = SubmitUrb(urb);
  if (!NT_SUCCESS(lastStatus_)) return fail(ConfigStatus::RequestFailed, list, urb);
  // Fill the objects from the answer.
  configHandle_ = urb->UrbSelectConfiguration.ConfigurationHandle;
  // From here cd belongs to the lower device and is freed by ReleaseConfiguration.
  configDesc_ = cd;
  for (ULONG e = 0; e < n; ++e) {
    PUSBD_INTERFACE_INFORMATION info = list[e].Interface;
    for (UsbInterface* i : interfaces_) {
      if (!i || i->configValue_ != value || i->number_ != info->InterfaceNumber) continue;
      i->Release();
      // A copy is kept because info lies inside the URB freed below. If the allocation fails,
      // info_ stays null and Pipe returns null, but the configuration still counts as active.
      i->info_ = PoolNew<USBD_INTERFACE_INFORMATION>(info->Length);
      if (i->info_) RtlCopyMemory(i->info_, info, info->Length);
    }
    for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
      const USBD_PIPE_INFORMATION& pi = info->Pipes[p];
      if (UsbPipe* pipe = PipeFor(pi.EndpointAddress)) {
        pipe->handle_ = pi.PipeHandle;
        pipe->maxPacket_ = pi.MaximumPacketSize;
        pipe->type_ = pi.PipeType;
      }
    }
  }
  // The handles were cleared at the start, so a null one now means that the selected settings lack
  // that pipe object's endpoint.
  for (UsbPipe* p : pipes_)
    if (p && !p->handle_) unmatched = true;
  ExFreePool(urb);
  ExFreePool(list);
  // Both results mean that the device is configured; the first only tells that endpoints and pipe
  // objects do not pair up completely.
  return unmatched ? ConfigStatus::ActiveUnmatchedPipes : ConfigStatus::Active;
}

// ---------------------------------------------------------------------------------------
// Interfaces and pipes

UsbInterface::~UsbInterface() {
  Release();
  if (lower_)
    for (auto& slot : lower_->interfaces_)
      if (slot == this) slot = nullptr;
}

void UsbInterface::Setup(UsbLowerDevice& lower, UCHAR interfaceNumber, UCHAR configurationValue,
                         UCHAR alternateSetting) {
  lower_ = &lower;
  number_ = interfaceNumber;
  configValue_ = configurationValue;
  alternate_ = alternateSetting;
  lower.Add(this);
}

void UsbInterface::Release() {
  if (info_) ExFreePool(info_);
  info_ = nullptr;
}

// Gives null before a configuration is selected as well as for an index past the last pipe. The
// pointer is valid until the next Release.
const USBD_PIPE_INFORMATION* UsbInterface::Pipe(ULONG i) const {
  if (!info_ || i >= info_->NumberOfPipes) return nullptr;
  return &info_->Pipes[i];
}

UsbPipe::~UsbPipe() {
  if (lower_)
    for (auto& slot : lower_->pipes_)
      if (slot == this) slot = nullptr;
}

// Bind before SelectConfiguration: maxTransferSize goes into that request, and handle_ comes out
// of it.
void UsbPipe::Bind(UsbLowerDevice& lower, UCHAR endpointAddress, ULONG maxTransferSize) {
  lower_ = &lower;
  address_ = endpointAddress;
  maxTransfer_ = maxTransferSize;
  lower.Add(this);
}

// The URB takes the handle as it is now, so it must be built after the configuration was selected
// and not reused across a new selection. The caller frees it.
PURB UsbPipe::BuildTransfer(PVOID buffer, PMDL mdl, ULONG length, bool in, bool shortOk) {
  const size_t size = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
  PURB urb = PoolNew<URB>(size);
  if (!urb) return nullptr;
  const ULONG flags = (in ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT) |
                      (shortOk ? USBD_SHORT_TRANSFER_OK : 0);
  UsbBuildInterruptOrBulkTransferRequest(urb, size, handle_, mdl ? nullptr : buffer, mdl, length, flags, nullptr);
  return urb;
}

NTSTATUS UsbPipe::Transfer(PVOID buffer, ULONG length, bool in, bool shortOk, PULONG moved, ULONG timeoutMs) {
  // Cleared first, so every failure reports 0 bytes; the URB's count is read only on success, when
  // a short read may give less than length.
  if (moved) *moved = 0;
  if (!lower_) return STATUS_INVALID_DEVICE_STATE;
  PURB urb = BuildTransfer(buffer, nullptr, length, in, shortOk);
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS st = lower_->SubmitUrb(urb, timeoutMs);
  if (moved && NT_SUCCESS(st)) *moved = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
  ExFreePool(urb);
  return st;
}

static NTSTATUS PipeRequest(UsbLowerDevice* lower, USHORT function, USBD_PIPE_HANDLE handle) {
  if (!lower) return STATUS_INVALID_DEVICE_STATE;
  const size_t size = sizeof(struct _URB_PIPE_REQUEST);
  PURB urb = PoolNew<URB>(size);
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  // This request carries just a header and a pipe handle, so both are filled in by hand.
  urb->UrbHeader.Length = (USHORT)size;
  urb->UrbHeader.Function = function;
  urb->UrbPipeRequest.PipeHandle = handle;
  NTSTATUS st = lower->SubmitUrb(urb);
  ExFreePool(urb);
  return st;
}

NTSTATUS UsbPipe::Abort() { return PipeRequest(lower_, URB_FUNCTION_ABORT_PIPE, handle_); }
NTSTATUS UsbPipe::Reset() { return PipeRequest(lower_, URB_FUNCTION_RESET_PIPE, handle_); }

}  // namespace kit
