// Plug and Play and power: a bus driver's child is enumerated, started and removed in each
// family's order; system power requests reach children first going down.
#include "support.h"

#include "platform/registry.h"

namespace {

using avplat::OsIdentity;
using avplat::ntos::PnpRequest;

// One extension type serves both kinds of device the bus driver owns, because both arrive at the
// same dispatch routines. isPdo tells them apart and decides which of the other fields hold a
// value.
struct BusExt {
  bool isPdo;
  PDEVICE_OBJECT lower;   // FDO: the device below
  PDEVICE_OBJECT child;   // FDO: its child PDO
  bool childPresent;
  PDEVICE_OBJECT parent;  // PDO: the bus FDO
};
// Counts calls of Translate. SetUp clears it before the child is enumerated, so a test sees just
// the translations of its own start.
int g_translations;
// Set by BusAdd and cleared when the bus is removed; UnplugChild reaches the bus extension through
// it.
PDEVICE_OBJECT g_busFdo;

// Stops the completion from going further up. The request then belongs to the caller of
// ForwardAndWait again, which must complete it a second time.
NTSTATUS Done(PDEVICE_OBJECT, PIRP, PVOID ev) {
  KeSetEvent((PKEVENT)ev, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down and returns its final status only after the lower drivers are done with
// it. The event lives on this stack, so the function must not return while Done can still signal
// it; the three TRUE flags run Done on success, error and cancel alike.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
  KEVENT ev;
  KeInitializeEvent(&ev, NotificationEvent, FALSE);
  // The location is copied rather than skipped, because the completion routine needs a stack
  // location of its own below this driver's.
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, Done, &ev, TRUE, TRUE, TRUE);
  if (IoCallDriver(lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

// Returns the status from its argument, since the request must not be touched after
// IoCompleteRequest.
NTSTATUS Complete(PIRP irp, NTSTATUS st, ULONG_PTR info) {
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

// Copies a literal into paged pool, which passes to the receiver of the request. With multi the
// list gets a second terminator: the 12 characters of AVTEST\CHILD take (12 + 2) * 2 = 28 bytes,
// against 26 for a single string.
PWSTR PoolWide(const char16_t* s, bool multi) {
  size_t n = 0;
  while (s[n]) ++n;
  size_t bytes = (n + (multi ? 2 : 1)) * 2;
  auto* p = (PWSTR)ExAllocatePoolWithTag(PagedPool, bytes, 'tseT');
  // Zeroing the whole block supplies the one or two terminators, as the copy below brings none.
  memset(p, 0, bytes);
  memcpy(p, s, n * 2);
  return p;
}

// Hands the resource back unchanged, so raw and translated ports are equal; the test only needs to
// know that it was called.
NTSTATUS Translate(PVOID, PCM_PARTIAL_RESOURCE_DESCRIPTOR src, RESOURCE_TRANSLATION_DIRECTION, ULONG,
                   IO_RESOURCE_DESCRIPTOR[], PDEVICE_OBJECT, PCM_PARTIAL_RESOURCE_DESCRIPTOR dst) {
  ++g_translations;
  *dst = *src;
  return STATUS_SUCCESS;
}
// Nothing is counted for the translator, but both reference pointers must be callable.
VOID NoRef(PVOID) {}

// The child PDO is the bottom of its stack, so each request is completed here and none is
// forwarded. Requests it does not handle go back with the status and information they came with,
// which tells the sender that nobody answered.
NTSTATUS ChildPdoPnp(PDEVICE_OBJECT dev, PIRP irp, BusExt* x) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  ULONG_PTR info = irp->IoStatus.Information;
  switch (sp->MinorFunction) {
    case IRP_MN_QUERY_ID:
      switch (sp->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
          return Complete(irp, STATUS_SUCCESS, (ULONG_PTR)PoolWide(u"AVTEST\\CHILD", false));
        case BusQueryHardwareIDs:
          return Complete(irp, STATUS_SUCCESS, (ULONG_PTR)PoolWide(u"AVTEST\\CHILD", true));
        case BusQueryInstanceID:
          return Complete(irp, STATUS_SUCCESS, (ULONG_PTR)PoolWide(u"0000", false));
        // The remaining ID types, compatible IDs among them, are left unanswered.
        default:
          return Complete(irp, irp->IoStatus.Status, info);
      }
    case IRP_MN_QUERY_DEVICE_TEXT:
      return Complete(irp, STATUS_SUCCESS, (ULONG_PTR)PoolWide(u"Test child", false));
    case IRP_MN_QUERY_CAPABILITIES:
      sp->Parameters.DeviceCapabilities.Capabilities->Removable = 1;
      sp->Parameters.DeviceCapabilities.Capabilities->DeviceState[PowerSystemWorking] = PowerDeviceD0;
      return Complete(irp, STATUS_SUCCESS, 0);
    // Asks for a single range of 4 ports on a 4-byte boundary, anywhere from 0x130 to 0xFFFF. One
    // list with one descriptor fits the structure as declared, so ListSize is simply its size.
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS: {
      auto* req = (PIO_RESOURCE_REQUIREMENTS_LIST)ExAllocatePoolWithTag(PagedPool, sizeof(IO_RESOURCE_REQUIREMENTS_LIST), 'tseT');
      memset(req, 0, sizeof(*req));
      req->ListSize = sizeof(*req);
      req->InterfaceType = Isa;
      req->AlternativeLists = 1;
      req->List[0].Version = req->List[0].Revision = 1;
      req->List[0].Count = 1;
      auto& d = req->List[0].Descriptors[0];
      d.Type = CmResourceTypePort;
      d.ShareDisposition = CmResourceShareShared;
      d.Flags = CM_RESOURCE_PORT_IO | CM_RESOURCE_PORT_16_BIT_DECODE;
      d.u.Port.Length = 4;
      d.u.Port.Alignment = 4;
      d.u.Port.MinimumAddress.QuadPart = 0x130;
      d.u.Port.MaximumAddress.QuadPart = 0xFFFF;
      return Complete(irp, STATUS_SUCCESS, (ULONG_PTR)req);
    }
    case IRP_MN_QUERY_INTERFACE:
      // Only the translator interface is offered. The caller supplies the structure and the child
      // fills it in; any other GUID is returned unanswered.
      if (IsEqualGUID(*sp->Parameters.QueryInterface.InterfaceType, GUID_TRANSLATOR_INTERFACE_STANDARD)) {
        auto* ti = (PTRANSLATOR_INTERFACE)sp->Parameters.QueryInterface.Interface;
        ti->Context = dev;
        ti->InterfaceReference = NoRef;
        ti->InterfaceDereference = NoRef;
        ti->TranslateResources = Translate;
        ti->TranslateResourceRequirements = nullptr;
        return Complete(irp, STATUS_SUCCESS, 0);
      }
      return Complete(irp, irp->IoStatus.Status, info);
    // Starts only if the first raw resource begins at port 0x130, the lowest address the
    // requirements allow. Without resources, or with another port, the start fails, so a started
    // child also proves the assignment.
    case IRP_MN_START_DEVICE: {
      auto* raw = sp->Parameters.StartDevice.AllocatedResources;
      bool port = raw && raw->List[0].PartialResourceList.PartialDescriptors[0].u.Port.Start.QuadPart == 0x130;
      return Complete(irp, port ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL, 0);
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      return Complete(irp, STATUS_SUCCESS, 0);
    // The request is completed before the device may be deleted. For an unplugged child the bus
    // drops its pointer first, so that removing the bus does not delete the same device again. A
    // child that is still present keeps its device object, and the next relations query reports it
    // once more.
    case IRP_MN_REMOVE_DEVICE: {
      auto* bus = (BusExt*)x->parent->DeviceExtension;
      Complete(irp, STATUS_SUCCESS, 0);
      if (!bus->childPresent) {
        bus->child = nullptr;
        IoDeleteDevice(dev);
      }
      return STATUS_SUCCESS;
    }
    default:
      return Complete(irp, irp->IoStatus.Status, info);
  }
}

// Entry for both device kinds: PDO requests branch off at once, and the rest handles the bus FDO,
// which passes requests down unless it has completed them itself.
NTSTATUS BusPnp(PDEVICE_OBJECT dev, PIRP irp) {
  auto* x = (BusExt*)dev->DeviceExtension;
  if (x->isPdo) return ChildPdoPnp(dev, irp, x);
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  switch (sp->MinorFunction) {
    case IRP_MN_START_DEVICE:
      // The device below has to be started before the bus reports its own start, hence the wait.
      return Complete(irp, ForwardAndWait(x->lower, irp), 0);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      // Other relation types go down untouched.
      if (sp->Parameters.QueryDeviceRelations.Type == BusRelations) {
        // The child's device is created on the first query and reused afterwards, so repeated
        // queries report the same object instead of a new child.
        if (x->childPresent && !x->child) {
          IoCreateDevice(dev->DriverObject, sizeof(BusExt), nullptr, FILE_DEVICE_UNKNOWN,
                         FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &x->child);
          *(BusExt*)x->child->DeviceExtension = BusExt{true, nullptr, nullptr, false, dev};
          // The system clears this flag only for devices made during DriverEntry; this one is
          // created later and has to clear it itself.
          x->child->Flags &= ~DO_DEVICE_INITIALIZING;
        }
        auto* rel = (PDEVICE_RELATIONS)ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), 'tseT');
        rel->Count = 0;
        // With the child unplugged the list stays at count 0, and its absence from the list is
        // what starts its removal.
        if (x->childPresent) {
          rel->Count = 1;
          rel->Objects[0] = x->child;
          // Each reported object carries a reference, which the receiver of the list gives up.
          ObReferenceObject(x->child);
        }
        irp->IoStatus.Information = (ULONG_PTR)rel;
        irp->IoStatus.Status = STATUS_SUCCESS;
      }
      break;
    case IRP_MN_REMOVE_DEVICE: {
      irp->IoStatus.Status = STATUS_SUCCESS;
      // Removal goes down first while this device is still attached; only then is it detached and
      // deleted. The status is kept in st because the request is gone after the call.
      IoSkipCurrentIrpStackLocation(irp);
      NTSTATUS st = IoCallDriver(x->lower, irp);
      IoDetachDevice(x->lower);
      if (x->child) IoDeleteDevice(x->child);  // a bus takes its children with it
      IoDeleteDevice(dev);
      g_busFdo = nullptr;
      return st;
    }
    default:
      // These three are agreed to before being passed on; any other request keeps the status it
      // arrived with, so that a driver that does not know it does not seem to have answered.
      if (sp->MinorFunction == IRP_MN_SURPRISE_REMOVAL || sp->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE ||
          sp->MinorFunction == IRP_MN_STOP_DEVICE)
        irp->IoStatus.Status = STATUS_SUCCESS;
      break;
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(x->lower, irp);
}

// Common power path of both drivers. A null lower means the bottom of a stack, where the request
// is completed; otherwise it goes down. PoStartNextPowerIrp must come before either, while the
// request still belongs to this driver, and PoCallDriver is the call for power requests on these
// systems.
NTSTATUS PassPower(PDEVICE_OBJECT dev, PIRP irp, PDEVICE_OBJECT lower) {
  PoStartNextPowerIrp(irp);
  if (!lower) return Complete(irp, STATUS_SUCCESS, 0);
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(lower, irp);
}

NTSTATUS BusPower(PDEVICE_OBJECT dev, PIRP irp) {
  auto* x = (BusExt*)dev->DeviceExtension;
  return PassPower(dev, irp, x->isPdo ? nullptr : x->lower);
}

// Builds the bus FDO on top of its PDO. childPresent starts as true, so the first BusRelations
// query already finds a child to create.
NTSTATUS BusAdd(PDRIVER_OBJECT drv, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo;
  NTSTATUS st = IoCreateDevice(drv, sizeof(BusExt), nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &fdo);
  if (!NT_SUCCESS(st)) return st;
  auto* x = (BusExt*)fdo->DeviceExtension;
  *x = BusExt{false, IoAttachDeviceToDeviceStack(fdo, pdo), nullptr, true, nullptr};
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  g_busFdo = fdo;
  return STATUS_SUCCESS;
}

// Nothing is left to do here: the devices are deleted when IRP_MN_REMOVE_DEVICE arrives.
VOID NoUnload(PDRIVER_OBJECT) {}

NTSTATUS BusEntry(PDRIVER_OBJECT drv, PUNICODE_STRING) {
  drv->MajorFunction[IRP_MJ_PNP] = BusPnp;
  drv->MajorFunction[IRP_MJ_POWER] = BusPower;
  drv->DriverExtension->AddDevice = BusAdd;
  drv->DriverUnload = NoUnload;
  return STATUS_SUCCESS;
}

// The child's function driver: a named device that can be opened, passing Plug and Play
// down.
struct FnExt {
  PDEVICE_OBJECT lower;
};

// Acts only on start, which waits for the PDO below, and on remove, which detaches and deletes
// after passing the request down. Everything else goes to the PDO, whose answer stands.
NTSTATUS FnPnp(PDEVICE_OBJECT dev, PIRP irp) {
  auto* x = (FnExt*)dev->DeviceExtension;
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  if (sp->MinorFunction == IRP_MN_START_DEVICE) return Complete(irp, ForwardAndWait(x->lower, irp), 0);
  if (sp->MinorFunction == IRP_MN_REMOVE_DEVICE) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS st = IoCallDriver(x->lower, irp);
    IoDetachDevice(x->lower);
    IoDeleteDevice(dev);
    return st;
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(x->lower, irp);
}

NTSTATUS FnPower(PDEVICE_OBJECT dev, PIRP irp) { return PassPower(dev, irp, ((FnExt*)dev->DeviceExtension)->lower); }
NTSTATUS FnOpen(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 0); }

// The fixed name lets the tests open and look up the child. It also allows one such device at a
// time, since a second IoCreateDevice with the same name would fail.
NTSTATUS FnAdd(PDRIVER_OBJECT drv, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo;
  UNICODE_STRING name = avtest::Us(u"\\Device\\AvChild0");
  NTSTATUS st = IoCreateDevice(drv, sizeof(FnExt), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(st)) return st;
  ((FnExt*)fdo->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

NTSTATUS FnEntry(PDRIVER_OBJECT drv, PUNICODE_STRING) {
  drv->MajorFunction[IRP_MJ_PNP] = FnPnp;
  drv->MajorFunction[IRP_MJ_POWER] = FnPower;
  // All three are needed for a file on the device: create to open it, cleanup and close to let it
  // go.
  drv->MajorFunction[IRP_MJ_CREATE] = drv->MajorFunction[IRP_MJ_CLOSE] = drv->MajorFunction[IRP_MJ_CLEANUP] = FnOpen;
  drv->DriverExtension->AddDevice = FnAdd;
  drv->DriverUnload = NoUnload;
  return STATUS_SUCCESS;
}

// A request as the tests compare them: (major, minor); AddDevice is (0xFF, 0xFF).
using Step = std::pair<int, int>;
constexpr int P = IRP_MJ_PNP, W = IRP_MJ_POWER;
const Step kAddDevice{0xFF, 0xFF};

// Keeps the log's order and picks one device's requests, leaving out everything but the major and
// minor codes.
std::vector<Step> StepsOf(const std::string& deviceId) {
  std::vector<Step> out;
  for (const PnpRequest& r : avplat::ntos::PnpLog())
    if (r.deviceId == deviceId) out.push_back({r.major, r.minor});
  return out;
}

class PnpTest : public avtest::KernelTestWithOs {
 protected:
  // Drivers and service keys must be in place before AddRootDevice, because adding the bus looks
  // up its service by hardware ID and then enumerates the child in the same way. The child is
  // expected to exist as soon as the call returns.
  void SetUp() override {
    KernelTestWithOs::SetUp();
    g_translations = 0;
    avplat::ntos::RegisterBuiltinDriver("AvTestBus", BusEntry);
    avplat::ntos::RegisterBuiltinDriver("AvTestChild", FnEntry);
    InstallService("AvTestBus", "ROOT\\AVTESTBUS");
    InstallService("AvTestChild", "AVTEST\\CHILD");
    bus_ = avplat::ntos::AddRootDevice({.deviceId = "ROOT\\AVTESTBUS", .hardwareIds = {"ROOT\\AVTESTBUS"}});
    ASSERT_NE(bus_, nullptr);
    auto kids = avplat::ntos::ChildDevices(bus_);
    ASSERT_EQ(kids.size(), 1u);
    child_ = kids[0];
  }
  bool Nt() const { return avplat::IsNtFamily(GetParam()); }
  // Clears the flag that BusPnp reads, then asks for a new relations query, which returns an empty
  // list and so removes the child. Waiting for idle lets the removal steps reach the log before a
  // test compares them.
  void UnplugChild() {
    ((BusExt*)g_busFdo->DeviceExtension)->childPresent = false;
    IoInvalidateDeviceRelations(g_busFdo, BusRelations);
    avplat::ntos::WaitForPnpIdle();
  }
  PDEVICE_OBJECT bus_ = nullptr, child_ = nullptr;
};

TEST_P(PnpTest, ChildIsEnumeratedAndStartedInOrder) {
  EXPECT_EQ(avplat::ntos::DeviceState(child_), avplat::ntos::DevNodeState::Started);
  // StepsOf drops the ID type, so the four ID queries look alike here. AddDevice follows the
  // requirements query, as the function driver joins the stack only then.
  std::vector<Step> want = {{P, IRP_MN_QUERY_ID},           {P, IRP_MN_QUERY_ID},
                            {P, IRP_MN_QUERY_ID},           {P, IRP_MN_QUERY_ID},
                            {P, IRP_MN_QUERY_DEVICE_TEXT},  {P, IRP_MN_QUERY_CAPABILITIES},
                            {P, IRP_MN_QUERY_BUS_INFORMATION}, {P, IRP_MN_QUERY_RESOURCES},
                            {P, IRP_MN_QUERY_RESOURCE_REQUIREMENTS}, kAddDevice};
  // Only the NT family lets the stack filter the requirements before the start and asks for the
  // device state after it.
  if (Nt()) want.push_back({P, IRP_MN_FILTER_RESOURCE_REQUIREMENTS});
  want.push_back({P, IRP_MN_QUERY_INTERFACE});
  want.push_back({P, IRP_MN_START_DEVICE});
  if (Nt()) want.push_back({P, IRP_MN_QUERY_PNP_DEVICE_STATE});
  want.push_back({P, IRP_MN_QUERY_DEVICE_RELATIONS});
  EXPECT_EQ(StepsOf("AVTEST\\CHILD"), want);
  // One port resource was assigned, so one translation is expected.
  EXPECT_EQ(g_translations, 1);

  // The installation is remembered in the device's Enum key.
  std::string enumKey = Nt() ? "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\AVTEST\\CHILD\\0000" : "HKLM\\Enum\\AVTEST\\CHILD\\0000";
  // The two families keep the Enum branch in different places; 0000 is the instance ID the PDO
  // reported.
  EXPECT_EQ(machine().Registry().GetString(enumKey, "Service").value_or(""), "AvTestChild");
  WCHAR ids[64];
  ULONG len = 0;
  ASSERT_EQ(IoGetDeviceProperty(child_, DevicePropertyHardwareID, sizeof ids, ids, &len), STATUS_SUCCESS);
  // The literal's own terminator and the written one make 14 characters, 28 bytes, the same
  // double-terminated list that PoolWide built.
  EXPECT_EQ(len, (ULONG)sizeof(u"AVTEST\\CHILD\0"));
  EXPECT_EQ(IoGetDeviceProperty(child_, DevicePropertyHardwareID, 4, ids, &len), STATUS_BUFFER_TOO_SMALL);
}

// The NT family announces the loss with a surprise removal, while the Windows 98 family sends a
// stop; both then remove the device. Setup's requests are cleared from the log first.
TEST_P(PnpTest, UnpluggedChildIsRemovedInTheFamilysOrder) {
  avplat::ntos::ClearPnpLog();
  UnplugChild();
  std::vector<Step> want = Nt() ? std::vector<Step>{{P, IRP_MN_SURPRISE_REMOVAL}, {P, IRP_MN_REMOVE_DEVICE}}
                                : std::vector<Step>{{P, IRP_MN_STOP_DEVICE}, {P, IRP_MN_REMOVE_DEVICE}};
  EXPECT_EQ(StepsOf("AVTEST\\CHILD"), want);
  EXPECT_TRUE(avplat::ntos::ChildDevices(bus_).empty());
  // The named device belonged to the function driver, so its absence shows that FnPnp's removal
  // ran too.
  EXPECT_EQ(avplat::ntos::LookupDevice("\\Device\\AvChild0"), nullptr);
}

// An open file delays IRP_MN_REMOVE_DEVICE on the NT family only. IoGetDeviceObjectPointer leaves
// a reference on the file object, and that reference stands for the open file.
TEST_P(PnpTest, OnNtRemovalWaitsForTheLastOpenFile) {
  UNICODE_STRING name = avtest::Us(u"\\Device\\AvChild0");
  PFILE_OBJECT file;
  PDEVICE_OBJECT dev;
  ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &dev), STATUS_SUCCESS);
  avplat::ntos::ClearPnpLog();
  UnplugChild();
  if (!Nt()) {
    // Here both steps have already arrived although the file is still referenced.
    EXPECT_EQ(StepsOf("AVTEST\\CHILD"), (std::vector<Step>{{P, IRP_MN_STOP_DEVICE}, {P, IRP_MN_REMOVE_DEVICE}}));
    ObDereferenceObject(file);
    return;
  }
  EXPECT_EQ(StepsOf("AVTEST\\CHILD"), (std::vector<Step>{{P, IRP_MN_SURPRISE_REMOVAL}}));
  // child_ may still be used here, because the PDO is deleted only when the remove request
  // arrives.
  EXPECT_EQ(avplat::ntos::DeviceState(child_), avplat::ntos::DevNodeState::SurpriseRemoved);
  // Dropping the last reference releases the held-back removal, which is then waited for.
  ObDereferenceObject(file);
  avplat::ntos::WaitForPnpIdle();
  EXPECT_EQ(StepsOf("AVTEST\\CHILD"), (std::vector<Step>{{P, IRP_MN_SURPRISE_REMOVAL}, {P, IRP_MN_REMOVE_DEVICE}}));
}

// The child stays plugged in during this test, so it is asked for permission first, and its PDO
// outlives the removal. The Windows 98 family adds a stop between the query and the remove.
TEST_P(PnpTest, OrderlyRemovalQueriesFirst) {
  avplat::ntos::ClearPnpLog();
  EXPECT_EQ(avplat::ntos::RequestDeviceRemoval(child_), STATUS_SUCCESS);
  std::vector<Step> want = Nt() ? std::vector<Step>{{P, IRP_MN_QUERY_REMOVE_DEVICE}, {P, IRP_MN_REMOVE_DEVICE}}
                                : std::vector<Step>{{P, IRP_MN_QUERY_REMOVE_DEVICE},
                                                    {P, IRP_MN_STOP_DEVICE},
                                                    {P, IRP_MN_REMOVE_DEVICE}};
  EXPECT_EQ(StepsOf("AVTEST\\CHILD"), want);
}

TEST_P(PnpTest, StandbyAsksChildrenFirstAndResumeWakesParentsFirst) {
  avplat::ntos::ClearPnpLog();
  ASSERT_EQ(avplat::ntos::Standby(), STATUS_SUCCESS);
  ASSERT_EQ(avplat::ntos::Resume(), STATUS_SUCCESS);
  std::vector<std::pair<std::string, int>> seen;
  for (auto& r : avplat::ntos::PnpLog())
    if (r.major == W) seen.push_back({r.deviceId, r.minor});
  // Standby sends the query to both devices before the first set, child before bus each time.
  // Resume sends no query, only sets, with the bus first, which is why two bus entries stand next
  // to each other: the first puts it to sleep, the second wakes it.
  std::vector<std::pair<std::string, int>> want = {
      {"AVTEST\\CHILD", IRP_MN_QUERY_POWER}, {"ROOT\\AVTESTBUS", IRP_MN_QUERY_POWER},
      {"AVTEST\\CHILD", IRP_MN_SET_POWER},   {"ROOT\\AVTESTBUS", IRP_MN_SET_POWER},
      {"ROOT\\AVTESTBUS", IRP_MN_SET_POWER}, {"AVTEST\\CHILD", IRP_MN_SET_POWER}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(avplat::ntos::CurrentSystemPowerState(), PowerSystemWorking);
}

// One system of each family, so that both branches of Nt() are run.
INSTANTIATE_TEST_SUITE_P(Families, PnpTest, ::testing::Values(OsIdentity::Win98, OsIdentity::Win2000),
                         avplat::testing::OsParamName);

}  // namespace
