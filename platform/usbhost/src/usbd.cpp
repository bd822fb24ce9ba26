// The USBD support routines drivers call to walk descriptors and build requests.
#include <usbdlib.h>

#include "platform/machine.h"

namespace {

// Set on the one pool allocation made here, the URB that USBD_CreateConfigurationRequestEx
// returns.
constexpr ULONG kUsbdTag = 0x44425355;  // "USBD" as it reads in a pool dump

// The bounds of a configuration descriptor set, or false when its header is malformed.
bool ConfigBounds(PUSB_CONFIGURATION_DESCRIPTOR cd, const UCHAR** begin, const UCHAR** end) {
  // wTotalLength sets the end pointer, so the caller's buffer must really hold that many bytes:
  // only the header's own fields can be compared here.
  if (!cd || cd->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
      cd->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE || cd->wTotalLength < cd->bLength)
    return false;
  *begin = reinterpret_cast<const UCHAR*>(cd);
  *end = *begin + cd->wTotalLength;
  return true;
}

}  // namespace

extern "C" {

// Each OS reports its own USBDI version, and the numbers don't rise with release order: WinMe
// gives 0x400, Win2000 0x300. With no current machine the answer stays 0x300.
VOID USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION info) {
  if (!info) return;
  ULONG version = 0x300;
  if (auto* m = avplat::Machine::Current()) {
    switch (m->Os()) {
      case avplat::OsIdentity::Win95:
      case avplat::OsIdentity::Win98: version = 0x200; break;
      case avplat::OsIdentity::WinMe: version = 0x400; break;
      case avplat::OsIdentity::WinNT4:
      case avplat::OsIdentity::Win2000: version = 0x300; break;
      case avplat::OsIdentity::WinXP: version = 0x500; break;
    }
  }
  info->USBDI_Version = version;
  info->Supported_USB_Version = 0x110;
}

// Returns the first descriptor of the type at or after start, which is itself a candidate; -1
// takes whatever is there. The result points into the caller's buffer.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID buffer, ULONG totalLength, PVOID start, LONG type) {
  if (!buffer || !start) return nullptr;
  const auto* base = static_cast<const UCHAR*>(buffer);
  const auto* pos = static_cast<const UCHAR*>(start);
  if (pos < base || pos >= base + totalLength) return nullptr;
  size_t off = pos - base;
  // Two bytes must remain because the length and type are read. The subtraction can't wrap, as off
  // never passes totalLength: descriptors of 9, 9, 7 and 7 bytes in 32 put off at 0, 9, 18, 25,
  // then 32, where the walk stops.
  while (totalLength - off >= 2) {
    const UCHAR len = base[off];
    if (len < 2 || len > totalLength - off) return nullptr;  // malformed: the walk ends here
    if (type == -1 || base[off + 1] == (UCHAR)type)
      return reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(const_cast<UCHAR*>(base + off));
    off += len;
  }
  return nullptr;
}

// A criterion of -1 matches anything, and a null start means the head of the set. To find further
// matches, pass a start beyond the last result, or the same interface is returned again.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR cd, PVOID start,
                                                              LONG number, LONG alternate, LONG cls, LONG subClass,
                                                              LONG protocol) {
  const UCHAR *begin, *end;
  if (!ConfigBounds(cd, &begin, &end)) return nullptr;
  const auto* pos = start ? static_cast<const UCHAR*>(start) : begin;
  if (pos < begin || pos >= end) return nullptr;
  const ULONG total = (ULONG)(end - begin);
  for (;;) {
    auto* d = USBD_ParseDescriptors(const_cast<UCHAR*>(begin), total, const_cast<UCHAR*>(pos),
                                    USB_INTERFACE_DESCRIPTOR_TYPE);
    if (!d) return nullptr;
    const auto* dp = reinterpret_cast<const UCHAR*>(d);
    // Checked before the class and protocol fields are read. A truncated interface descriptor ends
    // the search; it isn't skipped.
    if (d->bLength < sizeof(USB_INTERFACE_DESCRIPTOR)) return nullptr;
    auto* id = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(d);
    if ((number == -1 || id->bInterfaceNumber == number) && (alternate == -1 || id->bAlternateSetting == alternate) &&
        (cls == -1 || id->bInterfaceClass == cls) && (subClass == -1 || id->bInterfaceSubClass == subClass) &&
        (protocol == -1 || id->bInterfaceProtocol == protocol))
      return id;
    pos = dp + d->bLength;
    if (pos >= end) return nullptr;
  }
}

// The UCHAR parameters can't carry -1, so 0xFF here means the number 255 and not a wildcard.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR cd, UCHAR number,
                                                            UCHAR alternate) {
  return USBD_ParseConfigurationDescriptorEx(cd, cd, number, alternate, -1, -1, -1);
}

// The list ends at the first null InterfaceDescriptor. The caller frees the URB with ExFreePool,
// and the Interface pointers written into the list point inside it, so they die with it.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR cd, PUSBD_INTERFACE_LIST_ENTRY list) {
  const UCHAR *begin, *end;
  if (!ConfigBounds(cd, &begin, &end) || !list) return nullptr;
  // The URB structure already contains one interface record. It is taken off here because each
  // interface adds its own size by endpoint count; an empty list gets it back below.
  size_t size = sizeof(struct _URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
  size_t count = 0;
  for (; list[count].InterfaceDescriptor; ++count) {
    const auto* id = reinterpret_cast<const UCHAR*>(list[count].InterfaceDescriptor);
    // The whole descriptor must lie inside the set before bNumEndpoints is read from it.
    if (id < begin || end - id < (ptrdiff_t)sizeof(USB_INTERFACE_DESCRIPTOR)) return nullptr;
    size += GET_USBD_INTERFACE_SIZE(list[count].InterfaceDescriptor->bNumEndpoints);
  }
  if (count == 0) size += sizeof(USBD_INTERFACE_INFORMATION);
  // UrbHeader.Length is a USHORT, so a larger size would be cut off there.
  if (size > 0xFFFF) return nullptr;
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kUsbdTag));
  if (!urb) return nullptr;
  RtlZeroMemory(urb, size);
  urb->UrbHeader.Length = (USHORT)size;
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  urb->UrbSelectConfiguration.ConfigurationDescriptor = cd;
  auto* info = &urb->UrbSelectConfiguration.Interface;
  for (size_t i = 0; i < count; ++i) {
    const auto* id = list[i].InterfaceDescriptor;
    info->Length = GET_USBD_INTERFACE_SIZE(id->bNumEndpoints);
    info->InterfaceNumber = id->bInterfaceNumber;
    info->AlternateSetting = id->bAlternateSetting;
    info->NumberOfPipes = id->bNumEndpoints;
    for (ULONG p = 0; p < id->bNumEndpoints; ++p) {
      info->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
      info->Pipes[p].PipeFlags = 0;
    }
    list[i].Interface = info;
    // Records vary in length with their pipes, so the next one is found by bytes and not by array
    // index.
    info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<UCHAR*>(info) + info->Length);
  }
  return urb;
}

}  // extern "C"
