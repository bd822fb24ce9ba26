// The Plug and Play and power managers: the device tree, enumeration, driver binding,
// start, removal in each system family's order, and system power transitions.
//
// All of their work runs on one thread ("plug and play"), one operation at a time, as on
// Windows. Requests are sent to the top of each device's stack and waited for.
#include <algorithm>
#include <deque>

#include "internal.h"
#include "regbackend.h"
#include "platform/machine.h"

using namespace avplat;
using namespace avplat::ntos;
using namespace avplat::ntos::detail;

namespace avplat::ntos::detail {
// Keeps a tree of device nodes and drives each one through its life by sending requests to its
// driver stack. Public calls and driver notifications are turned into operations on a queue; one
// thread takes them off in turn, and callers that need the result wait until the queue is empty
// and the thread is idle. A new node is identified, matched to a service through the registry,
// given resources and started, and then asked for its own children. Removal walks a subtree
// children first. The tree is changed on that thread alone, under a mutex that also lets other
// threads look nodes up.
void UnloadIdleDrivers(bool all);

// One node per physical device object, holding one reference on it that ForgetNode releases when
// it deletes the node. The root of the tree is a plain node without a device object, which is why
// the walks below skip nodes whose pdo is null.
struct DevNode {
  PDEVICE_OBJECT pdo = nullptr;
  DevNode* parent = nullptr;
  std::vector<DevNode*> children;
  std::string deviceId, instanceId, description, location, service;
  std::vector<std::string> hardwareIds, compatibleIds;
  DevNodeState state = DevNodeState::Enumerated;
  DEVICE_CAPABILITIES caps{};
  std::vector<uint8_t> raw, translated;  // CM_RESOURCE_LIST images
  DEVICE_POWER_STATE dstate = PowerDeviceD0;
  bool removePending = false;  // NT: REMOVE waits for the last open file
  int devicePowerRequests = 0;  // PoRequestPowerIrp set-power requests not yet finished
};
}  // namespace avplat::ntos::detail

namespace {

// Without a current machine the NT rules apply. The answer decides the registry path, the removal
// order and which requests are sent at all.
bool Nt() {
  auto* m = Machine::Current();
  return !m || IsNtFamily(m->Os());
}

// Signaled while work is queued. The deque and the busy flag are guarded by the scheduler's lock,
// not by the mutex of the Plug and Play state.
class OpQueue : public Waitable {
 public:
  std::deque<std::function<void()>> q;
  bool busy = false;
  bool IsSignaledLocked(const ThreadCtx*) const override { return !q.empty(); }
  std::string Describe() const override { return "the Plug and Play queue"; }
};

// An empty queue is not enough to be idle: the operation just taken off it may still be running,
// and may post more work before it ends.
class IdleFlag : public Waitable {
 public:
  OpQueue* ops;
  bool IsSignaledLocked(const ThreadCtx*) const override { return ops->q.empty() && !ops->busy; }
  std::string Describe() const override { return "Plug and Play to be idle"; }
};

// The tree is changed on the Plug and Play thread alone, so code on that thread may walk it
// without the mutex; other threads must hold it. Changes are still made under the mutex for their
// sake.
struct PnpState {
  OpQueue ops;
  IdleFlag idle;
  DevNode root;
  std::mutex mu;  // the tree and the log (never held across a request)
  std::vector<PnpRequest> log;
  std::unordered_map<PDEVICE_OBJECT, DevNode*> byPdo;
  // The final state of devices whose node is deleted, so DeviceState can still answer for them. It
  // is keyed by address, so an entry is erased when a new device object turns up at the same
  // address.
  std::unordered_map<PDEVICE_OBJECT, DevNodeState> gone;
  SYSTEM_POWER_STATE system = PowerSystemWorking;
  PDRIVER_OBJECT rootDriver = nullptr;
  bool started = false;
  ThreadCtx* thread = nullptr;
};
// The idle flag needs a pointer to the queue, so the state is wired up inside the one-time
// initializer, before anyone can wait on it.
PnpState& P() {
  static auto* s = [] {
    auto* p = new PnpState();
    p->idle.ops = &p->ops;
    return p;
  }();
  return *s;
}

// Queues an operation and returns without waiting, so it may also be called from an operation that
// is itself running on the Plug and Play thread.
void Post(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(Scheduler::Get().Lock());
  P().ops.q.push_back(std::move(fn));
  P().ops.WakeWaitersLocked();
  P().idle.WakeWaitersLocked();
}

void PnpThreadBody() {
  auto& s = Scheduler::Get();
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> lock(s.Lock());
      Waitable* objs[1] = {&P().ops};
      s.WaitLocked(lock, std::span<Waitable* const>(objs, 1), false, kForever, false, "the Plug and Play queue");
      fn = std::move(P().ops.q.front());
      P().ops.q.pop_front();
      // Set under the same lock that covers the pop; between the two, a waiter would otherwise see
      // an empty queue and no work in progress, and return too early.
      P().ops.busy = true;
    }
    // Runs with the scheduler lock released, because operations wait for requests and may post
    // further work, and both need that lock.
    fn();
    std::lock_guard<std::mutex> g(s.Lock());
    P().ops.busy = false;
    P().idle.WakeWaitersLocked();
  }
}

// Runs `fn` on the Plug and Play thread and waits for the queue to drain.
void RunAndSettle(std::function<void()> fn) {
  // Must not be called from the Plug and Play thread: the wait needs the busy flag to clear, which
  // happens after the running operation returns. The wait also covers work the operation posts, so
  // callers see the tree settled. As it blocks until then, lambdas may capture the caller's locals
  // by reference.
  Post(std::move(fn));
  WaitForPnpIdle();
}

// Children before parents, the order for removal and for powering down. For a bus B with children
// C and D it gives C, D, B. The result is a snapshot, so callers can delete nodes while going
// through it.
std::vector<DevNode*> PostOrder(DevNode* n) {
  std::vector<DevNode*> out;
  std::function<void(DevNode*)> walk = [&](DevNode* d) {
    for (DevNode* c : d->children) walk(c);
    if (d->pdo) out.push_back(d);
  };
  walk(n);
  return out;
}

// Parents before children, the order for powering up, as a child can't be reached before its bus
// works. A bus B with children C and D gives B, C, D.
std::vector<DevNode*> PreOrder(DevNode* n) {
  std::vector<DevNode*> out;
  std::function<void(DevNode*)> walk = [&](DevNode* d) {
    if (d->pdo) out.push_back(d);
    for (DevNode* c : d->children) walk(c);
  };
  walk(n);
  return out;
}

void Log(DevNode* n, UCHAR major, UCHAR minor, ULONG detail, NTSTATUS st) {
  std::lock_guard<std::mutex> g(P().mu);
  P().log.push_back({n->deviceId, major, minor, detail, st});
}

// Sends one Plug and Play request to the top of the node's stack and waits for it.
NTSTATUS SendPnp(DevNode* n, UCHAR minor, ULONG detail, const std::function<void(PIO_STACK_LOCATION)>& setup,
                 ULONG_PTR* info = nullptr, ULONG_PTR initialInfo = 0) {
  // The reference keeps the top device object alive while the request runs; a REMOVE makes the
  // upper drivers detach and delete their devices before the call returns.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(n->pdo);
  PIRP irp = NewIrp(top->StackSize, IrpKind::Pnp);
  // Drivers leave the status alone for requests they don't handle, so a request nobody handled
  // comes back as a failure rather than as a success without an answer.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->IoStatus.Information = initialInfo;
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = IRP_MJ_PNP;
  sp->MinorFunction = minor;
  // Fills in the parameters of the next stack location, the one the top driver will see as its
  // current one. The detail argument goes to the log and does not reach the driver.
  if (setup) setup(sp);
  ULONG_PTR result = 0;
  NTSTATUS st = CallAndWait(top, irp, &result);
  ObDereferenceObject(top);
  if (info) *info = result;
  Log(n, IRP_MJ_PNP, minor, detail, st);
  return st;
}

NTSTATUS SendPower(DevNode* n, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state) {
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(n->pdo);
  PIRP irp = NewIrp(top->StackSize, IrpKind::Pnp);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = IRP_MJ_POWER;
  sp->MinorFunction = minor;
  sp->Parameters.Power.Type = type;
  sp->Parameters.Power.State = state;
  sp->Parameters.Power.ShutdownType =
      type == SystemPowerState && state.SystemState != PowerSystemWorking ? PowerActionSleep : PowerActionNone;
  NTSTATUS st = CallAndWait(top, irp, nullptr);
  ObDereferenceObject(top);
  // The log's detail field holds the target state, a system or a device state depending on the
  // type, since the minor code alone would not tell the two apart.
  Log(n, IRP_MJ_POWER, minor, type == SystemPowerState ? (ULONG)state.SystemState : (ULONG)state.DeviceState, st);
  return st;
}

// A wide string (or list) answered in pool memory, taken over and freed.
std::vector<std::string> TakeStrings(ULONG_PTR info, bool multi) {
  std::vector<std::string> out;
  auto* w = (const WCHAR*)info;
  // A null answer gives an empty result and nothing to free. Otherwise the block is freed below,
  // even if it holds no string, so the caller must not touch it again.
  if (!w) return out;
  for (;;) {
    std::u16string s(w);
    if (s.empty()) break;
    out.push_back(ToUtf8(s));
    if (!multi) break;
    // Steps over the string and its terminator. The list A, 0, B, 0, 0 gives A at offset 0 and B
    // at offset 2; the empty string at offset 4 ends the loop. Without multi the loop has already
    // stopped after A.
    w += s.size() + 1;
  }
  ExFreePool((PVOID)info);
  return out;
}

// Returns the first id, or an empty string if the request fails or answers nothing. The optional
// list gets all of them and is left unchanged when the request fails.
std::string QueryId(DevNode* n, BUS_QUERY_ID_TYPE type, bool multi, std::vector<std::string>* list) {
  ULONG_PTR info = 0;
  NTSTATUS st = SendPnp(n, IRP_MN_QUERY_ID, type, [&](PIO_STACK_LOCATION sp) { sp->Parameters.QueryId.IdType = type; },
                        &info);
  if (!NT_SUCCESS(st)) return {};
  auto v = TakeStrings(info, multi);
  if (list) *list = v;
  return v.empty() ? std::string() : v[0];
}

// Needs the device and instance ids, so it can be used after those two queries. Device id ROOT\X
// with instance 0 becomes ...\Enum\ROOT\X\0; outside the NT family the Enum key sits directly
// under HKEY_LOCAL_MACHINE.
std::string EnumKey(DevNode* n) {
  std::string base = Nt() ? "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\" : "HKEY_LOCAL_MACHINE\\Enum\\";
  return base + n->deviceId + "\\" + n->instanceId;
}

std::string ReadString(const std::string& key, const std::string& name) {
  auto v = RegistryBackend().GetValue(key, name);
  if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) return {};
  // The stored data may lack a terminator, so the search for one is bounded by the data size. A
  // missing value and one of another type both read as an empty string.
  return std::string((const char*)v->data.data(), strnlen((const char*)v->data.data(), v->data.size()));
}

// Each string gets a terminator and the list one more: A and B become the five bytes A, 0, B, 0,
// 0. An empty list is a single zero byte. The text stays in narrow characters, as ReadString
// expects of Sz values.
RegValue MultiSz(const std::vector<std::string>& list) {
  RegValue v;
  v.type = REG_MULTI_SZ;
  for (auto& s : list) {
    v.data.insert(v.data.end(), s.begin(), s.end());
    v.data.push_back(0);
  }
  v.data.push_back(0);
  return v;
}

RegValue Sz(const std::string& s) {
  RegValue v;
  v.type = REG_SZ;
  v.data.assign(s.begin(), s.end());
  v.data.push_back(0);
  return v;
}

// The service that drives a device: the device's Enum key says so once it is installed;
// a new device is installed from the hardware-id map an INF installation leaves behind.
std::string FindService(DevNode* n) {
  std::string key = EnumKey(n);
  std::string svc = ReadString(key, "Service");
  // A device installed before keeps its service, whatever the hardware-id map says now.
  if (!svc.empty()) return svc;
  const std::string map = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\HardwareIdServices";
  std::vector<std::string> ids = n->hardwareIds;
  // Hardware ids come before compatible ids and the first match wins, so a driver for the exact
  // device is preferred to a generic one.
  ids.insert(ids.end(), n->compatibleIds.begin(), n->compatibleIds.end());
  for (auto& id : ids) {
    svc = ReadString(map, id);
    if (svc.empty()) continue;
    // Records the installation under the device's Enum key, so the next lookup ends at the first
    // test above. The results are not checked: if the registry refuses the writes, the service is
    // still used for this run.
    RegistryBackend().CreateKey(key);
    RegistryBackend().SetValue(key, "Service", Sz(svc));
    RegistryBackend().SetValue(key, "HardwareID", MultiSz(n->hardwareIds));
    if (!n->compatibleIds.empty()) RegistryBackend().SetValue(key, "CompatibleIDs", MultiSz(n->compatibleIds));
    if (!n->description.empty()) RegistryBackend().SetValue(key, "DeviceDesc", Sz(n->description));
    return svc;
  }
  return {};
}

// Chooses resources from the first alternative of a requirements list.
std::vector<uint8_t> AssignResources(PIO_RESOURCE_REQUIREMENTS_LIST req) {
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> parts;
  if (req && req->AlternativeLists > 0) {
    PIO_RESOURCE_LIST list = &req->List[0];
    for (ULONG i = 0; i < list->Count; ++i) {
      const IO_RESOURCE_DESCRIPTOR& d = list->Descriptors[i];
      // Entries with this flag are other choices for the entry before them. Skipping them leaves
      // one resource per need instead of one per choice.
      if (d.Option & IO_RESOURCE_ALTERNATIVE) continue;
      CM_PARTIAL_RESOURCE_DESCRIPTOR p{};
      p.Type = d.Type;
      p.ShareDisposition = d.ShareDisposition;
      p.Flags = d.Flags;
      if (d.Type == CmResourceTypePort || d.Type == CmResourceTypeMemory) {
        // Port and memory descriptors have the same layout, so the port member serves for both.
        ULONGLONG a = d.u.Port.MinimumAddress.QuadPart;
        ULONG align = d.u.Port.Alignment ? d.u.Port.Alignment : 1;
        // Rounds the lowest allowed address up to the alignment: a minimum of 0x301 with alignment
        // 8 gives (0x301 + 7) / 8 * 8 = 0x308. An alignment of 0 was turned into 1 above, which
        // avoids a division by zero and leaves the address as it is.
        a = (a + align - 1) / align * align;
        p.u.Port.Start.QuadPart = (LONGLONG)a;
        p.u.Port.Length = d.u.Port.Length;
      } else if (d.Type == CmResourceTypeInterrupt) {
        p.u.Interrupt.Level = p.u.Interrupt.Vector = d.u.Interrupt.MinimumVector;
        p.u.Interrupt.Affinity = 1;
      } else if (d.Type == CmResourceTypeDma) {
        p.u.Dma.Channel = d.u.Dma.MinimumChannel;
      } else {
        // Other resource types get no entry in the assigned list.
        continue;
      }
      parts.push_back(p);
    }
  }
  // Past this point the requirements list is known to be non-null, and the count below can't wrap
  // around at parts.size() - 1.
  if (parts.empty()) return {};
  // The structure already contains one descriptor, so three resources need its size plus two more
  // descriptors.
  size_t bytes = sizeof(CM_RESOURCE_LIST) + (parts.size() - 1) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
  std::vector<uint8_t> out(bytes);
  auto* l = (PCM_RESOURCE_LIST)out.data();
  l->Count = 1;
  l->List[0].InterfaceType = req->InterfaceType;
  l->List[0].BusNumber = req->BusNumber;
  l->List[0].PartialResourceList.Version = 1;
  l->List[0].PartialResourceList.Revision = 1;
  l->List[0].PartialResourceList.Count = (ULONG)parts.size();
  memcpy(l->List[0].PartialResourceList.PartialDescriptors, parts.data(), parts.size() * sizeof(parts[0]));
  return out;
}

// Asks the device's stack for a resource translator per resource type and translates the
// assigned resources (and the requirements they came from) with it.
void Translate(DevNode* n, PIO_RESOURCE_REQUIREMENTS_LIST req) {
  // Starts as a copy, so a resource that no translator handles is passed to the driver unchanged.
  // Both lists keep the same order: entry i of one describes the same resource as entry i of the
  // other.
  n->translated = n->raw;
  if (n->raw.empty()) return;
  auto* raw = (PCM_RESOURCE_LIST)n->raw.data();
  auto* out = (PCM_RESOURCE_LIST)n->translated.data();
  PCM_PARTIAL_RESOURCE_LIST parts = &raw->List[0].PartialResourceList;
  // Collects the distinct types, so a device with two port ranges is asked for a port translator
  // once, not twice.
  std::vector<UCHAR> types;
  for (ULONG i = 0; i < parts->Count; ++i)
    if (std::find(types.begin(), types.end(), parts->PartialDescriptors[i].Type) == types.end())
      types.push_back(parts->PartialDescriptors[i].Type);
  for (UCHAR type : types) {
    // The driver fills in this local structure. That works because SendPnp returns after the
    // request has finished.
    TRANSLATOR_INTERFACE ti{};
    ti.Size = sizeof(ti);
    NTSTATUS st = SendPnp(n, IRP_MN_QUERY_INTERFACE, type, [&](PIO_STACK_LOCATION sp) {
      sp->Parameters.QueryInterface.InterfaceType = &GUID_TRANSLATOR_INTERFACE_STANDARD;
      sp->Parameters.QueryInterface.Size = sizeof(ti);
      sp->Parameters.QueryInterface.Version = 0;
      sp->Parameters.QueryInterface.Interface = (PINTERFACE)&ti;
      sp->Parameters.QueryInterface.InterfaceSpecificData = (PVOID)(ULONG_PTR)type;
    });
    // A stack without a translator for this type leaves its entries as they were copied; that is
    // no error.
    if (!NT_SUCCESS(st) || !ti.TranslateResources) continue;
    if (req && req->AlternativeLists > 0 && ti.TranslateResourceRequirements) {
      PIO_RESOURCE_LIST list = &req->List[0];
      for (ULONG i = 0; i < list->Count; ++i) {
        if (list->Descriptors[i].Type != type) continue;
        ULONG count = 0;
        PIO_RESOURCE_DESCRIPTOR target = nullptr;
        // The translated requirements are not used further, so the list the translator allocated
        // is freed right away.
        if (NT_SUCCESS(ti.TranslateResourceRequirements(ti.Context, &list->Descriptors[i], n->pdo, &count, &target)) &&
            target)
          ExFreePool(target);
      }
    }
    for (ULONG i = 0; i < parts->Count; ++i) {
      if (parts->PartialDescriptors[i].Type != type) continue;
      CM_PARTIAL_RESOURCE_DESCRIPTOR t{};
      // The translator writes into a temporary, so a failed call leaves the copied raw descriptor
      // in place instead of a half-filled one.
      if (NT_SUCCESS(ti.TranslateResources(ti.Context, &parts->PartialDescriptors[i], TranslateChildToParent, 0,
                                           nullptr, n->pdo, &t)))
        out->List[0].PartialResourceList.PartialDescriptors[i] = t;
    }
    // Gives back the reference that came with the interface, after its last use for this type.
    if (ti.InterfaceDereference) ti.InterfaceDereference(ti.Context);
  }
}

void EnumerateChildren(DevNode* n);

NTSTATUS StartNode(DevNode* n) {
  // A device without resources gets null pointers, not empty lists. The lists stay in the node, so
  // RestartDevice can start the device again with the same resources.
  NTSTATUS st = SendPnp(n, IRP_MN_START_DEVICE, 0, [&](PIO_STACK_LOCATION sp) {
    sp->Parameters.StartDevice.AllocatedResources = n->raw.empty() ? nullptr : (PCM_RESOURCE_LIST)n->raw.data();
    sp->Parameters.StartDevice.AllocatedResourcesTranslated =
        n->translated.empty() ? nullptr : (PCM_RESOURCE_LIST)n->translated.data();
  });
  n->state = NT_SUCCESS(st) ? DevNodeState::Started : DevNodeState::Failed;
  return st;
}

// Takes the node out of the tree and the lookup map under the mutex before deleting it, so other
// threads can't find it any more. The caller must not use n afterwards, and its children must be
// gone already, as their parent pointers would dangle.
void ForgetNode(DevNode* n, DevNodeState finalState) {
  {
    std::lock_guard<std::mutex> g(P().mu);
    if (n->parent) {
      auto& c = n->parent->children;
      c.erase(std::remove(c.begin(), c.end(), n), c.end());
    }
    P().byPdo.erase(n->pdo);
    P().gone[n->pdo] = finalState;
  }
  ObDereferenceObject(n->pdo);
  delete n;
}

void RemoveNode(DevNode* n) {
  // The node's reference on the device object is held until the request has returned, because the
  // bus driver may delete the device while handling it.
  SendPnp(n, IRP_MN_REMOVE_DEVICE, 0, nullptr);
  n->state = DevNodeState::Removed;
  ForgetNode(n, DevNodeState::Removed);
}

// Installs, starts and enumerates a new device.
void EnumerateNew(DevNode* n) {
  n->deviceId = QueryId(n, BusQueryDeviceID, false, nullptr);
  {
    // The first request was logged before the device had a name.
    std::lock_guard<std::mutex> g(P().mu);
    if (!P().log.empty() && P().log.back().deviceId.empty()) P().log.back().deviceId = n->deviceId;
  }
  // Without a device id there is no registry key and no service to look for. The node stays in the
  // tree as failed, so the device is not enumerated again at the next bus query.
  if (n->deviceId.empty()) {
    Report(finding::kPnpMisuse, Fmt("device %p answered no device id", (void*)n->pdo));
    n->state = DevNodeState::Failed;
    return;
  }
  n->instanceId = QueryId(n, BusQueryInstanceID, false, nullptr);
  QueryId(n, BusQueryHardwareIDs, true, &n->hardwareIds);
  QueryId(n, BusQueryCompatibleIDs, true, &n->compatibleIds);
  ULONG_PTR info = 0;
  if (NT_SUCCESS(SendPnp(n, IRP_MN_QUERY_DEVICE_TEXT, DeviceTextDescription,
                         [](PIO_STACK_LOCATION sp) {
                           sp->Parameters.QueryDeviceText.DeviceTextType = DeviceTextDescription;
                           sp->Parameters.QueryDeviceText.LocaleId = 0x409;
                         },
                         &info)) &&
      info) {
    auto v = TakeStrings(info, false);
    if (!v.empty()) n->description = v[0];
  }
  // Filled in before the query, because drivers change just the fields they know. All ones in
  // Address and UINumber means unknown, and that is what IoGetDeviceProperty returns if the driver
  // leaves them alone.
  n->caps = DEVICE_CAPABILITIES{};
  n->caps.Size = sizeof(DEVICE_CAPABILITIES);
  n->caps.Version = 1;
  n->caps.Address = 0xFFFFFFFF;
  n->caps.UINumber = 0xFFFFFFFF;
  SendPnp(n, IRP_MN_QUERY_CAPABILITIES, 0,
          [&](PIO_STACK_LOCATION sp) { sp->Parameters.DeviceCapabilities.Capabilities = &n->caps; });
  info = 0;
  // Sent for the drivers' sake and the log; the answer is freed without being read.
  if (NT_SUCCESS(SendPnp(n, IRP_MN_QUERY_BUS_INFORMATION, 0, nullptr, &info)) && info) ExFreePool((PVOID)info);
  info = 0;
  PCM_RESOURCE_LIST boot = nullptr;
  if (NT_SUCCESS(SendPnp(n, IRP_MN_QUERY_RESOURCES, 0, nullptr, &info)) && info) boot = (PCM_RESOURCE_LIST)info;
  info = 0;
  PIO_RESOURCE_REQUIREMENTS_LIST req = nullptr;
  if (NT_SUCCESS(SendPnp(n, IRP_MN_QUERY_RESOURCE_REQUIREMENTS, 0, nullptr, &info)) && info)
    req = (PIO_RESOURCE_REQUIREMENTS_LIST)info;

  n->service = FindService(n);
  PDRIVER_OBJECT driver = nullptr;
  NTSTATUS st = n->service.empty() ? STATUS_NO_SUCH_DEVICE : LoadDriver(n->service, &driver);
  // A driver that loads but has no AddDevice routine can't join the stack, so the device fails
  // just as it does without a service.
  bool ok = NT_SUCCESS(st) && driver && driver->DriverExtension->AddDevice;
  if (ok) {
    st = driver->DriverExtension->AddDevice(driver, n->pdo);
    Log(n, 0xFF, 0xFF, 0, st);  // AddDevice, between the queries and the start
    ok = NT_SUCCESS(st);
    // Looked up again after AddDevice, which normally attaches a new device on top. If the top is
    // still the physical device object, there is no new device whose flag could be checked.
    PDEVICE_OBJECT top = TopOfStack(n->pdo);
    if (ok && top != n->pdo && (top->Flags & DO_DEVICE_INITIALIZING)) {
      Report(finding::kDeviceMisuse, Fmt("AddDevice of '%s' left DO_DEVICE_INITIALIZING set on %p",
                                         n->service.c_str(), (void*)top));
      // Cleared after the finding is reported, so the start can go on.
      top->Flags &= ~DO_DEVICE_INITIALIZING;
    }
  }
  // The current list is also passed as the initial answer, so a driver that doesn't filter leaves
  // the same pointer behind. If another list comes back, the old one is freed and replaced, which
  // leaves one list to free at the end.
  if (ok && Nt() && req) {
    ULONG_PTR filtered = 0;
    NTSTATUS fs = SendPnp(n, IRP_MN_FILTER_RESOURCE_REQUIREMENTS, 0,
                          [&](PIO_STACK_LOCATION sp) { sp->Parameters.FilterResourceRequirements.IoResourceRequirementList = req; },
                          &filtered, (ULONG_PTR)req);
    if (NT_SUCCESS(fs) && filtered && filtered != (ULONG_PTR)req) {
      ExFreePool(req);
      req = (PIO_RESOURCE_REQUIREMENTS_LIST)filtered;
    }
  }
  if (ok) {
    // Resources the device already uses take precedence over a fresh choice from its requirements.
    // The size test below keeps an empty list from wrapping around when 1 is subtracted from its
    // unsigned count.
    if (boot && boot->Count) {
      size_t bytes = sizeof(CM_RESOURCE_LIST) +
                     (boot->List[0].PartialResourceList.Count ? boot->List[0].PartialResourceList.Count - 1 : 0) *
                         sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
      n->raw.assign((uint8_t*)boot, (uint8_t*)boot + bytes);
    } else {
      n->raw = AssignResources(req);
    }
    Translate(n, req);
  }
  // Both answers belong to this function and are freed on the success and the failure path alike;
  // the node keeps its own copies.
  if (boot) ExFreePool(boot);
  if (req) ExFreePool(req);
  if (!ok) {
    n->state = DevNodeState::Failed;
    return;
  }
  if (!NT_SUCCESS(StartNode(n))) {
    // A stack that failed to start is torn down again.
    SendPnp(n, IRP_MN_REMOVE_DEVICE, 0, nullptr);
    // The stack is gone but the node stays, so DeviceState answers Failed and the next bus query
    // treats the device as known rather than new.
    n->state = DevNodeState::Failed;
    return;
  }
  if (Nt()) {
    info = 0;
    SendPnp(n, IRP_MN_QUERY_PNP_DEVICE_STATE, 0, nullptr, &info);
  }
  // Enumerates depth first: the whole subtree of this device is up before its next sibling is
  // looked at.
  EnumerateChildren(n);
}

// Subtree removal when a device disappears without warning.
void UnplugSubtree(DevNode* n) {
  // Outside the NT family each device is stopped and removed before the next is touched. On NT the
  // whole subtree first learns of the loss, then is removed. For a bus B with child C: STOP C,
  // REMOVE C, STOP B, REMOVE B against SURPRISE C, SURPRISE B, REMOVE C, REMOVE B.
  auto order = PostOrder(n);
  if (!Nt()) {
    for (DevNode* d : order) {
      if (d->state == DevNodeState::Started) {
        SendPnp(d, IRP_MN_STOP_DEVICE, 0, nullptr);
        d->state = DevNodeState::Stopped;
      }
      RemoveNode(d);
    }
    return;
  }
  for (DevNode* d : order)
    if (d->state == DevNodeState::Started || d->state == DevNodeState::Stopped) {
      SendPnp(d, IRP_MN_SURPRISE_REMOVAL, 0, nullptr);
      d->state = DevNodeState::SurpriseRemoved;
    }
  int open = 0;
  for (DevNode* d : order) open += OpenFilesOnStack(d->pdo);
  // One open file anywhere in the subtree delays the REMOVE of all of it. The mark goes on the top
  // node alone, and CompletePendingRemovals finishes the work after a file is closed.
  if (Settings().removeWaitsForHandles && open > 0) {
    n->removePending = true;
    return;
  }
  for (DevNode* d : order) RemoveNode(d);
}

// Runs after a file on any stack is closed and checks every marked subtree again. The candidates
// are collected first, because removing nodes during the walk would change the child lists being
// walked.
void CompletePendingRemovals() {
  std::vector<DevNode*> ready;
  for (DevNode* d : PreOrder(&P().root)) {
    if (!d->removePending) continue;
    int open = 0;
    for (DevNode* x : PostOrder(d)) open += OpenFilesOnStack(x->pdo);
    if (open == 0) ready.push_back(d);
  }
  for (DevNode* d : ready) {
    d->removePending = false;
    for (DevNode* x : PostOrder(d)) RemoveNode(x);
  }
  UnloadIdleDrivers(false);
}

void EnumerateChildren(DevNode* n) {
  ULONG_PTR info = 0;
  NTSTATUS st = SendPnp(n, IRP_MN_QUERY_DEVICE_RELATIONS, BusRelations,
                        [](PIO_STACK_LOCATION sp) { sp->Parameters.QueryDeviceRelations.Type = BusRelations; }, &info);
  if (!NT_SUCCESS(st)) return;  // no answer: the children stay as they are
  auto* rel = (PDEVICE_RELATIONS)info;
  std::vector<PDEVICE_OBJECT> reported;
  // A success without a list means that the bus has no children now, so all known ones count as
  // missing. That differs from the failure above, which changes nothing.
  if (rel) {
    for (ULONG i = 0; i < rel->Count; ++i) reported.push_back(rel->Objects[i]);
    ExFreePool(rel);
  }
  std::vector<DevNode*> missing;
  for (DevNode* c : n->children)
    if (std::find(reported.begin(), reported.end(), c->pdo) == reported.end() && !c->removePending)
      missing.push_back(c);
  // Departures are handled before arrivals, so drivers see the old devices go before new ones are
  // added.
  for (DevNode* c : missing) UnplugSubtree(c);
  for (PDEVICE_OBJECT pdo : reported) {
    DevNode* known = nullptr;
    for (DevNode* c : n->children)
      if (c->pdo == pdo) known = c;
    if (known) {
      // The bus driver takes a reference for each device on every query. The node holds the one
      // from the first report, so the extra one must be dropped here or the device could not be
      // freed.
      ObDereferenceObject(pdo);
      continue;
    }
    auto* c = new DevNode();
    c->pdo = pdo;  // keeps the reference the bus driver gave
    c->parent = n;
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE;
    {
      // The node becomes findable before it is enumerated, since its drivers may ask for
      // properties or set power states while they start.
      std::lock_guard<std::mutex> g(P().mu);
      n->children.push_back(c);
      P().byPdo[pdo] = c;
      P().gone.erase(pdo);
    }
    EnumerateNew(c);
  }
  UnloadIdleDrivers(false);
}

// ---- the root enumerator's own physical device objects
struct RootPdo {
  RootDeviceSpec spec;
  bool present = true;
};

// The counterpart of TakeStrings, which frees the block. A single A becomes A, 0; the list A, B
// becomes A, 0, B, 0, 0; an empty list is one terminator. Returns null if the pool is exhausted.
PWSTR PoolString(const std::vector<std::string>& list, bool multi) {
  std::u16string w;
  for (auto& s : list) {
    w += ToU16(s);
    w.push_back(0);
    if (!multi) break;
  }
  if (multi || list.empty()) w.push_back(0);
  auto* p = (PWSTR)ExAllocatePoolWithTag(PagedPool, w.size() * 2, 0x746f6f52 /* "Root" */);
  if (p) memcpy(p, w.data(), w.size() * 2);
  return p;
}

NTSTATUS RootPnp(PDEVICE_OBJECT dev, PIRP irp) {
  auto* ext = *(RootPdo**)dev->DeviceExtension;
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  // Starts from the status the request arrived with, so a minor code not handled below completes
  // unchanged, as the rules for Plug and Play ask of a bus driver.
  NTSTATUS st = irp->IoStatus.Status;
  switch (sp->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      st = STATUS_SUCCESS;
      break;
    case IRP_MN_REMOVE_DEVICE:
      st = STATUS_SUCCESS;
      // A device removed while still present keeps its object and its record. An unplugged one is
      // deleted here, which needs its own completion and return: the shared code at the end would
      // complete the request a second time.
      if (!ext->present) {
        irp->IoStatus.Status = st;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        delete ext;
        IoDeleteDevice(dev);
        return st;
      }
      break;
    case IRP_MN_QUERY_ID: {
      std::vector<std::string> v;
      bool multi = false;
      switch (sp->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
          v = {ext->spec.deviceId};
          break;
        case BusQueryInstanceID:
          v = {ext->spec.instanceId};
          break;
        case BusQueryHardwareIDs:
          // Without hardware ids the device id stands in, so FindService still has something to
          // match.
          v = ext->spec.hardwareIds.empty() ? std::vector<std::string>{ext->spec.deviceId} : ext->spec.hardwareIds;
          multi = true;
          break;
        case BusQueryCompatibleIDs:
          v = ext->spec.compatibleIds;
          multi = true;
          break;
        default:
          break;
      }
      // An unknown id type leaves the status as it was. An empty compatible id list is different:
      // it is answered with an empty list and success.
      if (v.empty() && !multi) break;
      PWSTR p = PoolString(v, multi);
      if (!p) {
        st = STATUS_INSUFFICIENT_RESOURCES;
        break;
      }
      irp->IoStatus.Information = (ULONG_PTR)p;
      st = STATUS_SUCCESS;
      break;
    }
    case IRP_MN_QUERY_DEVICE_TEXT:
      if (sp->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription && !ext->spec.description.empty()) {
        irp->IoStatus.Information = (ULONG_PTR)PoolString({ext->spec.description}, false);
        st = STATUS_SUCCESS;
      }
      break;
    case IRP_MN_QUERY_CAPABILITIES: {
      PDEVICE_CAPABILITIES c = sp->Parameters.DeviceCapabilities.Capabilities;
      c->Removable = ext->spec.removable;
      c->SurpriseRemovalOK = ext->spec.surpriseRemovalOk;
      c->DeviceState[PowerSystemWorking] = PowerDeviceD0;
      // Full power while the system works and D3 in every sleeping state, hibernation and
      // shutdown; PowerSystemMaximum itself is one past the last state.
      for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) c->DeviceState[s] = PowerDeviceD3;
      c->SystemWake = PowerSystemUnspecified;
      c->DeviceWake = PowerDeviceUnspecified;
      st = STATUS_SUCCESS;
      break;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      // Bus relations are not answered here. Unless a driver above answers, the request fails and
      // EnumerateChildren leaves the node without children.
      if (sp->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
        auto* rel = (PDEVICE_RELATIONS)ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), 0x746f6f52);
        if (!rel) {
          st = STATUS_INSUFFICIENT_RESOURCES;
          break;
        }
        rel->Count = 1;
        rel->Objects[0] = dev;
        // The requester gets its own reference on the returned device and has to release it.
        ObReferenceObject(dev);
        irp->IoStatus.Information = (ULONG_PTR)rel;
        st = STATUS_SUCCESS;
      }
      break;
    default:
      break;
  }
  irp->IoStatus.Status = st;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

NTSTATUS RootPower(PDEVICE_OBJECT dev, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  PoStartNextPowerIrp(irp);
  NTSTATUS st = irp->IoStatus.Status;
  if (sp->MinorFunction == IRP_MN_SET_POWER || sp->MinorFunction == IRP_MN_QUERY_POWER) {
    // A device power state is recorded in the node when it reaches the bottom of the stack. System
    // power requests just succeed here, as it is up to the drivers above to turn them into device
    // requests.
    if (sp->MinorFunction == IRP_MN_SET_POWER && sp->Parameters.Power.Type == DevicePowerState)
      PoSetPowerState(dev, DevicePowerState, sp->Parameters.Power.State);
    st = STATUS_SUCCESS;
  }
  irp->IoStatus.Status = st;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

NTSTATUS RootDriverEntry(PDRIVER_OBJECT drv, PUNICODE_STRING) {
  drv->MajorFunction[IRP_MJ_PNP] = RootPnp;
  drv->MajorFunction[IRP_MJ_POWER] = RootPower;
  return STATUS_SUCCESS;
}

// The caller must hold the state's mutex. Just physical device objects are keys, so for a device
// higher in the stack the caller goes through BottomOfStack first.
DevNode* NodeLocked(PDEVICE_OBJECT pdo) {
  auto it = P().byPdo.find(pdo);
  return it == P().byPdo.end() ? nullptr : it->second;
}

}  // namespace

namespace avplat::ntos::detail {

// Accepts any device of a stack. On the Plug and Play thread the returned node stays valid until
// the operation removes it, since nodes are deleted on that thread alone.
DevNode* NodeOf(PDEVICE_OBJECT pdo) {
  std::lock_guard<std::mutex> g(P().mu);
  return NodeLocked(BottomOfStack(pdo));
}

void PnpStart() {
  if (P().started) return;
  P().started = true;
  // The root driver must exist before any operation runs, because AddRootDevice creates its
  // devices on it.
  P().rootDriver = CreateDriverObject("PnpManager", RootDriverEntry);
  P().thread = Scheduler::Get().StartThread("plug and play", PnpThreadBody);
}

void OnFileClosedOnStack(PDEVICE_OBJECT) {
  // Posted and not waited for, so closing a file does not block on the removal it may set off. The
  // argument isn't needed, as all pending subtrees are checked.
  if (P().started) Post(CompletePendingRemovals);
}

void PowerSetDeviceState(PDEVICE_OBJECT device, DEVICE_POWER_STATE state) {
  std::lock_guard<std::mutex> g(P().mu);
  if (DevNode* n = NodeLocked(BottomOfStack(device))) n->dstate = state;
}

// Removes every device (children first) at the end of a run.
void PnpStop() {
  if (!P().started) return;
  RunAndSettle([] {
    for (DevNode* d : PostOrder(&P().root)) {
      PDEVICE_OBJECT pdo = d->pdo;
      // Marks the root devices as unplugged, so their REMOVE also deletes the device object and
      // its record. The driver test matters: in another driver's extension the first bytes would
      // not be a RootPdo pointer.
      if (d->parent == &P().root && d->pdo->DriverObject == P().rootDriver)
        (*(RootPdo**)pdo->DeviceExtension)->present = false;
      if (d->state == DevNodeState::Started && !Nt()) SendPnp(d, IRP_MN_STOP_DEVICE, 0, nullptr);
      RemoveNode(d);
    }
    UnloadIdleDrivers(true);
  });
}

}  // namespace avplat::ntos::detail

// =========================================================================================
// Public interface
namespace avplat::ntos {

// Waits without a time limit, so a request that a driver doesn't complete holds up the caller too.
// Calling it on the Plug and Play thread would wait for itself.
void WaitForPnpIdle() {
  auto& s = Scheduler::Get();
  s.Current();
  std::unique_lock<std::mutex> lock(s.Lock());
  Waitable* objs[1] = {&P().idle};
  s.WaitLocked(lock, std::span<Waitable* const>(objs, 1), false, kForever, false, "Plug and Play to be idle");
}

// Returns when the device and everything below it has been enumerated. Null means that the device
// object could not be created; a device without a driver or with a failed start is still returned,
// and DeviceState tells the difference.
PDEVICE_OBJECT AddRootDevice(const RootDeviceSpec& spec) {
  PDEVICE_OBJECT pdo = nullptr;
  RunAndSettle([&] {
    if (IoCreateDevice(P().rootDriver, sizeof(void*), nullptr, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME,
                       FALSE, &pdo) != STATUS_SUCCESS)
      return;
    *(RootPdo**)pdo->DeviceExtension = new RootPdo{spec, true};
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    auto* n = new DevNode();
    n->pdo = pdo;
    n->parent = &P().root;
    // This reference belongs to the node and is dropped in ForgetNode; for devices found on a bus,
    // the one given by the bus driver plays that part.
    ObReferenceObject(pdo);
    {
      std::lock_guard<std::mutex> g(P().mu);
      P().root.children.push_back(n);
      P().byPdo[pdo] = n;
      P().gone.erase(pdo);
    }
    EnumerateNew(n);
  });
  return pdo;
}

void UnplugDevice(PDEVICE_OBJECT pdo) {
  RunAndSettle([pdo] {
    DevNode* n = NodeOf(pdo);
    if (!n) return;
    // Must be cleared before the subtree is removed, since RootPnp reads it while handling the
    // REMOVE. Devices of other buses have their own driver decide.
    if (n->parent == &P().root && pdo->DriverObject == P().rootDriver) (*(RootPdo**)pdo->DeviceExtension)->present = false;
    UnplugSubtree(n);
    UnloadIdleDrivers(false);
  });
}

// The orderly removal, which drivers may refuse. The whole subtree is asked before anything is
// removed, so a refusal leaves every device running. On NT no surprise removal is sent on this
// path.
NTSTATUS RequestDeviceRemoval(PDEVICE_OBJECT pdo) {
  NTSTATUS result = STATUS_SUCCESS;
  RunAndSettle([&] {
    DevNode* n = NodeOf(pdo);
    if (!n) {
      result = STATUS_NO_SUCH_DEVICE;
      return;
    }
    auto order = PostOrder(n);
    std::vector<DevNode*> asked;
    for (DevNode* d : order) {
      if (d->state != DevNodeState::Started && d->state != DevNodeState::Stopped) continue;
      NTSTATUS st = SendPnp(d, IRP_MN_QUERY_REMOVE_DEVICE, 0, nullptr);
      if (!NT_SUCCESS(st)) {
        // If bus B refuses after its child C agreed, C gets the cancel and then B does too,
        // because B's upper drivers may have prepared for removal before a lower one said no. The
        // refusal is returned to the caller.
        for (DevNode* a : asked) SendPnp(a, IRP_MN_CANCEL_REMOVE_DEVICE, 0, nullptr);
        SendPnp(d, IRP_MN_CANCEL_REMOVE_DEVICE, 0, nullptr);
        result = st;
        return;
      }
      asked.push_back(d);
    }
    for (DevNode* d : order) {
      if (!Nt() && d->state == DevNodeState::Started) {
        SendPnp(d, IRP_MN_STOP_DEVICE, 0, nullptr);
        d->state = DevNodeState::Stopped;
      }
      RemoveNode(d);
    }
    UnloadIdleDrivers(false);
  });
  return result;
}

// Stops and starts this one device with the resource lists it already has; its children are
// neither asked nor stopped. A refused stop is cancelled and leaves the device started, while a
// failed start leaves it in the Failed state.
NTSTATUS RestartDevice(PDEVICE_OBJECT pdo) {
  NTSTATUS result = STATUS_SUCCESS;
  RunAndSettle([&] {
    DevNode* n = NodeOf(pdo);
    if (!n || n->state != DevNodeState::Started) {
      result = STATUS_INVALID_DEVICE_STATE;
      return;
    }
    if (Nt()) {
      NTSTATUS st = SendPnp(n, IRP_MN_QUERY_STOP_DEVICE, 0, nullptr);
      if (!NT_SUCCESS(st)) {
        SendPnp(n, IRP_MN_CANCEL_STOP_DEVICE, 0, nullptr);
        result = st;
        return;
      }
    }
    SendPnp(n, IRP_MN_STOP_DEVICE, 0, nullptr);
    n->state = DevNodeState::Stopped;
    result = StartNode(n);
  });
  return result;
}

DevNodeState DeviceState(PDEVICE_OBJECT pdo) {
  std::lock_guard<std::mutex> g(P().mu);
  if (DevNode* n = NodeLocked(pdo)) return n->state;
  auto it = P().gone.find(pdo);
  // A device that was never enumerated also counts as removed.
  return it == P().gone.end() ? DevNodeState::Removed : it->second;
}

std::vector<PDEVICE_OBJECT> ChildDevices(PDEVICE_OBJECT pdo) {
  std::lock_guard<std::mutex> g(P().mu);
  // Null stands for the root of the tree and gives the devices added with AddRootDevice, and an
  // unknown device gives an empty list.
  DevNode* n = pdo ? NodeLocked(pdo) : &P().root;
  std::vector<PDEVICE_OBJECT> out;
  if (n)
    for (DevNode* c : n->children) out.push_back(c->pdo);
  return out;
}

PDEVICE_OBJECT FindDeviceById(const std::string& deviceId) {
  std::lock_guard<std::mutex> g(P().mu);
  // Ids are compared without regard to case. If several devices share an id, which one is returned
  // depends on the order of the hash map.
  for (auto& [pdo, n] : P().byPdo)
    if (Upper(n->deviceId) == Upper(deviceId)) return pdo;
  return nullptr;
}

std::vector<PnpRequest> PnpLog() {
  std::lock_guard<std::mutex> g(P().mu);
  return P().log;
}

void ClearPnpLog() {
  std::lock_guard<std::mutex> g(P().mu);
  P().log.clear();
}

NTSTATUS SetSystemPowerState(SYSTEM_POWER_STATE state) {
  NTSTATUS result = STATUS_SUCCESS;
  RunAndSettle([&] {
    POWER_STATE ps;
    ps.SystemState = state;
    bool down = state != PowerSystemWorking;
    // Going down, children come first, so a bus keeps its power while they still need it; coming
    // up, parents come first.
    auto all = down ? PostOrder(&P().root) : PreOrder(&P().root);
    std::vector<DevNode*> live;
    for (DevNode* d : all)
      if (d->state == DevNodeState::Started) live.push_back(d);
    if (down) {
      std::vector<DevNode*> asked;
      for (DevNode* d : live) {
        NTSTATUS st = SendPower(d, IRP_MN_QUERY_POWER, SystemPowerState, ps);
        // Added before the status is looked at, so the device that refused is told to stay at full
        // power as well.
        asked.push_back(d);
        if (!NT_SUCCESS(st)) {
          POWER_STATE s0;
          s0.SystemState = PowerSystemWorking;
          // Parents first again, as in a normal wake-up. If bus B refuses after its child C
          // agreed, B gets the working state first and then C; devices not yet asked get nothing,
          // and the recorded system state stays as it was.
          for (DevNode* a : PreOrder(&P().root))
            if (std::find(asked.begin(), asked.end(), a) != asked.end())
              SendPower(a, IRP_MN_SET_POWER, SystemPowerState, s0);
          result = st;
          return;
        }
      }
    }
    // The set requests go to the same devices that were queried. Their results are logged but
    // don't stop the transition.
    for (DevNode* d : live) SendPower(d, IRP_MN_SET_POWER, SystemPowerState, ps);
    P().system = state;
  });
  return result;
}

NTSTATUS Standby() { return SetSystemPowerState(PowerSystemSleeping3); }
NTSTATUS Resume() { return SetSystemPowerState(PowerSystemWorking); }
SYSTEM_POWER_STATE CurrentSystemPowerState() { return P().system; }

DEVICE_POWER_STATE DevicePowerStateOf(PDEVICE_OBJECT deviceObject) {
  std::lock_guard<std::mutex> g(P().mu);
  DevNode* n = NodeLocked(BottomOfStack(deviceObject));
  return n ? n->dstate : PowerDeviceUnspecified;
}

}  // namespace avplat::ntos

// =========================================================================================
// Driver-facing Plug and Play and power calls
extern "C" {

VOID IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type) {
  CheckIrql(DISPATCH_LEVEL, finding::kIrqlMisuse, "IoInvalidateDeviceRelations");
  if (Type != BusRelations) return;
  PDEVICE_OBJECT pdo = BottomOfStack(DeviceObject);
  // Queued because the caller may be at DISPATCH_LEVEL, where it can't wait. The node is looked up
  // when the operation runs, as the device may have been stopped or removed by then.
  Post([pdo] {
    DevNode* n = NodeOf(pdo);
    if (n && n->state == DevNodeState::Started) EnumerateChildren(n);
  });
}

VOID IoInvalidateDeviceState(PDEVICE_OBJECT PhysicalDeviceObject) {
  PDEVICE_OBJECT pdo = PhysicalDeviceObject;
  Post([pdo] {
    DevNode* n = NodeOf(pdo);
    if (n && n->state == DevNodeState::Started) SendPnp(n, IRP_MN_QUERY_PNP_DEVICE_STATE, 0, nullptr);
  });
}

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength) {
  CheckIrql(PASSIVE_LEVEL, finding::kPassiveOnly, "IoGetDeviceProperty");
  DevNode* n;
  {
    std::lock_guard<std::mutex> g(P().mu);
    // Looks up the device as given, without going to the bottom of its stack, so a driver that
    // passes its own device object gets the finding below.
    n = NodeLocked(DeviceObject);
  }
  if (!n) {
    Report(finding::kPnpMisuse, "IoGetDeviceProperty on a device object that is no physical device object");
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  std::u16string w;
  bool isString = true;
  std::vector<uint8_t> bin;
  switch (DeviceProperty) {
    case DevicePropertyHardwareID:
    case DevicePropertyCompatibleIDs:
      for (auto& s : DeviceProperty == DevicePropertyHardwareID ? n->hardwareIds : n->compatibleIds) {
        w += ToU16(s);
        w.push_back(0);
      }
      // The extra terminator that ends the list. One id A gives A, 0, 0, six bytes in all; an
      // empty list gives two bytes.
      w.push_back(0);
      break;
    case DevicePropertyDeviceDescription:
      if (n->description.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
      w = ToU16(n->description);
      w.push_back(0);
      break;
    case DevicePropertyDriverKeyName: {
      std::string d = ReadString(EnumKey(n), "Driver");
      if (d.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
      w = ToU16(d);
      w.push_back(0);
      break;
    }
    case DevicePropertyEnumeratorName: {
      // The part before the first backslash: ROOT\X gives ROOT. Without a backslash, find returns
      // npos and the whole id is used.
      std::string e = n->deviceId.substr(0, n->deviceId.find('\\'));
      w = ToU16(e);
      w.push_back(0);
      break;
    }
    case DevicePropertyAddress:
    case DevicePropertyUINumber: {
      isString = false;
      ULONG v = DeviceProperty == DevicePropertyAddress ? n->caps.Address : n->caps.UINumber;
      bin.assign((uint8_t*)&v, (uint8_t*)&v + 4);
      break;
    }
    default:
      return STATUS_INVALID_PARAMETER;
  }
  if (isString) bin.assign((const uint8_t*)w.data(), (const uint8_t*)w.data() + w.size() * 2);
  *ResultLength = (ULONG)bin.size();
  // The needed size is stored before this test, so a caller can ask with a length of 0 and call
  // again with a buffer that fits. Sizes are in bytes and include the terminators.
  if (BufferLength < bin.size()) return STATUS_BUFFER_TOO_SMALL;
  memcpy(PropertyBuffer, bin.data(), bin.size());
  return STATUS_SUCCESS;
}

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
  DevNode* n = NodeOf(PhysicalDeviceObject);
  if (!n) return STATUS_INVALID_DEVICE_REQUEST;
  UNICODE_STRING g;
  if (!NT_SUCCESS(RtlStringFromGUID(*InterfaceClassGuid, &g))) return STATUS_INSUFFICIENT_RESOURCES;
  std::string id = n->deviceId + "#" + n->instanceId;
  std::replace(id.begin(), id.end(), '\\', '#');
  std::u16string link = u"\\??\\" + ToU16(id) + u"#" + FromUnicode(&g);
  if (ReferenceString && ReferenceString->Length) link += u"\\" + FromUnicode(ReferenceString);
  RtlFreeUnicodeString(&g);
  // The caller owns the buffer and frees it. The two extra bytes hold the terminator, which
  // MaximumLength counts and Length leaves out.
  SymbolicLinkName->Buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, link.size() * 2 + 2, 0x67727453);
  if (!SymbolicLinkName->Buffer) return STATUS_INSUFFICIENT_RESOURCES;
  memcpy(SymbolicLinkName->Buffer, link.c_str(), link.size() * 2 + 2);
  SymbolicLinkName->Length = (USHORT)(link.size() * 2);
  SymbolicLinkName->MaximumLength = (USHORT)(link.size() * 2 + 2);
  return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) { return STATUS_SUCCESS; }

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DevInstRegKey);

BOOLEAN IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion) {
  // WDM 1.00 on Windows 98, 1.05 on Me, 1.10 on 2000 and 1.20 on XP. NT 4.0 has none.
  auto* m = Machine::Current();
  // The level assumed when no machine is set. Versions keep the major number in the high byte and
  // the minor in the low one, so 0x110 is met by a request for 1 and 0x10, but not by 1 and 0x20.
  int have = 0x110;
  if (m) switch (m->Os()) {
      case OsIdentity::Win95:
      case OsIdentity::WinNT4:
        have = 0;
        break;
      case OsIdentity::Win98:
        have = 0x100;
        break;
      case OsIdentity::WinMe:
        have = 0x105;
        break;
      case OsIdentity::Win2000:
        have = 0x110;
        break;
      case OsIdentity::WinXP:
        have = 0x120;
        break;
    }
  int want = MajorVersion * 0x100 + MinorVersion;
  // A system without WDM says no to every version, even to 0.0, which the comparison alone would
  // accept.
  return have != 0 && want <= have;
}

// ---- power
NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  // A system request going down may pass on only once the device request its policy owner
  // asked for has finished: the system would sleep with the device still powered.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
  // Checks the next stack location, the one the lower driver is about to receive. States above
  // PowerSystemWorking are sleep, hibernation and shutdown; a wake-up request isn't checked.
  if (next->MajorFunction == IRP_MJ_POWER && next->MinorFunction == IRP_MN_SET_POWER &&
      next->Parameters.Power.Type == SystemPowerState && next->Parameters.Power.State.SystemState > PowerSystemWorking) {
    int outstanding = 0;
    {
      std::lock_guard<std::mutex> g(P().mu);
      if (DevNode* n = NodeLocked(BottomOfStack(DeviceObject))) outstanding = n->devicePowerRequests;
    }
    if (outstanding)
      Report(finding::kSystemPowerBeforeDevice,
             Fmt("system power request %p passed to %p while %d device power request(s) of its stack are not done",
                 (void*)Irp, (void*)DeviceObject, outstanding));
  }
  return IoCallDriver(DeviceObject, Irp);
}

VOID PoStartNextPowerIrp(PIRP Irp) {}

// The previous state is read before the new one is stored, as drivers expect it back. A system
// state changes nothing here.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
  POWER_STATE old;
  old.DeviceState = avplat::ntos::DevicePowerStateOf(DeviceObject);
  if (Type == DevicePowerState) PowerSetDeviceState(DeviceObject, State.DeviceState);
  return old;
}

// The result reaches the requester through the callback; a return of STATUS_PENDING just means
// that the request was queued.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp) {
  CheckIrql(DISPATCH_LEVEL, finding::kIrqlMisuse, "PoRequestPowerIrp");
  if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER && MinorFunction != IRP_MN_WAIT_WAKE)
    return STATUS_INVALID_PARAMETER;
  // This reference passes to the work item below, which drops it after the request has been sent.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
  PIRP irp = NewIrp(top->StackSize, IrpKind::Power);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = IRP_MJ_POWER;
  sp->MinorFunction = MinorFunction;
  sp->Parameters.Power.Type = DevicePowerState;
  sp->Parameters.Power.State = PowerState;
  if (MinorFunction == IRP_MN_WAIT_WAKE) sp->Parameters.WaitWake.PowerState = (SYSTEM_POWER_STATE)PowerState.SystemState;
  std::string id;
  DevNode* node = nullptr;
  {
    std::lock_guard<std::mutex> g(P().mu);
    node = NodeLocked(BottomOfStack(DeviceObject));
    if (node) {
      id = node->deviceId;
      // Counted before the request is sent, so PoCallDriver can't miss it if the driver passes the
      // system request on at once. Requests that query power or wait for a wake-up don't count.
      if (MinorFunction == IRP_MN_SET_POWER) ++node->devicePowerRequests;
    }
  }
  // Captures by value, since it runs after this function has returned. The node may have been
  // deleted by then, so its pointer is compared with a fresh lookup before the counter is touched.
  SetIrpFinisher(irp, [=](PIRP done) {
    {
      std::lock_guard<std::mutex> g(P().mu);
      P().log.push_back({id, IRP_MJ_POWER, MinorFunction, (ULONG)PowerState.DeviceState, done->IoStatus.Status});
      // Done before the requester's callback, which may pass the system request on.
      if (node && MinorFunction == IRP_MN_SET_POWER && NodeLocked(BottomOfStack(DeviceObject)) == node)
        --node->devicePowerRequests;
    }
    // Called with the mutex released: the callback may use PoCallDriver or PoSetPowerState, which
    // take the same mutex and would deadlock.
    if (CompletionFunction) CompletionFunction(DeviceObject, MinorFunction, PowerState, Context, &done->IoStatus);
    return std::function<void()>();
  });
  // Stored before the work is queued, because the request may run and finish at any time after
  // that.
  if (Irp) *Irp = irp;
  // Sent from a work item and not from here, so the caller's power handler isn't entered again
  // from within its own call.
  QueueWork([top, irp] {
    IoCallDriver(top, irp);
    ObDereferenceObject(top);
  });
  return STATUS_PENDING;
}

}  // extern "C"
