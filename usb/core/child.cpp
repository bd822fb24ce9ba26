// PlayUsb's child device: the SCSI host adapter the main device of a vendor-class player
// reports as its one bus relation, on which the SCSI miniport is installed. Here are the
// main device's side of it (creating and deleting the child, the vendor request of
// mass-storage players, the power changes it reports to the miniport) and everything the
// child answers as a bus-enumerated device.
#include "avscsi/objects.h"
#include "usbfn.h"

namespace usbfn {
namespace {

// {A441A6E1-EC62-46FB-9989-2CD78F1AAA34}
constexpr GUID GUID_PLAYUSB_BUS_TYPE = {0xA441A6E1, 0xEC62, 0x46FB, {0x99, 0x89, 0x2C, 0xD7, 0x8F, 0x1A, 0xAA, 0x34}};

constexpr WCHAR kChildId[] = u"QRV5170\\VEN_A7C3&DEV_8035";
constexpr WCHAR kInstanceId[] = u"0000";
constexpr ULONG kPortBase = 0x130;
constexpr ULONG kPortsPerUnit = 4;
constexpr USHORT kPortFlags = CM_RESOURCE_PORT_IO | CM_RESOURCE_PORT_16_BIT_DECODE;
// A system power query within this many 100-ns units of the last transfer is refused.
constexpr LONGLONG kPowerDownGuard = 10000000;

PVOID AnswerPool(SIZE_T bytes) {
  POOL_TYPE type = KeGetCurrentIrql() >= DISPATCH_LEVEL ? NonPagedPool : PagedPool;
  PVOID p = ExAllocatePoolWithTag(type, bytes, kPoolTag);
  if (p) RtlZeroMemory(p, bytes);
  return p;
}

// A wide string, or a list of one (with its second NUL), in pool for an answer.
PWSTR PoolIdString(const WCHAR* text, bool list) {
  size_t n = 0;
  while (text[n]) ++n;
  auto* out = static_cast<PWSTR>(AnswerPool((n + (list ? 2 : 1)) * sizeof(WCHAR)));
  if (out) memcpy(out, text, n * sizeof(WCHAR));
  return out;
}

USBFN_DEVICE* ChildOfContext(PVOID context) { return static_cast<USBFN_DEVICE*>(context); }

VOID ChildTranslatorReference(PVOID context) { InterlockedIncrement(&ChildOfContext(context)->m_translatorRefs); }
VOID ChildTranslatorDereference(PVOID context) { InterlockedDecrement(&ChildOfContext(context)->m_translatorRefs); }

void FillPortRequirement(IO_RESOURCE_DESCRIPTOR* d, UCHAR share) {
  RtlZeroMemory(d, sizeof(*d));
  d->Option = 0;
  d->Type = CmResourceTypePort;
  d->ShareDisposition = share;
  d->Flags = kPortFlags;
  d->u.Port.Length = kPortsPerUnit;
  d->u.Port.Alignment = kPortsPerUnit;
  d->u.Port.MinimumAddress.QuadPart = 0;
  d->u.Port.MaximumAddress.QuadPart = 0xFFFF;
}

NTSTATUS ChildTranslateResources(PVOID, PCM_PARTIAL_RESOURCE_DESCRIPTOR source, RESOURCE_TRANSLATION_DIRECTION,
                                 ULONG alternativesCount, IO_RESOURCE_DESCRIPTOR alternatives[], PDEVICE_OBJECT,
                                 PCM_PARTIAL_RESOURCE_DESCRIPTOR target) {
  if (alternativesCount != 0 && alternatives) FillPortRequirement(&alternatives[0], CmResourceShareDeviceExclusive);
  *target = *source;
  return STATUS_SUCCESS;
}

NTSTATUS ChildTranslateResourceRequirements(PVOID, PIO_RESOURCE_DESCRIPTOR source, PDEVICE_OBJECT, PULONG targetCount,
                                            PIO_RESOURCE_DESCRIPTOR* target) {
  auto* copy = static_cast<PIO_RESOURCE_DESCRIPTOR>(ExAllocatePoolWithTag(PagedPool, sizeof(*source), kPoolTag));
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  *copy = *source;
  *targetCount = 1;
  *target = copy;
  return STATUS_SUCCESS;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS CompletePower(PIRP irp, NTSTATUS status) {
  PoStartNextPowerIrp(irp);
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace

// ---- the main device's side ------------------------------------------------------------

bool USBFN_DEVICE::IsMassStorage() const {
  const Interface& i = m_interfaces[0];
  return i.active && i.cls == 8 && i.subClass == 6 && i.protocol == 0x50;
}

NTSTATUS USBFN_DEVICE::HandleQueryDeviceRelations(PIRP irp) {
  if (m_role == kRoleChild) return BuildTargetRelation(irp);
  if (!kVariant.childDevice) return PassDownPnp(irp);
  if (IsMassStorage()) {
    // Every relations query of a mass-storage player, of any type, sends it one vendor
    // request; such a player never gets a child.
    URB urb;
    UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, (USHORT)sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0,
                          0x20, 0, 0, 0, nullptr, nullptr, 0, nullptr);
    SubmitUrbSync(&urb);
  } else if (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type == BusRelations) {
    BuildBusRelations(irp);
  }
  return PassDownPnp(irp);
}

void USBFN_DEVICE::BuildBusRelations(PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  auto* list = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kPoolTag));
  if (!list) {
    irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
    return;
  }
  list->Count = 0;
  list->Objects[0] = nullptr;
  if (!m_childDevice && !CreateChild()) {
    irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
  } else {
    ObReferenceObject(m_childDevice);
    list->Objects[0] = m_childDevice;
    list->Count = 1;
  }
  // A list an upper driver left is replaced; its references go with it.
  if (auto* old = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information)) {
    for (ULONG i = 0; i < old->Count; ++i) ObDereferenceObject(old->Objects[i]);
    ExFreePool(old);
  }
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
}

bool USBFN_DEVICE::CreateChild() {
  PDEVICE_OBJECT device = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(m_self->DriverObject, (ULONG)DeviceObjectSize(), nullptr, FILE_DEVICE_UNKNOWN,
                                 FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &device)))
    return false;
  device->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
  USBFN_DEVICE* child = PlaceDeviceObject(device);
  child->m_role = kRoleChild;
  child->m_unit = m_unit;
  child->m_vendorId = m_vendorId;
  child->m_productId = m_productId;
  child->m_parent = this;
  child->m_powerState = PowerDeviceD0;
  m_childObject = child;
  m_childDevice = device;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return true;
}

// The main device goes: a child it still holds (one the NT family kept at its first
// removal, or one never enumerated) goes with it, so no child outlives its parent.
void USBFN_DEVICE::DeleteChild() {
  if (!m_childObject) return;
  USBFN_DEVICE* child = m_childObject;
  PDEVICE_OBJECT device = m_childDevice;
  m_childObject = nullptr;
  m_childDevice = nullptr;
  m_childClaimed = 0;
  child->ReleaseRegistration(true);
  child->DestroyAndDelete(device);
}

void USBFN_DEVICE::ReportPowerToMiniport(DEVICE_POWER_STATE d) {
  if (m_childObject && m_childObject->m_registration.StateCallback)
    m_childObject->m_registration.StateCallback(m_childObject->m_registration.CallbackContext, d);
}

DEVICE_POWER_STATE USBFN_DEVICE::DeviceStateFor(SYSTEM_POWER_STATE s) const {
  if (s > PowerSystemUnspecified && s < PowerSystemMaximum && m_capabilities.DeviceState[s] >= PowerDeviceD0 &&
      m_capabilities.DeviceState[s] <= PowerDeviceD3)
    return m_capabilities.DeviceState[s];
  return m_powerState;
}

// The miniport hears of a power-down when the system asks for it, and of the power-up
// when it is carried out.
NTSTATUS USBFN_DEVICE::HandleQueryPower(PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  if (!kVariant.childDevice || sp->Parameters.Power.Type != SystemPowerState) return STATUS_SUCCESS;
  DEVICE_POWER_STATE d = DeviceStateFor(sp->Parameters.Power.State.SystemState);
  if ((ULONG)d > m_lastPowerState) {
    ReportPowerToMiniport(d);
    m_lastPowerState = d;
  }
  return STATUS_SUCCESS;
}

NTSTATUS USBFN_DEVICE::HandleSetPower(PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  if (!kVariant.childDevice || sp->Parameters.Power.Type != SystemPowerState) return STATUS_SUCCESS;
  DEVICE_POWER_STATE d = DeviceStateFor(sp->Parameters.Power.State.SystemState);
  if ((ULONG)d < m_lastPowerState) {
    ReportPowerToMiniport(d);
    m_lastPowerState = d;
  }
  return STATUS_SUCCESS;
}

// ---- the child -------------------------------------------------------------------------

// Frees the miniport's objects the child holds and forgets the registration. The objects
// are held from the registration until they are freed, also across an NT stop, which
// releases the registration's callbacks only; so each is freed exactly once.
void USBFN_DEVICE::ReleaseRegistration(bool freeObjects) {
  ChildRegistration& r = m_registration;
  if (freeObjects && (r.LowerLink || r.NandMedia || r.MmcMedia)) {
    FreeMiniportBlocks(static_cast<PLowerLink>(r.LowerLink), static_cast<PNandMedia>(r.NandMedia),
                       static_cast<PMmcMedia>(r.MmcMedia));
    r.LowerLink = r.NandMedia = r.MmcMedia = nullptr;
  }
  r.RemovedCallback = nullptr;
  r.StateCallback = nullptr;
  r.CallbackContext = nullptr;
}

// A new registration replaces the one held. Objects of an earlier adapter search that an NT
// stop left with the child are freed first (at PASSIVE_LEVEL: their link is quiesced).
void USBFN_DEVICE::AdoptRegistration(const ChildRegistration& r) {
  ChildRegistration& old = m_registration;
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
    PVOID link = old.LowerLink != r.LowerLink ? old.LowerLink : nullptr;
    PVOID flash = old.NandMedia != r.NandMedia ? old.NandMedia : nullptr;
    PVOID card = old.MmcMedia != r.MmcMedia ? old.MmcMedia : nullptr;
    if (link || flash || card)
      FreeMiniportBlocks(static_cast<PLowerLink>(link), static_cast<PNandMedia>(flash), static_cast<PMmcMedia>(card));
  }
  old = r;
}

void USBFN_DEVICE::DestroyAndDelete(PDEVICE_OBJECT device) {
  ExtensionHeader* h = m_header;
  InterlockedExchange(&h->life, (LONG)DeviceLife::Removed);
  h->object = nullptr;
  this->~USBFN_DEVICE();
  IoDeleteDevice(device);
}

NTSTATUS USBFN_DEVICE::ChildPnp(PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  switch (sp->MinorFunction) {
    case IRP_MN_START_DEVICE:
      m_surpriseRemoved = 0;
      InterlockedExchange(&m_header->life, (LONG)DeviceLife::Started);
      return Complete(irp, STATUS_SUCCESS, irp->IoStatus.Information);
    case IRP_MN_STOP_DEVICE:
      // Windows 9x frees the miniport's objects at the stop; every system releases the
      // registration and the claim.
      ReleaseRegistration(g_driver->windows9x);
      if (m_parent) m_parent->m_childClaimed = 0;
      InterlockedExchange(&m_header->life, (LONG)DeviceLife::Stopped);
      return Complete(irp, STATUS_SUCCESS, irp->IoStatus.Information);
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
      return Complete(irp, STATUS_SUCCESS, irp->IoStatus.Information);
    case IRP_MN_SURPRISE_REMOVAL:
      m_surpriseRemoved = 1;
      return Complete(irp, STATUS_SUCCESS, irp->IoStatus.Information);
    case IRP_MN_REMOVE_DEVICE:
      return ChildRemove(irp);
    case IRP_MN_QUERY_ID:
      return BuildChildIds(irp);
    case IRP_MN_QUERY_DEVICE_TEXT:
      return BuildChildDeviceText(irp);
    case IRP_MN_QUERY_BUS_INFORMATION:
    case IRP_MN_QUERY_LEGACY_BUS_INFORMATION:
      return BuildBusInformation(irp);
    case IRP_MN_QUERY_RESOURCES:
      return BuildChildResources(irp);
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
      return BuildChildRequirements(irp);
    case IRP_MN_QUERY_INTERFACE:
      return ProvideTranslatorInterface(irp);
    case IRP_MN_QUERY_CAPABILITIES:
      return BuildChildCapabilities(irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      return BuildTargetRelation(irp);
    default:
      // What a bus driver's PDO does with a request it has nothing to add to.
      return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
  }
}

NTSTATUS USBFN_DEVICE::ChildRemove(PIRP irp) {
  // Windows 9x deletes the child at once; the NT family at a removal after a surprise
  // removal, or at the second removal.
  bool goes = g_driver->windows9x || m_surpriseRemoved;
  if (!goes) m_surpriseRemoved = 1;
  ReleaseRegistration(true);
  USBFN_DEVICE* parent = m_parent;
  // The claim ends with every removal: an NT disable and enable sends no stop, and the
  // miniport's next claim must succeed.
  if (parent) parent->m_childClaimed = 0;
  if (!goes) {
    InterlockedExchange(&m_header->life, (LONG)DeviceLife::NotStarted);
    return Complete(irp, STATUS_SUCCESS, irp->IoStatus.Information);
  }
  PDEVICE_OBJECT device = m_self;
  if (parent && parent->m_childObject == this) {
    parent->m_childObject = nullptr;
    parent->m_childDevice = nullptr;
  }
  Complete(irp, STATUS_SUCCESS, irp->IoStatus.Information);
  DestroyAndDelete(device);
  return STATUS_SUCCESS;
}

NTSTATUS USBFN_DEVICE::BuildChildIds(PIRP irp) {
  PWSTR answer = nullptr;
  switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
    case BusQueryHardwareIDs:
    case BusQueryCompatibleIDs:
      answer = PoolIdString(kChildId, true);
      break;
    case BusQueryInstanceID:
      answer = PoolIdString(kInstanceId, false);
      break;
    default:
      return Complete(irp, STATUS_SUCCESS, irp->IoStatus.Information);
  }
  if (!answer) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(answer));
}

NTSTATUS USBFN_DEVICE::BuildChildDeviceText(PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  if (sp->Parameters.QueryDeviceText.DeviceTextType != DeviceTextDescription || irp->IoStatus.Information)
    return Complete(irp, STATUS_SUCCESS, irp->IoStatus.Information);
  const WCHAR vendor[] = u"Generic ";
  const WCHAR product[] = u"QRV5170 SCSI Host Adapter";
  auto* text = static_cast<PWSTR>(AnswerPool(sizeof(vendor) + sizeof(product)));
  if (!text) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  swprintf(text, u"%ws%ws", vendor, product);
  return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(text));
}

NTSTATUS USBFN_DEVICE::BuildBusInformation(PIRP irp) {
  auto* info = static_cast<PPNP_BUS_INFORMATION>(AnswerPool(sizeof(PNP_BUS_INFORMATION)));
  if (!info) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  info->BusTypeGuid = GUID_PLAYUSB_BUS_TYPE;
  info->LegacyBusType = Isa;
  info->BusNumber = 0;
  return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(info));
}

// One I/O port range of four ports per unit that no hardware answers: the SCSI port driver
// starts a miniport only with an access range.
NTSTATUS USBFN_DEVICE::BuildChildResources(PIRP irp) {
  auto* list = static_cast<PCM_RESOURCE_LIST>(AnswerPool(sizeof(CM_RESOURCE_LIST)));
  if (!list) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  list->Count = 1;
  CM_FULL_RESOURCE_DESCRIPTOR& full = list->List[0];
  full.InterfaceType = Isa;
  full.BusNumber = 0;
  full.PartialResourceList.Version = 0;
  full.PartialResourceList.Revision = 0;
  full.PartialResourceList.Count = 1;
  CM_PARTIAL_RESOURCE_DESCRIPTOR& port = full.PartialResourceList.PartialDescriptors[0];
  port.Type = CmResourceTypePort;
  port.ShareDisposition = CmResourceShareShared;
  port.Flags = kPortFlags;
  port.u.Port.Start.QuadPart = kPortBase + kPortsPerUnit * m_unit;
  port.u.Port.Length = kPortsPerUnit;
  return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(list));
}

NTSTATUS USBFN_DEVICE::BuildChildRequirements(PIRP irp) {
  auto* req = static_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(AnswerPool(sizeof(IO_RESOURCE_REQUIREMENTS_LIST)));
  if (!req) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  req->ListSize = sizeof(IO_RESOURCE_REQUIREMENTS_LIST);
  req->InterfaceType = Isa;
  req->BusNumber = 0;
  req->SlotNumber = 0;
  req->AlternativeLists = 1;
  req->List[0].Version = 1;
  req->List[0].Revision = 1;
  req->List[0].Count = 1;
  FillPortRequirement(&req->List[0].Descriptors[0], CmResourceShareShared);
  return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(req));
}

NTSTATUS USBFN_DEVICE::ProvideTranslatorInterface(PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  const GUID* type = sp->Parameters.QueryInterface.InterfaceType;
  if (!type || !IsEqualGUID(*type, GUID_TRANSLATOR_INTERFACE_STANDARD) || !sp->Parameters.QueryInterface.Interface)
    return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
  auto* ti = reinterpret_cast<PTRANSLATOR_INTERFACE>(sp->Parameters.QueryInterface.Interface);
  ti->Context = this;
  ti->InterfaceReference = ChildTranslatorReference;
  ti->InterfaceDereference = ChildTranslatorDereference;
  ti->TranslateResources = ChildTranslateResources;
  ti->TranslateResourceRequirements = ChildTranslateResourceRequirements;
  ChildTranslatorReference(this);
  return Complete(irp, STATUS_SUCCESS, irp->IoStatus.Information);
}

NTSTATUS USBFN_DEVICE::BuildChildCapabilities(PIRP irp) {
  PDEVICE_CAPABILITIES caps = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
  if (!caps) return Complete(irp, STATUS_UNSUCCESSFUL, irp->IoStatus.Information);
  m_capabilities = *caps;
  DEVICE_CAPABILITIES& c = m_capabilities;
  // Of the flags, only LockSupported, DockDevice, RawDeviceOK, HardwareDisabled and
  // NonDynamic stay as they came.
  c.DeviceD1 = c.DeviceD2 = 0;
  c.EjectSupported = c.Removable = c.UniqueID = c.SilentInstall = c.SurpriseRemovalOK = 0;
  c.WakeFromD0 = c.WakeFromD1 = c.WakeFromD2 = c.WakeFromD3 = 0;
  c.Address = 0xFFFFFFFF;
  c.DeviceState[PowerSystemWorking] = PowerDeviceD0;
  for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s) c.DeviceState[s] = PowerDeviceD3;
  c.SystemWake = PowerSystemUnspecified;
  c.DeviceWake = PowerDeviceUnspecified;
  c.D1Latency = c.D2Latency = c.D3Latency = 0;
  *caps = c;
  return Complete(irp, STATUS_SUCCESS, irp->IoStatus.Information);
}

NTSTATUS USBFN_DEVICE::BuildTargetRelation(PIRP irp) {
  if (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation)
    return Complete(irp, STATUS_SUCCESS, irp->IoStatus.Information);
  auto* list = static_cast<PDEVICE_RELATIONS>(AnswerPool(sizeof(DEVICE_RELATIONS)));
  if (!list) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  ObReferenceObject(m_self);
  list->Count = 1;
  list->Objects[0] = m_self;
  return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(list));
}

NTSTATUS USBFN_DEVICE::ChildPower(PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  switch (sp->MinorFunction) {
    case IRP_MN_QUERY_POWER: {
      // No power-down within a second of the last transfer (a clock that went back counts
      // as within).
      LARGE_INTEGER now;
      KeQuerySystemTime(&now);
      LONGLONG last = m_parent ? __atomic_load_n(&m_parent->m_lastIoTime, __ATOMIC_RELAXED) : 0;
      LONGLONG since = now.QuadPart - last;
      return CompletePower(irp, since <= kPowerDownGuard ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
    }
    case IRP_MN_SET_POWER:
      if (sp->Parameters.Power.Type == DevicePowerState) {
        m_powerState = sp->Parameters.Power.State.DeviceState;
        PoSetPowerState(m_self, DevicePowerState, sp->Parameters.Power.State);
      }
      return CompletePower(irp, STATUS_SUCCESS);
    case IRP_MN_WAIT_WAKE:
      return CompletePower(irp, STATUS_NOT_SUPPORTED);  // the child has no wake
    default:
      return CompletePower(irp, STATUS_SUCCESS);
  }
}

}  // namespace usbfn
