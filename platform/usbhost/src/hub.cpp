// The root hub's driver: the hub's own device (whose bus relations are the attached
// devices) and the physical device objects of the attached devices, with their Plug and
// Play, power and USB request handling.
#include <cstdio>
#include <cstring>
#include <string>

#include "bus.h"
#include "ntos/kernel.h"
#include "platform/machine.h"

namespace avplat::usb {

namespace {

// Answers the IRPs of two kinds of device object through one dispatch routine, HubDispatch: the
// hub's own device, which passes its requests down the stack, and the child devices, where
// requests end. Child handlers find their port through the port number and generation in their
// extension, under the bus lock. USB requests are checked and turned into a Transfer here, marked
// pending and queued for the bus thread, while Plug and Play and power requests are completed on
// the spot. UsbBus::Get must have run first, because it sets the pointer that BusImpl returns and
// starts the thread and the hub.
constexpr ULONG kHubTag = 0x42554855;  // "UHUB"
// Stored in the hub device's extension and compared in HubDispatch, which takes a device object
// with a different first word for a child device.
constexpr uint32_t kFdoMagic = 0x46425355;  // "USBF"

// {9D7DEBBC-C85D-11D1-9EB4-006008C3A19A}: devices on a USB bus.
constexpr GUID kBusTypeUsb = {0x9d7debbc, 0xc85d, 0x11d1, {0x9e, 0xb4, 0x00, 0x60, 0x08, 0xc3, 0xa1, 0x9a}};

UsbBus* g_bus = nullptr;
// Set once inside Get and read by BusImpl without a lock. The driver callbacks reach the bus
// through it, also those that run while Get still holds g_busMu.
UsbBus::Impl* g_impl = nullptr;
// Guards the creation of the bus in Get. It is held while CreateHub runs, so code called from
// there must use BusImpl; a call to Get or Existing on the same thread would deadlock.
std::mutex g_busMu;

// Extension of the hub's own device. The magic must stay the first member, because HubDispatch
// reads the first 32 bits of an extension before it knows which of the two types it has.
struct FdoExtension {
  uint32_t magic;
  PDEVICE_OBJECT lower;
};

// Ends an IRP and hands back the same status for the dispatch routine to return. The status is
// returned from the parameter because the IRP may be freed once IoCompleteRequest has run; callers
// must not touch it afterwards either. Information is cleared unless the caller passes a value,
// such as a pool buffer for Plug and Play.
NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR info = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// A wide multi-string from narrow entries, from paged pool; null when the pool is empty.
PWCHAR MultiString(const std::vector<std::string>& entries) {
  // Starts at 1 for the closing terminator of the list; each entry adds its length and its own
  // terminator. {"AB", "C"} gives 1 + 3 + 2 = 6 characters, written as A B 0 C 0 0. A single entry
  // also reads as an ordinary terminated string, so the same routine serves single IDs and text.
  size_t chars = 1;
  for (const auto& e : entries) chars += e.size() + 1;
  auto* w = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), kHubTag));
  if (!w) return nullptr;
  size_t i = 0;
  for (const auto& e : entries) {
    // The cast through unsigned char keeps bytes of 0x80 and above from being sign-extended into
    // 0xFFxx characters.
    for (char c : e) w[i++] = (WCHAR)(unsigned char)c;
    w[i++] = 0;
  }
  w[i] = 0;
  return w;
}

// Formats up to three unsigned values. Text beyond 95 characters is cut off, so longer messages
// need a larger buffer; values without a matching conversion in the format are ignored.
std::string Format(const char* fmt, unsigned a, unsigned b = 0, unsigned c = 0) {
  char buf[96];
  snprintf(buf, sizeof buf, fmt, a, b, c);
  return buf;
}

// ---- hub device ------------------------------------------------------------------------

NTSTATUS FdoPnp(PDEVICE_OBJECT dev, PIRP irp) {
  auto* ext = static_cast<FdoExtension*>(dev->DeviceExtension);
  auto* sl = IoGetCurrentIrpStackLocation(irp);
  UsbBus::Impl* bus = BusImpl();
  if (sl->MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS && sl->Parameters.QueryDeviceRelations.Type == BusRelations) {
    std::vector<PDEVICE_OBJECT> children;
    {
      std::lock_guard<std::mutex> g(bus->mu);
      // A device that was reported before and is absent from a new list counts as gone for Plug
      // and Play, so leaving out a port that is not attached is what starts the removal of its
      // device stack.
      for (auto& p : bus->ports)
        if (p->state == Port::State::Attached && p->pdo) {
          static_cast<PdoExtension*>(p->pdo->DeviceExtension)->reported = true;
          children.push_back(p->pdo);
        }
    }
    // DEVICE_RELATIONS already has room for one pointer, so three children add two more. The test
    // for an empty list keeps size() - 1 from wrapping around.
    const size_t size = sizeof(DEVICE_RELATIONS) + (children.empty() ? 0 : children.size() - 1) * sizeof(PDEVICE_OBJECT);
    auto* rel = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, size, kHubTag));
    if (!rel) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
    rel->Count = (ULONG)children.size();
    for (size_t i = 0; i < children.size(); ++i) {
      // The receiver of the list drops one reference per device, so each pointer has to go out
      // with a reference of its own.
      ObReferenceObject(children[i]);
      rel->Objects[i] = children[i];
    }
    // A list already stored in the IRP is replaced by the new one. Its references and its memory
    // have to be released here, since nothing points to it afterwards.
    if (auto* old = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information)) {
      for (ULONG i = 0; i < old->Count; ++i) ObDereferenceObject(old->Objects[i]);
      ExFreePool(old);
    }
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(rel);
    irp->IoStatus.Status = STATUS_SUCCESS;
  } else if (sl->MinorFunction == IRP_MN_START_DEVICE || sl->MinorFunction == IRP_MN_QUERY_STOP_DEVICE ||
             sl->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE || sl->MinorFunction == IRP_MN_STOP_DEVICE ||
             sl->MinorFunction == IRP_MN_CANCEL_STOP_DEVICE || sl->MinorFunction == IRP_MN_CANCEL_REMOVE_DEVICE ||
             sl->MinorFunction == IRP_MN_SURPRISE_REMOVAL) {
    // A function driver that handles a request sets success before it passes the IRP down. Minor
    // functions not named here go down with their status unchanged, which tells the sender that
    // this driver did not handle them.
    irp->IoStatus.Status = STATUS_SUCCESS;
  } else if (sl->MinorFunction == IRP_MN_REMOVE_DEVICE) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(irp);
    // The removal goes down while the hub is still attached. Detaching and deleting follow, with
    // the lower device read from the extension first, because the extension goes away with the
    // device object. The return matters: falling through would send the same IRP a second time.
    NTSTATUS st = IoCallDriver(ext->lower, irp);
    IoDetachDevice(ext->lower);
    IoDeleteDevice(dev);
    bus->hubFdo = nullptr;
    return st;
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(ext->lower, irp);
}

NTSTATUS FdoPower(PDEVICE_OBJECT dev, PIRP irp) {
  auto* ext = static_cast<FdoExtension*>(dev->DeviceExtension);
  // Lets the power manager deliver the next power IRP. It is called while this driver's stack
  // location is still the current one, so before the skip.
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(ext->lower, irp);
}

// ---- child devices ---------------------------------------------------------------------

struct ChildInfo {
  bool connected = false;
  USB_DEVICE_DESCRIPTOR dd{};
  std::vector<uint8_t> config;
  PlugOptions options;
};

// Copies the port data under the bus lock. The generation has to match as well as the port number:
// a device object from attach 3 must not describe the device that came with attach 4 on the same
// port. If PortLocked finds no match, the result keeps zeroed descriptors and connected stays
// false.
ChildInfo InfoOf(PdoExtension* ext) {
  ChildInfo info;
  UsbBus::Impl* bus = BusImpl();
  std::lock_guard<std::mutex> g(bus->mu);
  Port* p = bus->PortLocked(ext->port, ext->generation);
  if (!p) return info;
  info.connected = true;
  info.dd = p->deviceDescriptor;
  info.config = p->firstConfiguration;
  info.options = p->options;
  return info;
}

// Builds the ID shared by the device ID query, the hardware ID list and Attached. Vendor 0x1234
// with product 0x5678 gives USB\VID_1234&PID_5678.
std::string DeviceIdOf(const USB_DEVICE_DESCRIPTOR& dd) {
  return Format("USB\\VID_%04X&PID_%04X", dd.idVendor, dd.idProduct);
}

// Builds the requested ID strings from the port's descriptors and returns them in pool memory
// through Information; the receiver frees them. An ID type not handled here leaves the IRP's
// status and Information as they came.
NTSTATUS PdoQueryId(PdoExtension* ext, PIRP irp, BUS_QUERY_ID_TYPE type) {
  ChildInfo info = InfoOf(ext);
  const auto& dd = info.dd;
  std::vector<std::string> ids;
  switch (type) {
    case BusQueryDeviceID: ids = {DeviceIdOf(dd)}; break;
    case BusQueryHardwareIDs:
      // The more specific ID with the revision comes first, because Plug and Play ranks driver
      // matches by their position in the list.
      ids = {Format("USB\\VID_%04X&PID_%04X&REV_%04X", dd.idVendor, dd.idProduct, dd.bcdDevice), DeviceIdOf(dd)};
      break;
    case BusQueryCompatibleIDs: {
      auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(info.config.data());
      PUSB_INTERFACE_DESCRIPTOR id = nullptr;
      // The size is tested before wTotalLength is read, and wTotalLength must lie within the
      // stored bytes, since the parser walks the descriptors up to that length. If either test
      // fails, only the class codes of the device descriptor are used.
      if (info.config.size() >= sizeof(USB_CONFIGURATION_DESCRIPTOR) && cd->wTotalLength <= info.config.size())
        id = USBD_ParseConfigurationDescriptorEx(cd, cd, -1, -1, -1, -1, -1);
      unsigned cls = dd.bDeviceClass, sub = dd.bDeviceSubClass, prot = dd.bDeviceProtocol;
      // A device class of 0 means that the class is defined per interface, so the codes of the
      // first interface stand in. With interface codes 08, 06 and 50 the first ID becomes
      // USB\Class_08&SubClass_06&Prot_50; the next two drop the protocol and then the subclass.
      if (cls == 0 && id) {
        cls = id->bInterfaceClass;
        sub = id->bInterfaceSubClass;
        prot = id->bInterfaceProtocol;
      }
      ids = {Format("USB\\Class_%02X&SubClass_%02X&Prot_%02X", cls, sub, prot),
             Format("USB\\Class_%02X&SubClass_%02X", cls, sub), Format("USB\\Class_%02X", cls)};
      break;
    }
    case BusQueryInstanceID: {
      // The port number serves as the instance ID. It differs between the ports of this hub but
      // not across the machine, which agrees with UniqueID = 0 in PdoCapabilities.
      PWCHAR w = MultiString({std::to_string(ext->port)});
      if (!w) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
      return CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(w));
    }
    default: return CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
  }
  PWCHAR w = MultiString(ids);
  if (!w) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
  return CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(w));
}

// Fills the caller's capability structure from the plug options and fixed values. The device
// objects have no wake support: the wake fields are cleared here, and PdoPower refuses
// IRP_MN_WAIT_WAKE accordingly.
NTSTATUS PdoCapabilities(PdoExtension* ext, PIRP irp) {
  auto* caps = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
  if (!caps) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
  ChildInfo info = InfoOf(ext);
  caps->Size = sizeof(DEVICE_CAPABILITIES);
  caps->Version = 1;
  caps->DeviceD1 = 0;
  caps->DeviceD2 = 0;
  caps->LockSupported = 0;
  caps->EjectSupported = 0;
  caps->Removable = info.options.removable;
  caps->DockDevice = 0;
  // Zero tells Plug and Play that the instance ID is unique on this bus only, so it adds a part
  // derived from the parent.
  caps->UniqueID = 0;
  caps->SilentInstall = 0;
  caps->RawDeviceOK = 0;
  caps->SurpriseRemovalOK = info.options.surpriseRemovalOk;
  caps->WakeFromD0 = caps->WakeFromD1 = caps->WakeFromD2 = caps->WakeFromD3 = 0;
  caps->Address = ext->port;
  caps->UINumber = ext->port;
  caps->DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
  caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
  // Covers the three sleep states, hibernation and shutdown. With the two entries above, each
  // system power state gets a device state.
  for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s) caps->DeviceState[s] = info.options.sleepState;
  caps->SystemWake = PowerSystemUnspecified;
  caps->DeviceWake = PowerDeviceUnspecified;
  caps->D1Latency = caps->D2Latency = caps->D3Latency = 0;
  return CompleteIrp(irp, STATUS_SUCCESS);
}

// Plug and Play for a child device. The object is the bottom of its stack, so each path completes
// the IRP instead of passing it on.
NTSTATUS PdoPnp(PDEVICE_OBJECT dev, PIRP irp) {
  auto* ext = static_cast<PdoExtension*>(dev->DeviceExtension);
  auto* sl = IoGetCurrentIrpStackLocation(irp);
  switch (sl->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE: return CompleteIrp(irp, STATUS_SUCCESS);
    case IRP_MN_SURPRISE_REMOVAL:
      ext->surpriseRemoved = true;
      return CompleteIrp(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE: {
      // The function driver above must have ended its transfers before it passes the
      // removal down: on Windows they would complete into a deleted device.
      if (size_t left = BusImpl()->OutstandingTransfers(ext->port, ext->generation))
        ntos::ReportFinding(ntos::finding::kRemoveWithTransfers,
                            Format("removal of the device on port %u passed to the bus with %u transfers outstanding",
                                   ext->port, (unsigned)left));
      // The object goes once the device has left the bus; a removal of a device that is
      // still attached (a disable) keeps it for the next start.
      const bool gone = !BusImpl()->PortConnected(ext->port, ext->generation);
      CompleteIrp(irp, STATUS_SUCCESS);
      // The deleted flag prevents a second IoDeleteDevice on the same object. For a device still
      // on its port, removeReceived is set instead and the object stays in place.
      if (gone && !ext->deleted) {
        ext->deleted = true;
        IoDeleteDevice(dev);
      } else if (!gone) {
        ext->removeReceived = true;
      }
      return STATUS_SUCCESS;
    }
    case IRP_MN_QUERY_ID:
      // A device object enumerated again after a removal belongs to Plug and Play again.
      if (sl->Parameters.QueryId.IdType == BusQueryDeviceID) ext->removeReceived = false;
      return PdoQueryId(ext, irp, sl->Parameters.QueryId.IdType);
    case IRP_MN_QUERY_CAPABILITIES: return PdoCapabilities(ext, irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
      if (sl->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation)
        return CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
      // No extra space is needed, since the structure itself holds one pointer and this relation
      // names exactly one device.
      auto* rel = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kHubTag));
      if (!rel) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
      rel->Count = 1;
      rel->Objects[0] = dev;
      // The caller releases this reference when it has finished with the list.
      ObReferenceObject(dev);
      return CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(rel));
    }
    case IRP_MN_QUERY_DEVICE_TEXT: {
      // Text that is already present in Information is left alone; overwriting it would lose the
      // earlier pool buffer.
      if (sl->Parameters.QueryDeviceText.DeviceTextType != DeviceTextDescription || irp->IoStatus.Information)
        return CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
      PWCHAR w = MultiString({"USB Device"});
      if (!w) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
      return CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(w));
    }
    case IRP_MN_QUERY_BUS_INFORMATION: {
      auto* bi = static_cast<PPNP_BUS_INFORMATION>(
          ExAllocatePoolWithTag(PagedPool, sizeof(PNP_BUS_INFORMATION), kHubTag));
      if (!bi) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
      bi->BusTypeGuid = kBusTypeUsb;
      bi->LegacyBusType = PNPBus;
      bi->BusNumber = 0;
      return CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(bi));
    }
    default:
      // What a bus driver does not answer keeps the status it came with.
      return CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
  }
}

// Completes power requests for a child. Set and query always succeed, and minor functions not
// listed keep the status they came with. Only a device power state is recorded with
// PoSetPowerState; a system power state is just acknowledged.
NTSTATUS PdoPower(PDEVICE_OBJECT dev, PIRP irp) {
  auto* sl = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS st = irp->IoStatus.Status;
  switch (sl->MinorFunction) {
    case IRP_MN_SET_POWER:
      if (sl->Parameters.Power.Type == DevicePowerState) PoSetPowerState(dev, DevicePowerState, sl->Parameters.Power.State);
      st = STATUS_SUCCESS;
      break;
    case IRP_MN_QUERY_POWER: st = STATUS_SUCCESS; break;
    case IRP_MN_WAIT_WAKE: st = STATUS_NOT_SUPPORTED; break;
    default: break;
  }
  // Has to precede the completion, because the IRP may no longer exist afterwards.
  PoStartNextPowerIrp(irp);
  return CompleteIrp(irp, st, irp->IoStatus.Information);
}

// Fails a URB at once.
NTSTATUS FailUrb(PIRP irp, PURB urb, USBD_STATUS status) {
  if (urb) urb->UrbHeader.Status = status;
  return CompleteIrp(irp, UsbdStatusToNtStatus(status));
}

// The buffer of a transfer URB: its MDL's system address or its buffer, checked against
// the length.
bool TransferBuffer(PURB urb, ULONG length, uint8_t** out) {
  auto& b = urb->UrbBulkOrInterruptTransfer;
  *out = nullptr;
  if (length == 0) return true;
  if (b.TransferBufferMDL) {
    if (MmGetMdlByteCount(b.TransferBufferMDL) < length) return false;
    *out = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(b.TransferBufferMDL, NormalPagePriority));
  } else {
    *out = static_cast<uint8_t*>(b.TransferBuffer);
  }
  return *out != nullptr;
}

// Checks a URB, fills a Transfer from it and queues it. Each path either completes the IRP here or
// gives it to the bus, never both. Errors found before queueing go through FailUrb, and the
// unique_ptr then frees the Transfer.
NTSTATUS SubmitUrb(PdoExtension* ext, PIRP irp, PURB urb) {
  UsbBus::Impl* bus = BusImpl();
  if (!urb || urb->UrbHeader.Length < sizeof(struct _URB_HEADER)) return FailUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
  if (!bus->PortConnected(ext->port, ext->generation)) return FailUrb(irp, urb, USBD_STATUS_DEVICE_GONE);
  urb->UrbHeader.Status = USBD_STATUS_PENDING;
  auto t = std::make_unique<Transfer>();
  t->irp = irp;
  t->urb = urb;
  const USHORT fn = urb->UrbHeader.Function;
  auto needs = [&](size_t size) { return urb->UrbHeader.Length >= size; };
  // Fills in a control transfer on endpoint 0 and resolves its buffer. A length above 0xFFFF is
  // refused because wLength has 16 bits: 0x10000 would turn into 0. Callers test the size of their
  // own URB type first, so that && stops before the arguments read fields beyond the URB's stated
  // length.
  auto control = [&](uint8_t type, uint8_t request, uint16_t value, uint16_t index, ULONG length) -> bool {
    if (!needs(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) - 8) || length > 0xFFFF) return false;
    t->op = Op::Control;
    t->queue = 0;
    t->setup = {type, request, value, index, (uint16_t)length};
    t->length = length;
    return TransferBuffer(urb, length, &t->buffer);
  };
  bool ok = true;
  switch (fn) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
      // The size is required only up to the interface list, because a request that unconfigures
      // the device carries no interface entries.
      if (!needs(offsetof(struct _URB_SELECT_CONFIGURATION, Interface)))
        return FailUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
      t->op = Op::SelectConfiguration;
      t->queue = kManagementQueue;
      break;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT: {
      auto& d = urb->UrbControlDescriptorRequest;
      const uint8_t recipient = fn == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE      ? BMREQUEST_TO_DEVICE
                                : fn == URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE ? BMREQUEST_TO_INTERFACE
                                                                                   : BMREQUEST_TO_ENDPOINT;
      // The descriptor type goes into the high byte of wValue and the index into the low byte:
      // string descriptor (type 3) number 2 gives 0x0302. The language ID becomes wIndex.
      ok = needs(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)) &&
           control(0x80 | recipient, USB_REQUEST_GET_DESCRIPTOR,
                   USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(d.DescriptorType, d.Index), d.LanguageId,
                   d.TransferBufferLength);
      break;
    }
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER: {
      auto& v = urb->UrbControlVendorClassRequest;
      const bool vendor = fn == URB_FUNCTION_VENDOR_DEVICE || fn == URB_FUNCTION_VENDOR_INTERFACE ||
                          fn == URB_FUNCTION_VENDOR_ENDPOINT || fn == URB_FUNCTION_VENDOR_OTHER;
      uint8_t recipient = BMREQUEST_TO_DEVICE;
      if (fn == URB_FUNCTION_VENDOR_INTERFACE || fn == URB_FUNCTION_CLASS_INTERFACE) recipient = BMREQUEST_TO_INTERFACE;
      if (fn == URB_FUNCTION_VENDOR_ENDPOINT || fn == URB_FUNCTION_CLASS_ENDPOINT) recipient = BMREQUEST_TO_ENDPOINT;
      if (fn == URB_FUNCTION_VENDOR_OTHER || fn == URB_FUNCTION_CLASS_OTHER) recipient = BMREQUEST_TO_OTHER;
      // The reserved bits are ORed into the request type the function and direction give.
      const uint8_t type = (uint8_t)(((v.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? 0x80 : 0) |
                                     ((vendor ? BMREQUEST_VENDOR : BMREQUEST_CLASS) << 5) | recipient |
                                     v.RequestTypeReservedBits);
      ok = needs(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST)) &&
           control(type, v.Request, v.Value, v.Index, v.TransferBufferLength);
      // Set for vendor and class requests whatever the URB's flags say, so the short transfer flag
      // is not consulted here.
      t->shortOk = true;
      break;
    }
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT: {
      auto& f = urb->UrbControlFeatureRequest;
      // The three set codes lie directly below the three clear codes, and both groups run device,
      // interface, endpoint. The distance from the start of a group is therefore the recipient:
      // clearing a feature on an endpoint gives 2, which is BMREQUEST_TO_ENDPOINT.
      const bool set = fn <= URB_FUNCTION_SET_FEATURE_TO_ENDPOINT;
      const uint8_t recipient = (uint8_t)((fn - (set ? URB_FUNCTION_SET_FEATURE_TO_DEVICE
                                                    : URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE)));
      if (!needs(sizeof(struct _URB_CONTROL_FEATURE_REQUEST))) return FailUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
      // These requests have no data stage, so the control helper is not needed. The queue keeps
      // its default of 0, the control endpoint, and the buffer stays null.
      t->op = Op::Control;
      t->setup = {recipient, (uint8_t)(set ? USB_REQUEST_SET_FEATURE : USB_REQUEST_CLEAR_FEATURE), f.FeatureSelector,
                  f.Index, 0};
      break;
    }
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT: {
      auto& s = urb->UrbControlGetStatusRequest;
      // A status answer is two bytes long. Smaller buffers are refused, and larger ones still lead
      // to a request for exactly 2 bytes. The recipient again comes from the order of the function
      // codes, so an endpoint gives request type 0x82.
      ok = needs(sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST)) && s.TransferBufferLength >= 2 &&
           control((uint8_t)(0x80 | (fn - URB_FUNCTION_GET_STATUS_FROM_DEVICE)), USB_REQUEST_GET_STATUS, 0, s.Index, 2);
      break;
    }
    case URB_FUNCTION_GET_CONFIGURATION:
      ok = needs(sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST)) &&
           urb->UrbControlGetConfigurationRequest.TransferBufferLength >= 1 &&
           control(0x80, USB_REQUEST_GET_CONFIGURATION, 0, 0, 1);
      break;
    case URB_FUNCTION_CONTROL_TRANSFER: {
      auto& c = urb->UrbControlTransfer;
      if (!needs(sizeof(struct _URB_CONTROL_TRANSFER))) return FailUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
      USB_DEFAULT_PIPE_SETUP_PACKET sp;
      memcpy(&sp, c.SetupPacket, sizeof sp);
      // The smaller of the two lengths is used, and control puts it into the setup packet as well.
      // A wLength of 255 with an 18-byte buffer asks the device for 18 bytes, so the answer cannot
      // run past the buffer.
      const ULONG len = std::min<ULONG>(sp.wLength, c.TransferBufferLength);
      ok = control(sp.bmRequestType, sp.bRequest, sp.wValue, sp.wIndex, len);
      break;
    }
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
      auto& b = urb->UrbBulkOrInterruptTransfer;
      if (!needs(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER))) return FailUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
      t->op = Op::BulkIn;
      t->length = b.TransferBufferLength;
      t->shortOk = (b.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
      if (!TransferBuffer(urb, t->length, &t->buffer)) return FailUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
      // The handle is resolved against this attach of the port, and its own USBD status is passed
      // back to the sender on failure instead of the general invalid parameter.
      USBD_STATUS s = bus->PreparePipe(ext->port, ext->generation, reinterpret_cast<uintptr_t>(b.PipeHandle), t.get());
      if (!USBD_SUCCESS(s)) return FailUrb(irp, urb, s);
      break;
    }
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_RESET_PIPE: {
      if (!needs(sizeof(struct _URB_PIPE_REQUEST))) return FailUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
      t->op = fn == URB_FUNCTION_ABORT_PIPE ? Op::AbortPipe : Op::ResetPipe;
      USBD_STATUS s = bus->PreparePipe(ext->port, ext->generation,
                                       reinterpret_cast<uintptr_t>(urb->UrbPipeRequest.PipeHandle), t.get());
      if (!USBD_SUCCESS(s)) return FailUrb(irp, urb, s);
      // Must follow PreparePipe, which fills in transfer fields from the pipe. Abort and reset go
      // to the management queue, apart from the data transfers waiting on the same endpoint.
      t->queue = kManagementQueue;
      break;
    }
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
      if (!needs(sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER))) return FailUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
      // One frame per millisecond of scheduler time: 2.5 seconds give frame 2500. The answer is
      // known at once, so nothing is queued, and FailUrb just completes the URB with success.
      urb->UrbGetCurrentFrameNumber.FrameNumber = (ULONG)(Scheduler::Get().Now() / kNsPerMs);
      return FailUrb(irp, urb, USBD_STATUS_SUCCESS);
    default: return FailUrb(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION);
  }
  if (!ok) return FailUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
  // Marking comes before queueing, because the bus thread may complete the IRP before Queue
  // returns. After release the Transfer belongs to the bus, and neither it, the IRP nor the URB
  // may be touched here.
  IoMarkIrpPending(irp);
  bus->Queue(ext->port, ext->generation, t.release());
  return STATUS_PENDING;
}

// Handles the internal USB requests of the drivers above. URBs and port resets can end up pending,
// while the port status is answered directly.
NTSTATUS PdoInternalIoctl(PDEVICE_OBJECT dev, PIRP irp) {
  auto* ext = static_cast<PdoExtension*>(dev->DeviceExtension);
  auto* sl = IoGetCurrentIrpStackLocation(irp);
  UsbBus::Impl* bus = BusImpl();
  switch (sl->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB: return SubmitUrb(ext, irp, static_cast<PURB>(sl->Parameters.Others.Argument1));
    case IOCTL_INTERNAL_USB_RESET_PORT: {
      if (!bus->PortConnected(ext->port, ext->generation)) return CompleteIrp(irp, STATUS_DEVICE_NOT_CONNECTED);
      // A port reset has no URB, so urb stays null and the result can be delivered through the IRP
      // alone. The order of marking pending and then queueing is the same as in SubmitUrb.
      auto* t = new Transfer;
      t->irp = irp;
      t->op = Op::ResetPort;
      t->queue = kManagementQueue;
      IoMarkIrpPending(irp);
      bus->Queue(ext->port, ext->generation, t);
      return STATUS_PENDING;
    }
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
      auto* out = static_cast<PULONG>(sl->Parameters.Others.Argument1);
      if (!out) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
      *out = bus->PortConnected(ext->port, ext->generation) ? (USBD_PORT_CONNECTED | USBD_PORT_ENABLED) : 0;
      return CompleteIrp(irp, STATUS_SUCCESS);
    }
    default: return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

// Entry point for all major functions of both device kinds. The hub device forwards what it does
// not handle; a child has nothing below it and must complete everything.
NTSTATUS HubDispatch(PDEVICE_OBJECT dev, PIRP irp) {
  auto* sl = IoGetCurrentIrpStackLocation(irp);
  const uint32_t magic = *static_cast<uint32_t*>(dev->DeviceExtension);
  if (magic == kFdoMagic) {
    if (sl->MajorFunction == IRP_MJ_PNP) return FdoPnp(dev, irp);
    if (sl->MajorFunction == IRP_MJ_POWER) return FdoPower(dev, irp);
    auto* ext = static_cast<FdoExtension*>(dev->DeviceExtension);
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->lower, irp);
  }
  switch (sl->MajorFunction) {
    case IRP_MJ_PNP: return PdoPnp(dev, irp);
    case IRP_MJ_POWER: return PdoPower(dev, irp);
    case IRP_MJ_INTERNAL_DEVICE_CONTROL: return PdoInternalIoctl(dev, irp);
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP: return CompleteIrp(irp, STATUS_SUCCESS);
    case IRP_MJ_SYSTEM_CONTROL: return CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    default: return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

// Creates the hub's function device and attaches it above the given one. The lower pointer is
// stored before DO_DEVICE_INITIALIZING is cleared, because the handlers forward through it. If
// attaching fails, the new device is deleted again and hubFdo stays unchanged.
NTSTATUS HubAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo;
  NTSTATUS st = IoCreateDevice(driver, sizeof(FdoExtension), nullptr, FILE_DEVICE_BUS_EXTENDER,
                               FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &fdo);
  if (!NT_SUCCESS(st)) return st;
  auto* ext = static_cast<FdoExtension*>(fdo->DeviceExtension);
  ext->magic = kFdoMagic;
  ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  if (!ext->lower) {
    IoDeleteDevice(fdo);
    return STATUS_NO_SUCH_DEVICE;
  }
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  BusImpl()->hubFdo = fdo;
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS HubDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  // Fills the whole table, so major functions without special handling reach HubDispatch too and
  // get its default answer.
  for (auto& f : driver->MajorFunction) f = HubDispatch;
  driver->DriverExtension->AddDevice = HubAddDevice;
  return STATUS_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------------------

PDEVICE_OBJECT UsbBus::Impl::CreatePdo(Port* port) {
  PDEVICE_OBJECT pdo;
  NTSTATUS st = IoCreateDevice(hubDriver, sizeof(PdoExtension), nullptr, FILE_DEVICE_USB,
                               FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
  if (!NT_SUCCESS(st)) return nullptr;
  // The port number and generation are fixed at this point, which ties the object to one attach.
  // The values are given by position, so a change in the member order of PdoExtension must be
  // repeated here.
  auto* ext = static_cast<PdoExtension*>(pdo->DeviceExtension);
  *ext = {kPdoMagic, port->number, port->generation, false, false, false, false};
  // Marks the object as enumerated by a bus driver and lets its power IRPs arrive at
  // PASSIVE_LEVEL.
  pdo->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return pdo;
}

// Writes a REG_SZ value through the kernel's registry calls.
static void SetRegistryString(const char16_t* keyPath, const char16_t* name, const char16_t* value) {
  UNICODE_STRING path, valueName;
  RtlInitUnicodeString(&path, keyPath);
  RtlInitUnicodeString(&valueName, name);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &path, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE key;
  if (!NT_SUCCESS(ZwCreateKey(&key, KEY_ALL_ACCESS, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr))) return;
  size_t chars = 0;
  while (value[chars]) ++chars;
  // The size is in bytes and includes the terminator: "usbhub" has 6 characters, so (6 + 1) * 2 =
  // 14.
  ZwSetValueKey(key, &valueName, 0, REG_SZ, const_cast<char16_t*>(value), (ULONG)((chars + 1) * sizeof(WCHAR)));
  ZwClose(key);
}

void UsbBus::Impl::CreateHub() {
  // The root hub is a device of the root enumerator, driven by the hub driver.
  hubDriver = ntos::CreateDriverObject("usbhub", &HubDriverEntry);
  // Links the hub's hardware ID to the driver's service name. This is written before the root
  // device is added, so that the entry exists when a driver is looked up for it.
  SetRegistryString(u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\HardwareIdServices",
                    u"USB\\ROOT_HUB", u"usbhub");
  ntos::RootDeviceSpec spec;
  spec.deviceId = "USB\\ROOT_HUB";
  spec.hardwareIds = {"USB\\ROOT_HUB"};
  spec.description = "USB Root Hub";
  spec.removable = false;
  hubPdo = ntos::AddRootDevice(spec);
}

UsbBus::Impl* BusImpl() { return g_impl; }

UsbBus::UsbBus() : impl_(std::make_unique<Impl>()) {}

// Creates the bus on first use. g_impl is set before the thread and the hub start, because
// HubAddDevice and the IRP handlers fetch the bus through BusImpl. Later calls only return the
// existing object.
UsbBus& UsbBus::Get() {
  std::lock_guard<std::mutex> g(g_busMu);
  if (!g_bus) {
    g_bus = new UsbBus();
    Impl* impl = g_bus->impl_.get();
    g_impl = impl;
    Scheduler::Get().StartThread("usb bus", [impl] { impl->ThreadBody(); });
    impl->CreateHub();
    // The devices leave the bus before the kernel stops (hooks run newest first).
    if (auto* m = Machine::Current())
      m->AddShutdownHook([impl] {
        // The port numbers are collected under the lock and unplugged after it is released:
        // std::mutex is not recursive, and unplugging changes the ports this loop walks through.
        std::vector<uint32_t> attached;
        {
          std::lock_guard<std::mutex> g(impl->mu);
          for (auto& p : impl->ports)
            if (p->state == Port::State::Attached) attached.push_back(p->number);
        }
        for (uint32_t port : attached) impl->Unplug(port);
      });
  }
  return *g_bus;
}

// Returns null if no bus has been created, and unlike Get it does not create one.
UsbBus* UsbBus::Existing() {
  std::lock_guard<std::mutex> g(g_busMu);
  return g_bus;
}

uint32_t UsbBus::Plug(std::shared_ptr<IUsbDevice> device, const PlugOptions& options) {
  return impl_->Plug(std::move(device), options, 0);
}

void UsbBus::Unplug(uint32_t port) { impl_->Unplug(port); }

// Takes a snapshot under the bus lock. Devices not yet enumerated are included with an empty
// device ID. The pdo pointer is handed out without a reference of its own.
std::vector<PortInfo> UsbBus::Attached() const {
  std::vector<PortInfo> out;
  std::lock_guard<std::mutex> g(impl_->mu);
  for (auto& p : impl_->ports) {
    if (p->state != Port::State::Attached) continue;
    PortInfo i;
    i.port = p->number;
    i.enumerated = p->enumerated;
    i.vendorId = p->deviceDescriptor.idVendor;
    i.productId = p->deviceDescriptor.idProduct;
    i.bcdDevice = p->deviceDescriptor.bcdDevice;
    i.deviceId = p->enumerated ? DeviceIdOf(p->deviceDescriptor) : "";
    i.pdo = p->pdo;
    out.push_back(i);
  }
  return out;
}

// Works on the snapshot from Attached, so the bus lock is not held while the text is built. A line
// reads, for example, "port 1: USB\VID_1234&PID_5678 rev 0100".
std::string UsbBus::DescribeAttached() const {
  std::string s;
  for (const auto& i : Attached()) {
    char line[128];
    if (i.enumerated)
      snprintf(line, sizeof line, "port %u: %s rev %04X\n", i.port, i.deviceId.c_str(), i.bcdDevice);
    else
      snprintf(line, sizeof line, "port %u: device not enumerated\n", i.port);
    s += line;
  }
  return s;
}

PDEVICE_OBJECT UsbBus::PdoOf(uint32_t port) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Port numbers start at 1 and the vector at 0, so port 1 is entry 0. Port 0 is refused first, as
  // port - 1 would wrap around.
  if (port == 0 || port > impl_->ports.size()) return nullptr;
  auto& p = impl_->ports[port - 1];
  return p->state == Port::State::Attached ? p->pdo : nullptr;
}

// Returns a copy, so the caller can read it while the bus goes on logging. The log has its own
// mutex, separate from the one for the ports.
std::vector<WireRecord> UsbBus::WireLog() const {
  std::lock_guard<std::mutex> g(impl_->logMu);
  return impl_->wire;
}

void UsbBus::ClearWireLog() {
  std::lock_guard<std::mutex> g(impl_->logMu);
  impl_->wire.clear();
}

void UsbBus::SetTiming(const TimingModel& model) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->timing = model;
}

TimingModel UsbBus::Timing() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->timing;
}

// Replaces the current count instead of adding to it, so a call with 0 clears what is left.
void UsbBus::FailPortResets(int count) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->failResets = count;
}

}  // namespace avplat::usb
