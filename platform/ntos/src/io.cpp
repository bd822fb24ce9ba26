// The object manager's namespace and the I/O manager: device and file objects, IRPs and
// their completion, cancel, MDLs, the request builders and work items.
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <thread>

#include "internal.h"
#include "platform/machine.h"

using namespace avplat;
using namespace avplat::ntos;
using namespace avplat::ntos::detail;

namespace {

// Kernel-side record around a DEVICE_OBJECT. Drivers hold the address of the embedded dev, and the
// maps are keyed by it, so the record never moves. It goes when refs reaches zero, which may be
// long after IoDeleteDevice.
struct DeviceRec {
  DEVICE_OBJECT dev{};
  DEVOBJ_EXTENSION ext{};
  // A zeroed block that drivers see through DeviceObjectExtension->DeviceNode and that
  // DeviceNodeBlock hands out.
  alignas(16) uint8_t node[256]{};
  std::u16string name;  // as created, empty when unnamed or once deleted
  int refs = 1;         // the creation reference plus ObReferenceObject and open files
  // Set by IoDeleteDevice. The record stays in the map while references remain, but attaching to
  // it or opening it is refused.
  bool deleted = false;
  // Counts successful creates, not file objects: SendCreate raises it and CloseFile lowers it.
  // Exclusive opens are decided by it.
  int openFiles = 0;
  void* extension = nullptr;
};

// Kernel-side record around a FILE_OBJECT. It holds a reference on its device from
// CreateFileObject until CloseFile.
struct FileRec {
  FILE_OBJECT file{};
  std::u16string remainder;
  int refs = 1;
  // Ensures that IRP_MJ_CLEANUP is sent once, whether cleanup is asked for early or comes as part
  // of the close.
  bool cleanedUp = false;
  bool opened = false;  // IRP_MJ_CREATE succeeded
  // The mode of the create, used again for the cleanup and close requests.
  KPROCESSOR_MODE mode = KernelMode;
};

struct NsEntry {
  PDEVICE_OBJECT device = nullptr;
  std::u16string target;  // a symbolic link's target when device is null
};

// The mutex guards every field and is not recursive. Helpers ending in Locked, and RecOf, expect
// it to be held; driver dispatch routines are called without it.
struct ObjState {
  std::mutex mu;
  std::unordered_map<PDEVICE_OBJECT, DeviceRec*> devices;
  std::unordered_map<PFILE_OBJECT, FileRec*> files;
  std::map<std::u16string, NsEntry> names;  // upper-cased, "\??\" for every link prefix
  ULONG autoName = 0x40;
  // Countdowns that make the next attaches or IRP allocations fail; zero means normal operation.
  int failAttach = 0;
  int failIrp = 0;
};
ObjState& Obj() {
  static auto* s = new ObjState();
  return *s;
}

// "\DosDevices\X" and "\GLOBAL??\X" name the same link as "\??\X".
std::u16string NormalName(std::u16string n) {
  std::u16string up = UpperW(n);
  for (const char16_t* prefix : {u"\\DOSDEVICES\\", u"\\GLOBAL??\\"}) {
    std::u16string p = prefix;
    if (up.compare(0, p.size(), p) == 0) return u"\\??\\" + up.substr(p.size());
  }
  return up;
}

// Compares the address without reading through it, so a stale or foreign pointer answers null. The
// caller holds the object lock.
DeviceRec* RecOf(PDEVICE_OBJECT d) {
  auto it = Obj().devices.find(d);
  return it == Obj().devices.end() ? nullptr : it->second;
}

void FreeDeviceLocked(DeviceRec* r);

// The record may be gone on return, so the caller must not touch it again.
void DerefDeviceLocked(DeviceRec* r) {
  if (--r->refs == 0) FreeDeviceLocked(r);
}

// Frees memory and the map entry only. The name and the link in the driver's device list were
// removed earlier by IoDeleteDevice, which gives up the creation reference.
void FreeDeviceLocked(DeviceRec* r) {
  Obj().devices.erase(&r->dev);
  free(r->extension);
  delete r;
}

}  // namespace

namespace avplat::ntos::detail {

// Knows devices and files; for another type it answers false. The pointer is compared by address
// and never followed.
bool IsKernelObject(const void* p, CSHORT type) {
  std::lock_guard<std::mutex> g(Obj().mu);
  if (type == IO_TYPE_DEVICE) return Obj().devices.count((PDEVICE_OBJECT)p) != 0;
  if (type == IO_TYPE_FILE) return Obj().files.count((PFILE_OBJECT)p) != 0;
  return false;
}

void ForEachDevice(const std::function<void(PDEVICE_OBJECT)>& fn) {
  // The callback runs on a snapshot, without the lock, so it may create devices or look them up.
  // It must not free devices that are still ahead in the list.
  std::vector<PDEVICE_OBJECT> all;
  {
    std::lock_guard<std::mutex> g(Obj().mu);
    for (auto& [d, r] : Obj().devices)
      if (!r->deleted) all.push_back(d);
  }
  for (auto d : all) fn(d);
}

// Includes deleted devices that someone still references, so a driver does not count as idle until
// the last of its records is freed.
size_t DeviceCount(PDRIVER_OBJECT driver) {
  std::lock_guard<std::mutex> g(Obj().mu);
  size_t n = 0;
  for (auto& [d, r] : Obj().devices)
    if (d->DriverObject == driver) ++n;
  return n;
}

// Answers the device itself when nothing is attached. No reference is taken.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device) {
  std::lock_guard<std::mutex> g(Obj().mu);
  while (device->AttachedDevice) device = device->AttachedDevice;
  return device;
}

PDEVICE_OBJECT BottomOfStack(PDEVICE_OBJECT device) {
  std::lock_guard<std::mutex> g(Obj().mu);
  while (device->DeviceObjectExtension && device->DeviceObjectExtension->AttachedTo)
    device = (PDEVICE_OBJECT)device->DeviceObjectExtension->AttachedTo;
  return device;
}

// BottomOfStack takes the lock itself, so it has to run before the guard below. A file counts on
// the device it was opened through, hence the sum over the whole stack.
int OpenFilesOnStack(PDEVICE_OBJECT device) {
  PDEVICE_OBJECT d = BottomOfStack(device);
  std::lock_guard<std::mutex> g(Obj().mu);
  int n = 0;
  for (; d; d = d->AttachedDevice)
    if (auto* r = RecOf(d)) n += r->openFiles;
  return n;
}

}  // namespace avplat::ntos::detail

namespace avplat::ntos {

uint8_t* DeviceNodeBlock(PDEVICE_OBJECT deviceObject) {
  std::lock_guard<std::mutex> g(Obj().mu);
  DeviceRec* r = RecOf(deviceObject);
  return r ? r->node : nullptr;
}

// A count of 2 makes the next two attaches return null and lets the third through. A new call
// replaces whatever was left.
void FailDeviceAttach(int count) {
  std::lock_guard<std::mutex> g(Obj().mu);
  Obj().failAttach = count;
}

// Affects IoAllocateIrp and the request builders. Requests the kernel makes through NewIrp
// directly are not counted.
void FailIrpAllocations(int count) {
  std::lock_guard<std::mutex> g(Obj().mu);
  Obj().failIrp = count;
}

// Follows links to a device; `remainder` receives what follows the device's name.
static PDEVICE_OBJECT Resolve(const std::u16string& name, std::u16string* remainder) {
  std::u16string cur = NormalName(name);
  std::lock_guard<std::mutex> g(Obj().mu);
  // The hop limit ends a cycle of links: after 16 the name counts as not found.
  for (int hop = 0; hop < 16; ++hop) {
    // Try the whole name, then ever shorter prefixes at path separators.
    std::u16string head = cur, rest;
    for (;;) {
      auto it = Obj().names.find(head);
      if (it != Obj().names.end()) {
        if (it->second.device) {
          if (remainder) *remainder = rest;
          return it->second.device;
        }
        cur = NormalName(it->second.target) + rest;
        break;
      }
      size_t cut = head.rfind(u'\\');
      // A single leading component has already been looked up and has no shorter prefix left to
      // try.
      if (cut == 0 || cut == std::u16string::npos) return nullptr;
      rest = head.substr(cut) + rest;
      head = head.substr(0, cut);
    }
  }
  return nullptr;
}

PDEVICE_OBJECT LookupDevice(const std::string& name) { return Resolve(ToU16(name), nullptr); }

}  // namespace avplat::ntos

namespace avplat::ntos::detail {
PDEVICE_OBJECT ResolveName(const std::u16string& name, std::u16string* remainder) {
  return avplat::ntos::Resolve(name, remainder);
}
}  // namespace avplat::ntos::detail

// =========================================================================================
// Device objects
extern "C" {

// The new device holds one creation reference, which IoDeleteDevice drops. It starts with
// DO_DEVICE_INITIALIZING, and SendCreate refuses it until the flag is cleared: RunEntry does so
// for devices made in DriverEntry, while a device made later needs its driver to do it.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
  CheckIrql(PASSIVE_LEVEL, finding::kPassiveOnly, "IoCreateDevice");
  *DeviceObject = nullptr;
  std::u16string name;
  if (DeviceName && DeviceName->Length) name = FromUnicode(DeviceName);
  auto* r = new DeviceRec();
  {
    std::lock_guard<std::mutex> g(Obj().mu);
    // The autogenerate flag counts only when no name was given; an explicit name wins.
    if (name.empty() && (DeviceCharacteristics & FILE_AUTOGENERATED_DEVICE_NAME)) {
      char buf[32];
      snprintf(buf, sizeof buf, "\\Device\\%08X", (unsigned)Obj().autoName++);
      name = ToU16(buf);
    }
    if (!name.empty()) {
      std::u16string key = NormalName(name);
      // Devices and symbolic links share one map, so a link of the same name collides too. Nothing
      // points at the record yet, so it can simply be deleted.
      if (Obj().names.count(key)) {
        delete r;
        return STATUS_OBJECT_NAME_COLLISION;
      }
      Obj().names[key] = NsEntry{&r->dev, {}};
    }
    r->name = name;
    if (DeviceExtensionSize) {
      // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up:
      // 20 bytes become 32. The padding is zeroed as well.
      r->extension = aligned_alloc(16, (DeviceExtensionSize + 15) & ~15u);
      memset(r->extension, 0, (DeviceExtensionSize + 15) & ~15u);
    }
    PDEVICE_OBJECT d = &r->dev;
    d->Type = IO_TYPE_DEVICE;
    d->Size = (USHORT)(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    d->DriverObject = DriverObject;
    d->DeviceExtension = r->extension;
    d->DeviceType = DeviceType;
    d->Characteristics = DeviceCharacteristics & ~FILE_AUTOGENERATED_DEVICE_NAME;
    // A lone device needs one stack location; IoAttachDeviceToDeviceStack raises this for a device
    // placed above others.
    d->StackSize = 1;
    d->Flags = DO_DEVICE_INITIALIZING | (name.empty() ? 0 : DO_DEVICE_HAS_NAME) | (Exclusive ? DO_EXCLUSIVE : 0);
    d->AlignmentRequirement = 0;
    d->SectorSize = 512;
    r->ext.Type = 13;
    r->ext.Size = sizeof(DEVOBJ_EXTENSION);
    r->ext.DeviceObject = d;
    r->ext.DeviceNode = r->node;
    d->DeviceObjectExtension = &r->ext;
    if (DriverObject) {
      // New devices go to the head of the list, so a walk along NextDevice meets the newest first.
      d->NextDevice = DriverObject->DeviceObject;
      DriverObject->DeviceObject = d;
    }
    Obj().devices[d] = r;
  }
  // Created signalled, so the first wait on DeviceLock succeeds at once. As a synchronization
  // event it lets one waiter through per signal.
  KeInitializeEvent(&r->dev.DeviceLock, SynchronizationEvent, TRUE);
  InitializeListHead(&r->dev.DeviceQueue.DeviceListHead);
  *DeviceObject = &r->dev;
  return STATUS_SUCCESS;
}

// Takes the device out of the namespace and the driver's list at once, but the memory stays until
// references and open files are gone. A second delete is reported and changes nothing.
VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
  CheckIrql(PASSIVE_LEVEL, finding::kPassiveOnly, "IoDeleteDevice");
  std::lock_guard<std::mutex> g(Obj().mu);
  DeviceRec* r = RecOf(DeviceObject);
  if (!r || r->deleted) {
    Report(finding::kDeviceMisuse, Fmt("IoDeleteDevice of %p, which is %s", (void*)DeviceObject,
                                       r ? "already deleted" : "no device object"));
    return;
  }
  if (DeviceObject->DeviceObjectExtension->AttachedTo) {
    Report(finding::kDeviceMisuse,
           Fmt("IoDeleteDevice of %p, which is still attached to %p (no IoDetachDevice)", (void*)DeviceObject,
               DeviceObject->DeviceObjectExtension->AttachedTo));
    // Both links are cut so that the lower device does not go on pointing at a device whose memory
    // may be freed below.
    auto* lower = (PDEVICE_OBJECT)DeviceObject->DeviceObjectExtension->AttachedTo;
    lower->AttachedDevice = nullptr;
    DeviceObject->DeviceObjectExtension->AttachedTo = nullptr;
  }
  r->deleted = true;
  if (!r->name.empty()) Obj().names.erase(NormalName(r->name));
  r->name.clear();
  if (PDRIVER_OBJECT drv = DeviceObject->DriverObject) {
    // Walks the links rather than the devices, so removing the head of the list needs no special
    // case.
    for (PDEVICE_OBJECT* pp = &drv->DeviceObject; *pp; pp = &(*pp)->NextDevice)
      if (*pp == DeviceObject) {
        *pp = DeviceObject->NextDevice;
        break;
      }
  }
  DerefDeviceLocked(r);
}

// The target is stored unchecked and is resolved at each lookup, so a link may be made before its
// device exists or outlive it.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
  CheckIrql(PASSIVE_LEVEL, finding::kPassiveOnly, "IoCreateSymbolicLink");
  std::u16string key = NormalName(FromUnicode(SymbolicLinkName));
  std::lock_guard<std::mutex> g(Obj().mu);
  if (Obj().names.count(key)) return STATUS_OBJECT_NAME_COLLISION;
  Obj().names[key] = NsEntry{nullptr, FromUnicode(DeviceName)};
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
  CheckIrql(PASSIVE_LEVEL, finding::kPassiveOnly, "IoDeleteSymbolicLink");
  std::u16string key = NormalName(FromUnicode(SymbolicLinkName));
  std::lock_guard<std::mutex> g(Obj().mu);
  auto it = Obj().names.find(key);
  // A device's own name cannot be removed through this call; it reads as not found.
  if (it == Obj().names.end() || it->second.device) return STATUS_OBJECT_NAME_NOT_FOUND;
  Obj().names.erase(it);
  return STATUS_SUCCESS;
}

// Attaches above the current top, not necessarily directly above the target, and answers the
// device that is now just below. With A at StackSize 1, attaching B gives B 2; attaching C to A
// lands on B and gives C 3. Null means failure, and the source is then unchanged.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
  std::lock_guard<std::mutex> g(Obj().mu);
  if (Obj().failAttach > 0) {
    --Obj().failAttach;
    return nullptr;
  }
  DeviceRec* tr = RecOf(TargetDevice);
  if (!tr || tr->deleted) return nullptr;
  PDEVICE_OBJECT top = TargetDevice;
  while (top->AttachedDevice) top = top->AttachedDevice;
  top->AttachedDevice = SourceDevice;
  SourceDevice->StackSize = (CCHAR)(top->StackSize + 1);
  // A request passes through every device below, so the stricter alignment of the two is kept.
  SourceDevice->AlignmentRequirement = std::max(SourceDevice->AlignmentRequirement, top->AlignmentRequirement);
  SourceDevice->SectorSize = top->SectorSize;
  SourceDevice->DeviceObjectExtension->AttachedTo = top;
  return top;
}

// Takes the lower device, the one IoAttachDeviceToDeviceStack returned, not the device being
// removed. Both directions of the link are cleared together.
VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
  std::lock_guard<std::mutex> g(Obj().mu);
  PDEVICE_OBJECT upper = TargetDevice->AttachedDevice;
  if (!upper) {
    Report(finding::kDeviceMisuse, Fmt("IoDetachDevice of %p, which has nothing attached", (void*)TargetDevice));
    return;
  }
  upper->DeviceObjectExtension->AttachedTo = nullptr;
  TargetDevice->AttachedDevice = nullptr;
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) { return TopOfStack(DeviceObject); }

// The caller owes an ObDereferenceObject for the device returned.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
  PDEVICE_OBJECT top = TopOfStack(DeviceObject);
  ObReferenceObject(top);
  return top;
}

// The reference is taken under the same lock as the lookup, so the lower device cannot be freed in
// between. The caller must drop it. Null means nothing lies below.
PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject) {
  std::lock_guard<std::mutex> g(Obj().mu);
  auto* lower = (PDEVICE_OBJECT)DeviceObject->DeviceObjectExtension->AttachedTo;
  if (lower)
    if (DeviceRec* r = RecOf(lower)) ++r->refs;
  return lower;
}

PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT FileObject) { return TopOfStack(FileObject->DeviceObject); }

}  // extern "C"

// =========================================================================================
// File objects
namespace avplat::ntos::detail {

// Creates the record with one reference and pins the device, but sends nothing to the driver: the
// file counts as open only after SendCreate succeeds.
PFILE_OBJECT CreateFileObject(PDEVICE_OBJECT device, const std::u16string& remainder) {
  auto* f = new FileRec();
  f->remainder = remainder;
  f->file.Type = IO_TYPE_FILE;
  f->file.Size = sizeof(FILE_OBJECT);
  f->file.DeviceObject = device;
  std::lock_guard<std::mutex> g(Obj().mu);
  if (DeviceRec* r = RecOf(device)) ++r->refs;
  Obj().files[&f->file] = f;
  if (!remainder.empty()) {
    // FileName points into the record, which outlives the file object's users.
    f->file.FileName.Buffer = (PWSTR)f->remainder.data();
    // Lengths are in bytes and leave out the terminator: "\SUB" gives 8 for both.
    f->file.FileName.Length = f->file.FileName.MaximumLength = (USHORT)(f->remainder.size() * 2);
  }
  return &f->file;
}

// The checks apply to the device the file names, while the request goes to the top of its stack.
// All refusals happen before an IRP exists, so those paths have nothing to free.
NTSTATUS SendCreate(PFILE_OBJECT file, KPROCESSOR_MODE mode, ACCESS_MASK access, ULONG share) {
  PDEVICE_OBJECT top = TopOfStack(file->DeviceObject);
  {
    std::lock_guard<std::mutex> g(Obj().mu);
    DeviceRec* r = RecOf(file->DeviceObject);
    if (!r || r->deleted) return STATUS_NO_SUCH_DEVICE;
    // An exclusive device accepts one successful open at a time; the next fails until CloseFile
    // brings the count back to zero.
    if ((file->DeviceObject->Flags & DO_EXCLUSIVE) && r->openFiles > 0) return STATUS_ACCESS_DENIED;
    if (file->DeviceObject->Flags & DO_DEVICE_INITIALIZING) return STATUS_NO_SUCH_DEVICE;
    Obj().files[file]->mode = mode;
  }
  PIRP irp = NewIrp(top->StackSize, IrpKind::Allocated);
  irp->RequestorMode = mode;
  irp->Tail.Overlay.OriginalFileObject = file;
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = IRP_MJ_CREATE;
  sp->FileObject = file;
  sp->Parameters.Create.ShareAccess = (USHORT)share;
  // The create disposition sits in the top byte of Options, with the create options below it.
  sp->Parameters.Create.Options = FILE_OPEN << 24;
  // The security context may live on this stack frame because CallAndWait does not return before
  // the request has completed.
  IO_SECURITY_CONTEXT security{};
  security.DesiredAccess = access;
  sp->Parameters.Create.SecurityContext = &security;
  NTSTATUS st = CallAndWait(top, irp, nullptr);
  if (NT_SUCCESS(st)) {
    std::lock_guard<std::mutex> g(Obj().mu);
    // Set on success only. CleanupFile and CloseFile test it, so a file whose create failed gets
    // neither a cleanup nor a close request.
    Obj().files[file]->opened = true;
    if (DeviceRec* r = RecOf(file->DeviceObject)) ++r->openFiles;
  }
  return st;
}

NTSTATUS SendSimple(PDEVICE_OBJECT top, PFILE_OBJECT file, UCHAR major, KPROCESSOR_MODE mode) {
  PIRP irp = NewIrp(top->StackSize, IrpKind::Allocated);  // cleanup and close never fail for want of memory
  irp->RequestorMode = mode;
  irp->Tail.Overlay.OriginalFileObject = file;
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = major;
  sp->FileObject = file;
  return CallAndWait(top, irp, nullptr);
}

// The flag is tested and set under one lock, so of two concurrent callers just one sends the
// request. The sending happens after the lock is released, because TopOfStack takes it again.
void CleanupFile(PFILE_OBJECT file) {
  KPROCESSOR_MODE mode;
  {
    std::lock_guard<std::mutex> g(Obj().mu);
    FileRec* f = Obj().files[file];
    if (f->cleanedUp || !f->opened) return;
    f->cleanedUp = true;
    mode = f->mode;
  }
  SendSimple(TopOfStack(file->DeviceObject), file, IRP_MJ_CLEANUP, mode);
}

// Runs when the last reference is gone. The driver sees cleanup first (unless it was already
// sent), then close; after that the record is deleted and the device reference dropped.
static void CloseFile(PFILE_OBJECT file) {
  bool opened;
  KPROCESSOR_MODE mode;
  {
    std::lock_guard<std::mutex> g(Obj().mu);
    FileRec* f = Obj().files[file];
    opened = f->opened;
    mode = f->mode;
  }
  if (opened) {
    CleanupFile(file);
    SendSimple(TopOfStack(file->DeviceObject), file, IRP_MJ_CLOSE, mode);
  }
  // Read now, because the file object is deleted below while the device is still needed.
  PDEVICE_OBJECT dev = file->DeviceObject;
  {
    std::lock_guard<std::mutex> g(Obj().mu);
    FileRec* f = Obj().files[file];
    Obj().files.erase(file);
    delete f;
    if (DeviceRec* r = RecOf(dev)) {
      if (opened) --r->openFiles;
      DerefDeviceLocked(r);
    }
  }
  if (opened) OnFileClosedOnStack(dev);
}

}  // namespace avplat::ntos::detail

extern "C" {

// The device answered is the top of the stack and carries no reference of its own. The file object
// keeps the opened device alive, so the caller releases both by dereferencing the file.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess, PFILE_OBJECT* FileObject,
                                  PDEVICE_OBJECT* DeviceObject) {
  CheckIrql(PASSIVE_LEVEL, finding::kPassiveOnly, "IoGetDeviceObjectPointer");
  std::u16string rest;
  PDEVICE_OBJECT dev = Resolve(FromUnicode(ObjectName), &rest);
  if (!dev) return STATUS_OBJECT_NAME_NOT_FOUND;
  PFILE_OBJECT file = CreateFileObject(dev, rest);
  NTSTATUS st = SendCreate(file, KernelMode, DesiredAccess, 0);
  if (!NT_SUCCESS(st)) {
    // Drops the sole reference. As the file never opened, this frees it without sending requests
    // to the driver.
    ObDereferenceObject(file);
    return st;
  }
  *FileObject = file;
  *DeviceObject = IoGetRelatedDeviceObject(file);
  return STATUS_SUCCESS;
}

// The object's kind is found by its address, first among devices, then among files.
VOID ObReferenceObject(PVOID Object) {
  std::lock_guard<std::mutex> g(Obj().mu);
  if (DeviceRec* r = RecOf((PDEVICE_OBJECT)Object)) {
    ++r->refs;
    return;
  }
  auto it = Obj().files.find((PFILE_OBJECT)Object);
  if (it != Obj().files.end()) {
    ++it->second->refs;
    return;
  }
  Report(finding::kObjectMisuse, Fmt("ObReferenceObject of %p, which is no live object", Object));
}

VOID ObDereferenceObject(PVOID Object) {
  PFILE_OBJECT closing = nullptr;
  {
    std::lock_guard<std::mutex> g(Obj().mu);
    if (DeviceRec* r = RecOf((PDEVICE_OBJECT)Object)) {
      // The last reference of a device that was not deleted belongs to IoDeleteDevice. The drop is
      // reported and the count left alone, so the device stays usable.
      if (r->refs == 1 && !r->deleted) {
        Report(finding::kObjectMisuse,
               Fmt("ObDereferenceObject of device %p drops its last reference before IoDeleteDevice", Object));
        return;
      }
      DerefDeviceLocked(r);
      return;
    }
    auto it = Obj().files.find((PFILE_OBJECT)Object);
    if (it == Obj().files.end()) {
      Report(finding::kObjectMisuse, Fmt("ObDereferenceObject of %p, which is no live object", Object));
      return;
    }
    if (--it->second->refs > 0) return;
    closing = (PFILE_OBJECT)Object;
  }
  // Closing sends requests and waits for them, which needs PASSIVE_LEVEL, so at a higher IRQL it
  // moves to the worker thread. The object lock is already released, as CloseFile takes it itself.
  if (KeGetCurrentIrql() > PASSIVE_LEVEL)
    QueueWork([closing] { CloseFile(closing); });
  else
    CloseFile(closing);
}

}  // extern "C"

// =========================================================================================
// IRPs
namespace avplat::ntos::detail {

// IoCallDriver moves an IRP to kDispatched and IoCompleteRequest to kCompleting. A completion
// routine that answers STATUS_MORE_PROCESSING_REQUIRED leaves it kHalted, from where it may be
// completed further, sent again, reused or freed. kFinished marks the end; IoReuseIrp returns to
// kIdle.
enum IrpState : int { kIdle, kDispatched, kCompleting, kHalted, kFinished };

// Bookkeeping placed directly in front of each IRP from NewIrp, in the same allocation. The
// alignment makes the header a multiple of 16 bytes, so the IRP behind it is aligned too.
struct alignas(16) IrpHeader {
  // Allocation order, used to sort the shutdown report.
  uint64_t serial = 0;
  std::atomic<int> state{kIdle};
  // While this is above zero the memory stays, even after the owner has freed the IRP.
  std::atomic<int> pins{0};
  // One bit per stack location, set by IoMarkIrpPending. The flag in the location itself will not
  // do, since completion may wipe it before the dispatch routine returns.
  std::atomic<uint64_t> marked{0};
  // Locations whose dispatch passed the IRP down and got STATUS_PENDING back: such a
  // driver may return that status and leave the pending mark to its completion routine.
  std::atomic<uint64_t> passedDownPending{0};
  // Raised by each IoCallDriver, so that IoCompleteRequest can tell whether a completion routine
  // sent the IRP again.
  std::atomic<uint64_t> epoch{0};
  // The thread in the completion loop. It tells a second completion from inside a routine from one
  // on another thread.
  std::atomic<ThreadCtx*> completer{nullptr};
  // Set by the owner's free; the memory goes once no pin holds it, exactly once.
  std::atomic<bool> freed{false};
  std::atomic<bool> released{false};
  IrpKind kind = IrpKind::Allocated;
  IrpFinisher finish;
  PVOID copyBackTo = nullptr;  // buffered output of a threaded request
  ULONG copyBackMax = 0;
  size_t bytes = 0;
};

}  // namespace avplat::ntos::detail

namespace {

// Tracks live IRPs and those freed recently. Freed ones are kept for a while so that a late use
// can be recognised by address.
struct IrpState_ {
  std::mutex mu;
  std::unordered_map<PIRP, IrpHeader*> live;
  std::unordered_set<PIRP> quarantined;
  std::deque<IrpHeader*> quarantine;
  uint64_t serial = 0;
};
IrpState_& Irps() {
  static auto* s = new IrpState_();
  return *s;
}

PIRP IrpOf(IrpHeader* h) { return (PIRP)(h + 1); }

// The last unpin and the owner's free may both get here; the exchange lets the first through and
// the other does nothing. The IRP then moves from live to quarantine under one lock.
void ReleaseIrpMemory(IrpHeader* h) {
  if (h->released.exchange(true)) return;
  std::lock_guard<std::mutex> g(Irps().mu);
  PIRP irp = IrpOf(h);
  Irps().live.erase(irp);
  Irps().quarantined.insert(irp);
  Irps().quarantine.push_back(h);
  // Up to 512 freed IRPs are kept; one more pushes out the oldest, whose address is then forgotten
  // and may be handed out again.
  if (Irps().quarantine.size() > 512) {
    IrpHeader* old = Irps().quarantine.front();
    Irps().quarantine.pop_front();
    Irps().quarantined.erase(IrpOf(old));
    // The header was built with placement new in raw memory, so its destructor is called by hand
    // before free.
    old->~IrpHeader();
    free(old);
  }
}

// Keeps an IRP's memory while the kernel still looks at it (a dispatch routine that
// returns after another thread completed and freed the request).
struct Pin {
  IrpHeader* h;
  // A null header is accepted, so an IRP that NewIrp did not make can be handled by the same code.
  explicit Pin(IrpHeader* hh) : h(hh) {
    if (h) ++h->pins;
  }
  ~Pin() {
    // The last pin to go releases the memory if the owner freed the IRP in the meantime.
    if (h && --h->pins == 0 && h->freed) ReleaseIrpMemory(h);
  }
};

const char* MajorName(UCHAR m) {
  static const char* names[] = {"CREATE", "CREATE_NAMED_PIPE", "CLOSE", "READ", "WRITE", "QUERY_INFORMATION",
                                "SET_INFORMATION", "QUERY_EA", "SET_EA", "FLUSH_BUFFERS", "QUERY_VOLUME_INFORMATION",
                                "SET_VOLUME_INFORMATION", "DIRECTORY_CONTROL", "FILE_SYSTEM_CONTROL",
                                "DEVICE_CONTROL", "INTERNAL_DEVICE_CONTROL", "SHUTDOWN", "LOCK_CONTROL", "CLEANUP",
                                "CREATE_MAILSLOT", "QUERY_SECURITY", "SET_SECURITY", "POWER", "SYSTEM_CONTROL",
                                "DEVICE_CHANGE", "QUERY_QUOTA", "SET_QUOTA", "PNP"};
  return m <= IRP_MJ_MAXIMUM_FUNCTION ? names[m] : "?";
}

}  // namespace

namespace avplat::ntos::detail {

// Null for an IRP that a driver laid out itself and for one already released. An IRP that is freed
// but still pinned is still found.
IrpHeader* HeaderOf(PIRP irp) {
  std::lock_guard<std::mutex> g(Irps().mu);
  auto it = Irps().live.find(irp);
  return it == Irps().live.end() ? nullptr : it->second;
}

// Separates an IRP that was freed from one that never had a header: the first is reported, the
// second passes without state checks.
static bool IsQuarantined(PIRP irp) {
  std::lock_guard<std::mutex> g(Irps().mu);
  return Irps().quarantined.count(irp) != 0;
}

static bool ConsumeIrpFailure() {
  std::lock_guard<std::mutex> g(Obj().mu);
  if (Obj().failIrp <= 0) return false;
  --Obj().failIrp;
  return true;
}

// One allocation holds the header, the IRP and its stack locations in that order. This path
// ignores the failure countdown; callers meant to fail test ConsumeIrpFailure first.
PIRP NewIrp(CCHAR stackSize, IrpKind kind) {
  if (stackSize < 1) stackSize = 1;
  size_t bytes = sizeof(IrpHeader) + sizeof(IRP) + (size_t)stackSize * sizeof(IO_STACK_LOCATION);
  void* raw = aligned_alloc(16, (bytes + 15) & ~size_t(15));
  memset(raw, 0, bytes);
  auto* h = new (raw) IrpHeader();
  h->kind = kind;
  h->bytes = bytes;
  PIRP irp = IrpOf(h);
  irp->Type = IO_TYPE_IRP;
  irp->Size = (USHORT)(sizeof(IRP) + stackSize * sizeof(IO_STACK_LOCATION));
  irp->StackCount = stackSize;
  // Starts one past the last location: with two locations it is 3, and the first IoCallDriver
  // moves it down to 2. Until then there is no current location to read or write.
  irp->CurrentLocation = (CHAR)(stackSize + 1);
  irp->Tail.Overlay.CurrentStackLocation = (PIO_STACK_LOCATION)(irp + 1) + stackSize;
  irp->RequestorMode = KernelMode;
  irp->Tail.Overlay.Thread = (PETHREAD)Scheduler::Get().Current();
  InitializeListHead(&irp->ThreadListEntry);
  std::lock_guard<std::mutex> g(Irps().mu);
  h->serial = ++Irps().serial;
  Irps().live[irp] = h;
  return irp;
}

// The IRP must come from NewIrp and still be live, because its header is used without a check.
void SetIrpFinisher(PIRP irp, IrpFinisher finish) { HeaderOf(irp)->finish = std::move(finish); }

void FreeIrpFinal(PIRP irp) {
  IrpHeader* h = HeaderOf(irp);
  if (!h) return;
  h->state = kFinished;
  // Dropping the finisher also releases whatever it captured.
  h->finish = nullptr;
  // Set before the pins are read, while an unpin lowers the count before it reads this flag.
  // Whichever comes second sees the other's change, so the memory is released in either order.
  h->freed = true;
  if (h->pins == 0) ReleaseIrpMemory(h);
}

// Reports requests still with a driver, and requests never freed, at the end of a run.
void ReportIrpsAtShutdown() {
  // Findings are gathered under the IRP lock and reported once it is released.
  std::vector<std::pair<uint64_t, std::string>> lines;
  {
    std::lock_guard<std::mutex> g(Irps().mu);
    for (auto& [irp, h] : Irps().live) {
      // Already freed by its owner and held by a pin, so it is no leak.
      if (h->freed) continue;
      // Before the first send, and after full completion, the current location lies past the array
      // and must not be read.
      PIO_STACK_LOCATION sp = irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp) : nullptr;
      std::string where = sp ? Fmt("IRP_MJ_%s at device %p", MajorName(sp->MajorFunction), (void*)sp->DeviceObject)
                             : std::string("no stack location");
      int st = h->state;
      if (st == kDispatched)
        lines.push_back({h->serial, std::string(finding::kIrpPendingAtShutdown) + "|" +
                                        Fmt("IRP %p (%s) was never completed", (void*)irp, where.c_str())});
      else
        lines.push_back({h->serial, std::string(finding::kIrpLeak) + "|" +
                                        Fmt("IRP %p (%s) was never freed", (void*)irp, where.c_str())});
    }
  }
  // The serial leads each pair, so the findings come out in the order of allocation.
  std::sort(lines.begin(), lines.end());
  for (auto& [serial, line] : lines) {
    size_t bar = line.find('|');
    Report(line.substr(0, bar).c_str(), line.substr(bar + 1));
  }
}

// Stops the completion here, so the IRP survives for CallAndWait to read its result. Once the
// event is set, the waiter may go on to free the IRP; OwnedByDriver makes that free wait until
// this thread has left the routine.
static NTSTATUS SyncDone(PDEVICE_OBJECT, PIRP irp, PVOID ctx) {
  KeSetEvent((PKEVENT)ctx, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// The caller fills in the next stack location first and must not touch the IRP afterwards, as it
// is freed here. The wait requires a caller that may block.
NTSTATUS CallAndWait(PDEVICE_OBJECT top, PIRP irp, ULONG_PTR* info) {
  KEVENT ev;
  KeInitializeEvent(&ev, NotificationEvent, FALSE);
  // Asked for on success, error and cancel alike, since the wait below ends only when the routine
  // has run.
  IoSetCompletionRoutine(irp, SyncDone, &ev, TRUE, TRUE, TRUE);
  IoCallDriver(top, irp);
  // Completion may run on another thread: wait for the routine to have run even when the
  // dispatch routine did not report STATUS_PENDING.
  KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr);
  // Taken from the IRP, not from IoCallDriver's return value, which may be just STATUS_PENDING.
  NTSTATUS st = irp->IoStatus.Status;
  if (info) *info = irp->IoStatus.Information;
  IoFreeIrp(irp);
  return st;
}

}  // namespace avplat::ntos::detail

// Stands in for a missing dispatch routine. It returns the constant rather than reading the IRP,
// which may be gone after IoCompleteRequest.
static NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

namespace avplat::ntos::detail {
PDRIVER_DISPATCH DefaultDispatch() { return InvalidDeviceRequest; }
}  // namespace avplat::ntos::detail

// Whether a driver still owns the request. A completion routine may free or reuse the
// request it runs for; another thread that does so waits until the completing thread has
// left the completion routines (it is running, never blocked, so this is short).
static bool OwnedByDriver(IrpHeader* h) {
  ThreadCtx* me = Scheduler::Get().Current();
  for (;;) {
    int st = h->state;
    if (st == kDispatched) return true;
    // The completing thread itself gets false at once: waiting for itself inside its own
    // completion routine would never end.
    if (st != kCompleting || h->completer == me) return false;
    std::this_thread::yield();
  }
}

extern "C" {

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
  CheckIrql(DISPATCH_LEVEL, finding::kIrqlMisuse, "IoAllocateIrp");
  if (ConsumeIrpFailure()) return nullptr;
  return NewIrp(StackSize, IrpKind::Allocated);
}

// For memory the driver supplies, which must hold the IRP and StackSize locations within
// PacketSize. Such an IRP has no header, so the state checks elsewhere skip it.
VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
  memset(Irp, 0, PacketSize);
  Irp->Type = IO_TYPE_IRP;
  Irp->Size = PacketSize;
  Irp->StackCount = StackSize;
  Irp->CurrentLocation = (CHAR)(StackSize + 1);
  Irp->Tail.Overlay.CurrentStackLocation = (PIO_STACK_LOCATION)(Irp + 1) + StackSize;
  InitializeListHead(&Irp->ThreadListEntry);
}

// Returns an IRP to its state after allocation. The stack count, thread and allocation flags
// survive; the rest, with buffers and cancel state, is cleared without being released.
VOID IoReuseIrp(PIRP Irp, NTSTATUS Status) {
  IrpHeader* h = HeaderOf(Irp);
  if (h) {
    if (OwnedByDriver(h))
      Report(finding::kIrpFreedInUse, Fmt("IoReuseIrp of IRP %p while a driver still owns it", (void*)Irp));
    h->state = kIdle;
    // Marks left from the previous use would otherwise be taken for marks of the next send.
    h->marked = 0;
    h->passedDownPending = 0;
  }
  // Read before the IRP is wiped below; the flags and thread are saved for the same reason.
  CCHAR n = Irp->StackCount;
  UCHAR flags = Irp->AllocationFlags;
  memset(Irp + 1, 0, n * sizeof(IO_STACK_LOCATION));
  PETHREAD thread = Irp->Tail.Overlay.Thread;
  memset(Irp, 0, sizeof(IRP));
  Irp->Type = IO_TYPE_IRP;
  Irp->Size = (USHORT)(sizeof(IRP) + n * sizeof(IO_STACK_LOCATION));
  Irp->StackCount = n;
  Irp->CurrentLocation = (CHAR)(n + 1);
  Irp->Tail.Overlay.CurrentStackLocation = (PIO_STACK_LOCATION)(Irp + 1) + n;
  Irp->Tail.Overlay.Thread = thread;
  Irp->AllocationFlags = flags;
  Irp->IoStatus.Status = Status;
  InitializeListHead(&Irp->ThreadListEntry);
}

// An IRP without a header that is not in quarantine is ignored, as its memory belongs to the
// driver. A misuse report does not stop the free.
VOID IoFreeIrp(PIRP Irp) {
  IrpHeader* h = HeaderOf(Irp);
  if (!h) {
    if (IsQuarantined(Irp))
      Report(finding::kIrpCompletedTwice, Fmt("IoFreeIrp of IRP %p, which was already freed", (void*)Irp));
    return;
  }
  if (OwnedByDriver(h))
    Report(finding::kIrpFreedInUse, Fmt("IoFreeIrp of IRP %p while a driver still owns it", (void*)Irp));
  FreeIrpFinal(Irp);
}

VOID IoMarkIrpPending(PIRP Irp) {
  // This flag travels up with the completion as PendingReturned. The header's bit serves
  // IoCallDriver, which compares it with the dispatch routine's return value; location 2 uses bit
  // 2.
  IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
  if (IrpHeader* h = HeaderOf(Irp)) h->marked |= (1ull << (Irp->CurrentLocation & 63));
}

// Steps the IRP down one location, calls the driver's routine for the major function, and then
// compares what the routine returned with what it marked.
NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  CheckIrql(DISPATCH_LEVEL, finding::kIrqlMisuse, "IoCallDriver");
  IrpHeader* h = HeaderOf(Irp);
  if (!h && IsQuarantined(Irp)) {
    Report(finding::kIrpCompletedTwice, Fmt("IoCallDriver with IRP %p, which was already freed", (void*)Irp));
    return STATUS_INVALID_PARAMETER;
  }
  // The IRP may be completed and freed, even by another thread, before the dispatch routine
  // returns. The pin keeps the header readable for the checks that follow.
  Pin pin(h);
  IoSetNextIrpStackLocation(Irp);
  // An IRP with one location reaches 1 on the first call. Passing it on with a new location gives
  // 0, which would lie before the array.
  if (Irp->CurrentLocation <= 0) {
    Report(finding::kStackOverflow, Fmt("IRP %p sent to %p with no stack location left", (void*)Irp,
                                        (void*)DeviceObject));
    KeBugCheckEx(0x35 /* NO_MORE_IRP_STACK_LOCATIONS */, (ULONG_PTR)Irp, 0, 0, 0);
  }
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
  sp->DeviceObject = DeviceObject;
  // Kept now, because completion moves CurrentLocation back up while the dispatch routine is still
  // running.
  int location = Irp->CurrentLocation;
  if (h) {
    h->state = kDispatched;
    ++h->epoch;
    // An earlier send may have used this location, so its old bits are cleared before the new
    // driver runs.
    h->marked &= ~(1ull << (location & 63));
    h->passedDownPending &= ~(1ull << (location & 63));
  }
  PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject ? DeviceObject->DriverObject->MajorFunction[sp->MajorFunction]
                                                         : nullptr;
  if (!dispatch) dispatch = InvalidDeviceRequest;
  KIRQL before = KeGetCurrentIrql();
  NTSTATUS st = dispatch(DeviceObject, Irp);
  KIRQL after = KeGetCurrentIrql();
  if (after != before) {
    Report(finding::kIrqlMisuse, Fmt("dispatch routine %p returned at IRQL %d, called at %d", (void*)dispatch, after,
                                     before));
    KeLowerIrql(before);
  }
  if (h) {
    bool marked = (h->marked >> (location & 63)) & 1;
    bool passedDown = (h->passedDownPending >> (location & 63)) & 1;
    // The bit belongs to the caller's location, one above this one. If a driver at location 2
    // passes the IRP to location 1 and gets STATUS_PENDING, bit 2 is set, and that driver may
    // return the status without having marked the IRP.
    if (st == STATUS_PENDING) h->passedDownPending |= 1ull << ((location + 1) & 63);
    if (st == STATUS_PENDING && !marked && !passedDown)
      Report(finding::kPendingNotMarked,
             Fmt("dispatch routine %p of device %p returned STATUS_PENDING for IRP %p without IoMarkIrpPending",
                 (void*)dispatch, (void*)DeviceObject, (void*)Irp));
    else if (st != STATUS_PENDING && marked)
      Report(finding::kMarkedNotPending,
             Fmt("dispatch routine %p of device %p marked IRP %p pending but returned 0x%08X", (void*)dispatch,
                 (void*)DeviceObject, (void*)Irp, (unsigned)st));
  }
  return st;
}

// First claims the IRP so that one thread completes it, then climbs the stack from the current
// location calling completion routines, and finally finishes by the IRP's kind. A routine may halt
// the climb, and a later call resumes it from there.
VOID IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
  CheckIrql(DISPATCH_LEVEL, finding::kIrqlMisuse, "IoCompleteRequest");
  IrpHeader* h = HeaderOf(Irp);
  if (!h) {
    if (IsQuarantined(Irp)) {
      Report(finding::kIrpCompletedTwice, Fmt("IRP %p completed after it was completed and freed", (void*)Irp));
      return;
    }
  }
  Pin pin(h);
  ThreadCtx* me = Scheduler::Get().Current();
  if (h) {
    for (;;) {
      int st = h->state;
      if (st == kFinished) {
        Report(finding::kIrpCompletedTwice, Fmt("IRP %p completed again after its completion finished", (void*)Irp));
        return;
      }
      if (st == kCompleting) {
        if (h->completer == me) {
          Report(finding::kIrpCompletedTwice,
                 Fmt("IRP %p completed again from inside its own completion", (void*)Irp));
          return;
        }
        // Another thread is still running completion routines (one that will answer
        // STATUS_MORE_PROCESSING_REQUIRED): wait for it to let go.
        std::this_thread::yield();
        continue;
      }
      // An idle IRP is accepted if its location was already moved down by hand, as a driver may do
      // to an IRP it allocated.
      if (st == kIdle && Irp->CurrentLocation > Irp->StackCount) {
        Report(finding::kIrpCompletedTwice,
               Fmt("IRP %p completed while no driver owns it (it was never sent, or completed already)", (void*)Irp));
        return;
      }
      int expected = st;
      // Succeeds only if the state is still the one examined above. If another thread changed it,
      // the loop looks at the new state afresh.
      if (h->state.compare_exchange_strong(expected, kCompleting)) break;
    }
    h->completer = me;
  }
  if (Irp->IoStatus.Status == STATUS_PENDING)
    Report(finding::kIrpCompletedPending, Fmt("IRP %p completed with STATUS_PENDING", (void*)Irp));
  // A cancel routine left in place could still be called for a request that is already finished,
  // so the driver has to clear it before completing.
  if (Irp->CancelRoutine)
    Report(finding::kIrpCompletedWithCancelRoutine,
           Fmt("IRP %p completed with its cancel routine %p still set", (void*)Irp, (void*)Irp->CancelRoutine));
  // Remembered so that a send made from within a completion routine can be noticed below.
  uint64_t epoch = h ? h->epoch.load() : 0;
  while (Irp->CurrentLocation <= Irp->StackCount) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    Irp->PendingReturned = (sp->Control & SL_PENDING_RETURNED) != 0;
    // Copied out first, because the location is wiped before the routine runs.
    PIO_COMPLETION_ROUTINE routine = sp->CompletionRoutine;
    PVOID ctx = sp->Context;
    UCHAR control = sp->Control;
    NTSTATUS status = Irp->IoStatus.Status;
    // One matching condition is enough. A cancelled IRP that ends in success still reaches a
    // routine registered for cancel alone.
    bool invoke = routine && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                              (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                              (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
    // Clears the location for the next use, so an old routine cannot fire again. The major
    // function and device stay.
    sp->MinorFunction = 0;
    sp->Flags = 0;
    sp->Control = 0;
    memset(&sp->Parameters, 0, sizeof(sp->Parameters));
    sp->FileObject = nullptr;
    sp->CompletionRoutine = nullptr;
    sp->Context = nullptr;
    // A driver stores its routine in the location below its own. Stepping up first makes the
    // driver's own location current when its routine runs.
    IoSkipCurrentIrpStackLocation(Irp);
    if (invoke) {
      // The routine of whoever created the IRP has no location of its own, so it receives a null
      // device.
      PDEVICE_OBJECT dev =
          Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
      NTSTATUS r = routine(dev, Irp, ctx);
      // The routine has taken the IRP and may have freed it, so from here on only the pinned
      // header is touched.
      if (r == STATUS_MORE_PROCESSING_REQUIRED) {
        if (h) {
          int expected = kCompleting;
          // The IRP halts only if it was neither sent again nor changed state. A routine that
          // freed it left kFinished and one that reused it left kIdle, and the exchange fails for
          // both.
          if (h->epoch == epoch) h->state.compare_exchange_strong(expected, kHalted);
        }
        return;
      }
    } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
      // With no routine to run, the pending mark is carried up to the next location here. When a
      // routine does run, propagating the mark is its own job.
      IoMarkIrpPending(Irp);
    }
  }
  // Past the last stack location: the I/O manager's own completion.
  if (!h) return;
  switch (h->kind) {
    case IrpKind::Allocated:
    case IrpKind::Pnp:
      Report(finding::kDriverIrpCompletedToIoManager,
             Fmt("IRP %p from IoAllocateIrp completed to the I/O manager: its owner's completion routine must "
                 "answer STATUS_MORE_PROCESSING_REQUIRED",
                 (void*)Irp));
      h->state = kHalted;
      return;
    // The kernel owns this request. Data and status reach the caller's buffers first, then the IRP
    // is freed, and the event is set last, so a woken waiter finds everything in place.
    case IrpKind::Threaded: {
      // NT_ERROR lets warnings through, so a partial result is still copied. The amount is capped:
      // if the driver reports 100 bytes for a 64-byte buffer, 64 are copied.
      if ((Irp->Flags & IRP_BUFFERED_IO) && (Irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(Irp->IoStatus.Status) &&
          h->copyBackTo && Irp->AssociatedIrp.SystemBuffer)
        memcpy(h->copyBackTo, Irp->AssociatedIrp.SystemBuffer,
               std::min<ULONG_PTR>(Irp->IoStatus.Information, h->copyBackMax));
      if (Irp->Flags & IRP_DEALLOCATE_BUFFER) free(Irp->AssociatedIrp.SystemBuffer);
      Irp->AssociatedIrp.SystemBuffer = nullptr;
      for (PMDL m = Irp->MdlAddress; m;) {
        // Read before the MDL is freed, since the link lives inside it.
        PMDL next = m->Next;
        if (m->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(m);
        IoFreeMdl(m);
        m = next;
      }
      Irp->MdlAddress = nullptr;
      if (Irp->UserIosb) *Irp->UserIosb = Irp->IoStatus;
      // Saved because the IRP is freed before the event is set.
      PKEVENT ev = Irp->UserEvent;
      FreeIrpFinal(Irp);
      if (ev) KeSetEvent(ev, PriorityBoost, FALSE);
      return;
    }
    case IrpKind::User:
    case IrpKind::Power: {
      // Moved out because FreeIrpFinal clears the field. The finisher still sees a live IRP; the
      // function it answers runs after the free and may be empty.
      auto finish = std::move(h->finish);
      // Set before the finisher runs, so a completion attempted from inside it is reported instead
      // of running the finish twice.
      h->state = kFinished;
      std::function<void()> afterFree;
      if (finish) afterFree = finish(Irp);
      FreeIrpFinal(Irp);
      if (afterFree) afterFree();
      return;
    }
  }
}

// Answers whether a cancel routine was called, not whether the request has ended. Without a
// routine the Cancel flag still stays set for the driver to notice.
BOOLEAN IoCancelIrp(PIRP Irp) {
  CheckIrql(DISPATCH_LEVEL, finding::kIrqlMisuse, "IoCancelIrp");
  IrpHeader* h = HeaderOf(Irp);
  Pin pin(h);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  Irp->Cancel = TRUE;
  // The exchange hands the routine to one side: a driver clearing it at the same moment gets it or
  // null, and so knows whether cancel has taken over.
  PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  // The routine is called with the cancel lock held and must release it, using the IRQL stored
  // here.
  Irp->CancelIrql = irql;
  PDEVICE_OBJECT dev =
      Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
  routine(dev, Irp);
  return TRUE;
}

}  // extern "C"

namespace {
// One lock shared by every IRP, so a cancel routine should hold it only briefly.
KSPIN_LOCK g_cancelLock = 0;
}

extern "C" {

VOID IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&g_cancelLock, Irql); }
VOID IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&g_cancelLock, Irql); }

// =========================================================================================
// MDLs. Every address is a system address here, so mapping answers the address itself.
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp) {
  CheckIrql(DISPATCH_LEVEL, finding::kIrqlMisuse, "IoAllocateMdl");
  auto* mdl = (PMDL)ExAllocatePoolWithTag(NonPagedPool, sizeof(MDL), 0x206c644d /* "Mdl " */);
  if (!mdl) return nullptr;
  memset(mdl, 0, sizeof(MDL));
  mdl->Size = (CSHORT)sizeof(MDL);
  // The address is split into page and offset: with 4 KB pages, 0x12345 gives 0x12000 and 0x345.
  mdl->StartVa = PAGE_ALIGN(VirtualAddress);
  mdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
  mdl->ByteCount = Length;
  if (Irp) {
    // A secondary MDL goes to the end of the IRP's chain. A primary one overwrites the head, and
    // whatever hung there is not freed.
    if (SecondaryBuffer) {
      PMDL* pp = &Irp->MdlAddress;
      while (*pp) pp = &(*pp)->Next;
      *pp = mdl;
    } else {
      Irp->MdlAddress = mdl;
    }
  }
  return mdl;
}

// Frees the descriptor, not the buffer it describes. A pointer to it in an IRP is not cleared, so
// the caller must unlink it first.
VOID IoFreeMdl(PMDL Mdl) { ExFreePoolWithTag(Mdl, 0x206c644d); }

// Describes part of the source's buffer without copying. The target is marked as mapped, so its
// system address is available at once. A range outside the source is reported and leaves the
// target untouched.
VOID IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length) {
  char* base = (char*)MmGetMdlVirtualAddress(SourceMdl);
  if ((char*)VirtualAddress < base || (char*)VirtualAddress + Length > base + SourceMdl->ByteCount) {
    Report(finding::kBugCheck, "IoBuildPartialMdl outside the source MDL");
    return;
  }
  // Zero means everything up to the end of the source: starting 30 bytes into a 100-byte MDL gives
  // 70.
  if (Length == 0) Length = (ULONG)(base + SourceMdl->ByteCount - (char*)VirtualAddress);
  TargetMdl->StartVa = PAGE_ALIGN(VirtualAddress);
  TargetMdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
  TargetMdl->ByteCount = Length;
  TargetMdl->MappedSystemVa = VirtualAddress;
  TargetMdl->MdlFlags = (CSHORT)(MDL_PARTIAL | MDL_MAPPED_TO_SYSTEM_VA | (SourceMdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL));
}

VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
  MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
  MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

// Records the lock in flags, which MmUnlockPages and MmGetSystemAddressForMdlSafe check later. The
// operation is seen from the device: anything but IoReadAccess may write to memory.
VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation) {
  CheckIrql(DISPATCH_LEVEL, finding::kIrqlMisuse, "MmProbeAndLockPages");
  MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED;
  if (Operation != IoReadAccess) MemoryDescriptorList->MdlFlags |= MDL_WRITE_OPERATION;
}

VOID MmUnlockPages(PMDL MemoryDescriptorList) {
  if (!(MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED))
    Report(finding::kObjectMisuse, "MmUnlockPages of an MDL whose pages are not locked");
  // The mapping ends with the lock, so the system address has to be asked for again after a new
  // lock.
  MemoryDescriptorList->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
}

PVOID MmMapLockedPagesSpecifyCache(PMDL Mdl, KPROCESSOR_MODE AccessMode, ULONG CacheType, PVOID BaseAddress,
                                   ULONG BugCheckOnFailure, ULONG Priority) {
  Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
  Mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  return Mdl->MappedSystemVa;
}

PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority) {
  // Already mapped or built for nonpaged pool: MappedSystemVa is set and can be answered directly.
  if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return Mdl->MappedSystemVa;
  if (!(Mdl->MdlFlags & MDL_PAGES_LOCKED))
    Report(finding::kObjectMisuse, "MmGetSystemAddressForMdlSafe of an MDL that is neither locked nor nonpaged");
  return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, 1, nullptr, FALSE, Priority);
}

PVOID MmGetSystemAddressForMdl(PMDL Mdl) { return MmGetSystemAddressForMdlSafe(Mdl, NormalPagePriority); }

BOOLEAN MmIsAddressValid(PVOID VirtualAddress) { return VirtualAddress != nullptr; }

// Answers how many leading bytes match, not an ordering: "abcd" against "abxd" gives 2. Equal
// buffers give Length.
SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
  const auto* a = (const UCHAR*)Source1;
  const auto* b = (const UCHAR*)Source2;
  SIZE_T i = 0;
  while (i < Length && a[i] == b[i]) ++i;
  return i;
}

// =========================================================================================
// Request builders
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
  CheckIrql(PASSIVE_LEVEL, finding::kPassiveOnly, "IoBuildDeviceIoControlRequest");
  if (ConsumeIrpFailure()) return nullptr;
  // A threaded request is freed by IoCompleteRequest, which also signals the event, so the caller
  // must neither free it nor read it after sending.
  PIRP irp = NewIrp(DeviceObject->StackSize, IrpKind::Threaded);
  if (!irp) return nullptr;
  IrpHeader* h = HeaderOf(irp);
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  sp->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
  sp->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
  sp->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
  irp->UserIosb = IoStatusBlock;
  irp->UserEvent = Event;
  // The two low bits of the control code choose how the buffers travel.
  switch (IoControlCode & 3) {
    case METHOD_BUFFERED: {
      // One system buffer serves both directions, so it takes the larger size. With 8 bytes in and
      // 64 out, 64 are allocated, the first 8 hold the input and the rest are zero.
      ULONG len = std::max(InputBufferLength, OutputBufferLength);
      if (len) {
        irp->AssociatedIrp.SystemBuffer = calloc(1, len);
        if (InputBuffer && InputBufferLength) memcpy(irp->AssociatedIrp.SystemBuffer, InputBuffer, InputBufferLength);
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        if (OutputBuffer && OutputBufferLength) {
          // Makes IoCompleteRequest copy the system buffer back to the caller. Without an output
          // buffer there is nothing to copy.
          irp->Flags |= IRP_INPUT_OPERATION;
          h->copyBackTo = OutputBuffer;
          h->copyBackMax = OutputBufferLength;
        }
      }
      irp->UserBuffer = OutputBuffer;
      break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
      if (InputBuffer && InputBufferLength) {
        irp->AssociatedIrp.SystemBuffer = calloc(1, InputBufferLength);
        memcpy(irp->AssociatedIrp.SystemBuffer, InputBuffer, InputBufferLength);
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
      }
      // The input is copied as in the buffered case, but the second buffer is reached through an
      // MDL. For METHOD_IN_DIRECT the device reads it, for METHOD_OUT_DIRECT the device writes it.
      if (OutputBuffer && OutputBufferLength) {
        PMDL mdl = IoAllocateMdl(OutputBuffer, OutputBufferLength, FALSE, FALSE, irp);
        if (!mdl) {
          // The IRP was never sent, so completion will not release the buffer; it is done here.
          free(irp->AssociatedIrp.SystemBuffer);
          FreeIrpFinal(irp);
          return nullptr;
        }
        MmProbeAndLockPages(mdl, KernelMode, (IoControlCode & 3) == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
      }
      break;
    default:
      // METHOD_NEITHER: the driver gets the caller's raw pointers, with no copy and no MDL.
      sp->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
      irp->UserBuffer = OutputBuffer;
      break;
  }
  return irp;
}

// Shared by the synchronous and asynchronous builders. The flags of the device passed in decide
// how the buffer travels; a major function other than read or write gets no buffer at all.
static PIRP BuildFsd(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                     PLARGE_INTEGER StartingOffset, PIO_STATUS_BLOCK IoStatusBlock, IrpKind kind) {
  if (ConsumeIrpFailure()) return nullptr;
  PIRP irp = NewIrp(DeviceObject->StackSize, kind);
  if (!irp) return nullptr;
  IrpHeader* h = HeaderOf(irp);
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = (UCHAR)MajorFunction;
  irp->UserIosb = IoStatusBlock;
  if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) {
    // The read and write parameters share one layout, so the Read fields serve both.
    sp->Parameters.Read.Length = Length;
    if (StartingOffset) sp->Parameters.Read.ByteOffset = *StartingOffset;
    if (DeviceObject->Flags & DO_BUFFERED_IO) {
      // A transfer of length zero still gets one byte, so the driver finds a system buffer that is
      // not null.
      irp->AssociatedIrp.SystemBuffer = calloc(1, Length ? Length : 1);
      irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
      if (MajorFunction == IRP_MJ_WRITE) {
        memcpy(irp->AssociatedIrp.SystemBuffer, Buffer, Length);
      } else {
        irp->Flags |= IRP_INPUT_OPERATION;
        h->copyBackTo = Buffer;
        h->copyBackMax = Length;
      }
    } else if (DeviceObject->Flags & DO_DIRECT_IO) {
      PMDL mdl = IoAllocateMdl(Buffer, Length, FALSE, FALSE, irp);
      if (!mdl) {
        FreeIrpFinal(irp);
        return nullptr;
      }
      // A read request makes the device write into memory, so the access is the reverse of the
      // request's name.
      MmProbeAndLockPages(mdl, KernelMode, MajorFunction == IRP_MJ_READ ? IoWriteAccess : IoReadAccess);
    } else {
      irp->UserBuffer = Buffer;
    }
  }
  return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                  PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
  CheckIrql(PASSIVE_LEVEL, finding::kPassiveOnly, "IoBuildSynchronousFsdRequest");
  PIRP irp = BuildFsd(MajorFunction, DeviceObject, Buffer, Length, StartingOffset, IoStatusBlock, IrpKind::Threaded);
  if (irp) irp->UserEvent = Event;
  return irp;
}

// IoCompleteRequest does not release this kind of IRP. The caller sets a completion routine that
// answers STATUS_MORE_PROCESSING_REQUIRED, and releases the IRP and its MDL itself.
PIRP IoBuildAsynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                   PLARGE_INTEGER StartingOffset, PIO_STATUS_BLOCK IoStatusBlock) {
  CheckIrql(DISPATCH_LEVEL, finding::kIrqlMisuse, "IoBuildAsynchronousFsdRequest");
  return BuildFsd(MajorFunction, DeviceObject, Buffer, Length, StartingOffset, IoStatusBlock, IrpKind::Allocated);
}

// =========================================================================================
// Work items
struct _IO_WORKITEM {
  PDEVICE_OBJECT DeviceObject;
  BOOLEAN Queued;
};

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
  auto* w = (PIO_WORKITEM)ExAllocatePoolWithTag(NonPagedPool, sizeof(IO_WORKITEM), 0x6b726f57 /* "Work" */);
  if (w) {
    w->DeviceObject = DeviceObject;
    w->Queued = FALSE;
  }
  return w;
}

VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
  if (IoWorkItem->Queued) Report(finding::kFreedWhileQueued, "IoFreeWorkItem of a work item still queued");
  ExFreePoolWithTag(IoWorkItem, 0x6b726f57);
}

VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context) {
  PDEVICE_OBJECT dev = IoWorkItem->DeviceObject;
  // Keeps the device alive until the worker has run the routine, even if it is deleted in the
  // meantime.
  ObReferenceObject(dev);
  IoWorkItem->Queued = TRUE;
  QueueWork([IoWorkItem, WorkerRoutine, Context, dev] {
    // Cleared before the routine runs, so the routine may free the item or queue it again. The
    // item is not touched after this line; the device comes from the captured copy.
    IoWorkItem->Queued = FALSE;
    WorkerRoutine(dev, Context);
    ObDereferenceObject(dev);
  });
}

}  // extern "C"

namespace avplat::ntos::detail {
// Devices never deleted at the end of a run.
void ReportDevicesAtShutdown() {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> g(Obj().mu);
    for (auto& [d, r] : Obj().devices)
      if (!r->deleted)
        lines.push_back(Fmt("device %p (%s) of driver %p was never deleted", (void*)d,
                            r->name.empty() ? "unnamed" : ToUtf8(r->name).c_str(), (void*)d->DriverObject));
  }
  for (auto& l : lines) Report(finding::kDeviceMisuse, l);
}
}  // namespace avplat::ntos::detail

namespace avplat::ntos::detail {
// For a pin that must outlast one scope; each call needs a matching UnpinIrp. An IRP without a
// header is ignored.
void PinIrp(PIRP irp) {
  if (IrpHeader* h = HeaderOf(irp)) ++h->pins;
}
void UnpinIrp(PIRP irp) {
  // A pinned IRP stays in the live map even after its owner frees it, so the lookup still finds
  // the header here.
  IrpHeader* h;
  {
    std::lock_guard<std::mutex> g(Irps().mu);
    auto it = Irps().live.find(irp);
    h = it == Irps().live.end() ? nullptr : it->second;
  }
  if (h && --h->pins == 0 && h->freed) ReleaseIrpMemory(h);
}
}  // namespace avplat::ntos::detail
