// The driver class kit: a driver class, a Plug and Play device class with its Plug and
// Play and power policy, lower-device targets and a registry key class. The USB classes
// are in <kit/usb.h>.
//
// A driver derives from kit::Driver and names its factory with KIT_DRIVER_ENTRY; the kit's
// DriverEntry creates the driver object, calls InitDriver with the service key path, and
// routes AddDevice, unload and every request to virtual operations.
//
// Devices derive from kit::PnpDevice and are created with PnpDevice::Create, which makes
// the device object (named with a symbolic link, or unnamed) and constructs the C++ object
// in its extension. Each request reaches the virtual operation of its major function, and
// Plug and Play and power requests the operation of their minor function.
//
// THE POLICY THE KIT APPLIES
//
// Device states: not started -> started -> (stop pending) -> stopped -> started ...;
// started -> (remove pending) -> removed; any -> surprise removed -> removed.
//
// Requests by state (before the driver's operation runs):
// - create, read, write, device control, internal device control and flush fail with
//   STATUS_DEVICE_NOT_READY before the first start and while stopped, and with
//   STATUS_DELETE_PENDING after a surprise removal or a removal;
// - cleanup and close always succeed, also after the device object was deleted: the kit
//   keeps the device's state outside the C++ object, so a request on a handle that
//   outlives the device never reaches a destroyed object (every other request then fails
//   with STATUS_DELETE_PENDING);
// - while stop or removal is pending, requests go on as while started.
//
// Plug and Play (function devices, that is devices with a lower device):
// - IRP_MN_START_DEVICE, IRP_MN_CANCEL_STOP_DEVICE and IRP_MN_CANCEL_REMOVE_DEVICE go down
//   first and the kit waits for the lower stack; then the driver's handler runs (unless the
//   lower stack failed) and the kit completes the request with the handler's status. After
//   a successful start the kit reads the device capabilities from below into Capabilities()
//   (PnpPolicy::readCapabilitiesAfterStart).
// - IRP_MN_QUERY_STOP_DEVICE, IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_STOP_DEVICE,
//   IRP_MN_SURPRISE_REMOVAL and IRP_MN_REMOVE_DEVICE: the handler runs first; a failing
//   query completes the request with its status, everything else is passed down. The
//   queries are refused with STATUS_DEVICE_BUSY while handles are open only when the
//   policy says so (refuseQueryStopWhileOpen, refuseQueryRemoveWhileOpen); the standard
//   policy does not refuse them.
// - IRP_MN_REMOVE_DEVICE: new requests fail from its arrival; the kit waits until no
//   request is inside the driver's operations, runs the handler, passes the request down,
//   detaches from the lower device, deletes the symbolic link, runs the destructor and
//   deletes the device object. A handler may keep a bus device (KeepAfterRemove) instead.
// - Every other minor goes to its handler, whose default passes the request down.
//
// Plug and Play (bus devices: a child device object this driver enumerates, with no lower
// device): nothing is forwarded; the handlers' statuses complete the policy requests; the
// default for other minors completes the request with the status it came with. No
// capabilities are read at start. The device object is deleted at IRP_MN_REMOVE_DEVICE
// only when the handler calls RequestDeletion.
//
// Power (the standard policy, without wake support):
// - IRP_MN_QUERY_POWER and IRP_MN_SET_POWER first reach HandleQueryPower and HandleSetPower;
//   a failing status completes the request. Then the kit carries the request on.
// - A system set-power request is passed down; when it comes back the kit asks for the
//   device power state that Capabilities().DeviceState gives for the system state (D0 for
//   the working state, D3 when the entry is not D0..D3) and completes the system request
//   once the device request is done. On return to the working state the device is powered
//   up at once (powerUpOnSystemWorking; else only when a request arrives).
// - A device set-power request to a deeper state tells the power manager first and then
//   goes down; to a shallower state it goes down first and the new state is recorded when
//   it comes back. PowerState() is the current device power state.
// - A system query is refused with STATUS_DEVICE_BUSY while handles are open only when
//   refuseSystemQueryWhileOpen is set (not in the standard policy).
// - powerDownOnLastClose (standard: off) asks for D3 when the last handle closes;
//   powerUpBeforeDispatch (standard: off) asks for D0, at PASSIVE_LEVEL, before a request
//   is dispatched to a device that is not in D0.
// - IRP_MN_WAIT_WAKE fails with STATUS_NOT_SUPPORTED. Other power minors go to
//   PassDownPower, which passes them down (function device) or completes them with their
//   status (bus device). Every power request the kit finishes gets PoStartNextPowerIrp.
// - Bus devices: the set and query hooks' statuses complete the requests; a device
//   set-power request records the new state and tells the power manager.
#pragma once
#include <new>

#include <ntddk.h>

namespace kit {

// The pool tag of the kit's allocations and the default of the drivers built on it.
constexpr ULONG kPoolTag = 0x206d6457;  // "Wdm "

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);

// ---------------------------------------------------------------------------------------
class Driver {
 public:
  Driver() = default;
  virtual ~Driver();
  // Called once at driver entry with the service key path ("\Registry\Machine\...").
  virtual NTSTATUS InitDriver(PUNICODE_STRING serviceKeyPath) = 0;
  // Called when the driver is unloaded, before the object is destroyed.
  virtual VOID Unload() {}
  virtual NTSTATUS AddDevice(PDEVICE_OBJECT physicalDeviceObject) = 0;

  PDRIVER_OBJECT DriverObject() const { return driverObject_; }

  // Drivers live in nonpaged pool.
  static void* operator new(size_t size) noexcept;
  static void* operator new(size_t size, POOL_TYPE pool) noexcept;
  static void operator delete(void* p);

  // The kit's driver entry: `factory` makes the driver object (null: out of memory).
  static NTSTATUS Entry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath, Driver* (*factory)());

 private:
  PDRIVER_OBJECT driverObject_ = nullptr;
};

// Defines the image's DriverEntry around a factory `Driver* factory()`.
#define KIT_DRIVER_ENTRY(factory)                                                          \
  extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT d, \
                                                                         PUNICODE_STRING p) { \
    return ::kit::Driver::Entry(d, p, &factory);                                           \
  }

// ---------------------------------------------------------------------------------------
// A registry key opened through the kernel's registry calls.
class RegistryKey {
 public:
  RegistryKey() = default;
  ~RegistryKey() { Close(); }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // An absolute path ("\Registry\Machine\System\..."), names case-insensitive.
  NTSTATUS Open(PCWSTR path, ACCESS_MASK access = KEY_READ);
  NTSTATUS Open(PCUNICODE_STRING path, ACCESS_MASK access = KEY_READ);
  // `subKey` of the key at `parentPath`.
  NTSTATUS Open(PCUNICODE_STRING parentPath, PCWSTR subKey, ACCESS_MASK access = KEY_READ);
  void Close();
  bool IsOpen() const { return handle_ != nullptr; }
  HANDLE Handle() const { return handle_; }

  // A REG_DWORD value: STATUS_OBJECT_NAME_NOT_FOUND when missing, STATUS_OBJECT_TYPE_MISMATCH
  // for another type or size.
  NTSTATUS QueryValue(PCWSTR name, ULONG& value);
  // Any value's data: `needed` gets its size; STATUS_BUFFER_OVERFLOW when it does not fit.
  NTSTATUS QueryValue(PCWSTR name, PULONG type, PVOID data, ULONG size, PULONG needed);
  NTSTATUS WriteValue(PCWSTR name, ULONG value);

 private:
  HANDLE handle_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// The device object below a function device.
class LowerDevice {
 public:
  virtual ~LowerDevice() = default;
  // Attaches `self` to the top of the stack of `pdo`: STATUS_NO_SUCH_DEVICE when refused.
  NTSTATUS Attach(PDEVICE_OBJECT self, PDEVICE_OBJECT pdo);
  void Detach();
  bool IsAttached() const { return top_ != nullptr; }
  PDEVICE_OBJECT TopOfStack() const { return top_; }
  PDEVICE_OBJECT Pdo() const { return pdo_; }

  // Skips this driver's stack location and calls the lower device.
  NTSTATUS PassDown(PIRP irp);
  // Copies the stack location down, calls the lower device and waits (PASSIVE_LEVEL);
  // answers the lower stack's status. The request is this driver's again afterwards.
  NTSTATUS ForwardAndWait(PIRP irp);
  // PoStartNextPowerIrp, skip, PoCallDriver.
  NTSTATUS PassDownPower(PIRP irp);

 protected:
  PDEVICE_OBJECT self_ = nullptr;
  PDEVICE_OBJECT top_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
};

// ---------------------------------------------------------------------------------------
enum class DeviceState { NotStarted, Started, StopPending, Stopped, RemovePending, SurpriseRemoved, Removed };

struct PnpPolicy {
  bool readCapabilitiesAfterStart = true;
  bool refuseQueryStopWhileOpen = false;
  bool refuseQueryRemoveWhileOpen = false;
};

struct PowerPolicy {
  bool refuseSystemQueryWhileOpen = false;
  bool powerDownOnLastClose = false;
  bool powerUpBeforeDispatch = false;
  bool powerUpOnSystemWorking = true;
};

struct DeviceHeader;

class PnpDevice {
 public:
  // Creates a device object of `driver` with room for a T and constructs T in it as
  // T(deviceObject, args...). `name` ("\Device\X") may be null for an unnamed device,
  // whose name the system generates; `link` ("\DosDevices\X" or "\??\X") may be null. The
  // device object gets DO_DIRECT_IO and DO_POWER_PAGABLE and keeps DO_DEVICE_INITIALIZING
  // for the driver to clear. Answers the creation's status; *out is the new object.
  template <class T, class... A>
  static NTSTATUS Create(Driver* driver, PCWSTR name, PCWSTR link, DEVICE_TYPE type, ULONG characteristics,
                         BOOLEAN exclusive, T** out, A&&... args) {
    void* storage = nullptr;
    PDEVICE_OBJECT devobj = nullptr;
    NTSTATUS st = CreateObject(driver, sizeof(T), name, link, type, characteristics, exclusive, &devobj, &storage);
    if (!NT_SUCCESS(st)) return st;
    T* obj = new (storage) T(devobj, static_cast<A&&>(args)...);
    Adopt(devobj, obj);
    *out = obj;
    return STATUS_SUCCESS;
  }

  explicit PnpDevice(PDEVICE_OBJECT self);
  virtual ~PnpDevice();

  // Tears down a device that never joined Plug and Play (a construction that failed):
  // detaches, deletes the link, destroys the object and deletes the device object.
  void Destroy();

  PDEVICE_OBJECT DeviceObject() const { return self_; }
  static PnpDevice* FromDeviceObject(PDEVICE_OBJECT d);
  DeviceState State() const;
  ULONG OpenHandles() const;

  NTSTATUS ConstructionStatus() const { return constructionStatus_; }
  void SetConstructionStatus(NTSTATUS s) { constructionStatus_ = s; }

  // The target of every pass-down; none for a bus device.
  void SetLowerDevice(LowerDevice* lower) { lower_ = lower; }
  LowerDevice* Lower() const { return lower_; }
  bool IsBusDevice() const { return lower_ == nullptr; }

  // The standard policies (the kit's defaults above); the driver changes fields after.
  void SetPnpPolicy() { pnp_ = PnpPolicy{}; }
  void SetPowerPolicy() { power_ = PowerPolicy{}; }
  PnpPolicy& GetPnpPolicy() { return pnp_; }
  PowerPolicy& GetPowerPolicy() { return power_; }

  DEVICE_CAPABILITIES& Capabilities() { return caps_; }
  DEVICE_POWER_STATE PowerState() const { return powerState_; }
  // Records `s` and tells the power manager.
  void SetPowerState(DEVICE_POWER_STATE s);

  // In HandleRemoveDevice: whether the device object goes (function devices always go).
  void RequestDeletion() { deleteOnRemove_ = true; }
  void KeepAfterRemove() { deleteOnRemove_ = false; }

  // ---- request operations. Each owns the request: it completes it or passes it down.
  virtual NTSTATUS Create(PIRP irp);
  virtual NTSTATUS Close(PIRP irp);
  virtual NTSTATUS CleanUp(PIRP irp);
  virtual NTSTATUS Read(PIRP irp);
  virtual NTSTATUS Write(PIRP irp);
  virtual NTSTATUS DeviceControl(PIRP irp);
  virtual NTSTATUS InternalDeviceControl(PIRP irp);
  virtual NTSTATUS FlushBuffers(PIRP irp);
  virtual NTSTATUS SystemControl(PIRP irp);  // default: pass down / complete unchanged
  virtual NTSTATUS Shutdown(PIRP irp);

  // ---- Plug and Play hooks of the policy minors: answer a status, the kit goes on.
  virtual NTSTATUS HandleStartDevice(PIRP irp) { return STATUS_SUCCESS; }
  virtual NTSTATUS HandleQueryStopDevice(PIRP irp) { return STATUS_SUCCESS; }
  virtual NTSTATUS HandleCancelStopDevice(PIRP irp) { return STATUS_SUCCESS; }
  virtual NTSTATUS HandleStopDevice(PIRP irp) { return STATUS_SUCCESS; }
  virtual NTSTATUS HandleQueryRemoveDevice(PIRP irp) { return STATUS_SUCCESS; }
  virtual NTSTATUS HandleCancelRemoveDevice(PIRP irp) { return STATUS_SUCCESS; }
  virtual NTSTATUS HandleRemoveDevice(PIRP irp) { return STATUS_SUCCESS; }
  virtual NTSTATUS HandleSurpriseRemoval(PIRP irp) { return STATUS_SUCCESS; }

  // ---- other Plug and Play minors: own the request; the defaults call PassDownPnp.
  virtual NTSTATUS HandleQueryDeviceRelations(PIRP irp) { return PassDownPnp(irp); }
  virtual NTSTATUS HandleQueryInterface(PIRP irp) { return PassDownPnp(irp); }
  // Default: forwarded and waited for; the answer is kept in Capabilities().
  virtual NTSTATUS HandleQueryCapabilities(PIRP irp);
  virtual NTSTATUS HandleQueryResources(PIRP irp) { return PassDownPnp(irp); }
  virtual NTSTATUS HandleQueryResourceRequirements(PIRP irp) { return PassDownPnp(irp); }
  virtual NTSTATUS HandleQueryDeviceText(PIRP irp) { return PassDownPnp(irp); }
  virtual NTSTATUS HandleFilterResourceRequirements(PIRP irp) { return PassDownPnp(irp); }
  virtual NTSTATUS HandleQueryId(PIRP irp) { return PassDownPnp(irp); }
  virtual NTSTATUS HandleQueryPnpDeviceState(PIRP irp) { return PassDownPnp(irp); }
  virtual NTSTATUS HandleQueryBusInformation(PIRP irp) { return PassDownPnp(irp); }
  virtual NTSTATUS HandleDeviceUsageNotification(PIRP irp) { return PassDownPnp(irp); }
  // Every minor without a handler of its own. Default: pass down (function device) or
  // complete with the status the request came with (bus device).
  virtual NTSTATUS PassDownPnp(PIRP irp);

  // ---- power hooks (answer a status; the kit carries the request on) and the default.
  virtual NTSTATUS HandleSetPower(PIRP irp) { return STATUS_SUCCESS; }
  virtual NTSTATUS HandleQueryPower(PIRP irp) { return STATUS_SUCCESS; }
  virtual NTSTATUS PassDownPower(PIRP irp);

  // The kit's dispatch of one request to this device.
  NTSTATUS Dispatch(PIRP irp);

 protected:
  static NTSTATUS CreateObject(Driver* driver, size_t objectSize, PCWSTR name, PCWSTR link, DEVICE_TYPE type,
                               ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* devobj, void** storage);
  static void Adopt(PDEVICE_OBJECT devobj, PnpDevice* obj);

 private:
  NTSTATUS DispatchPnp(PIRP irp);
  NTSTATUS DispatchPower(PIRP irp);
  NTSTATUS PolicyRequest(PIRP irp, NTSTATUS (PnpDevice::*hook)(PIRP), bool forwardFirst);
  NTSTATUS Remove(PIRP irp);
  void ReadCapabilities();
  void RequestDevicePower(DEVICE_POWER_STATE d, bool wait);
  static NTSTATUS SystemPowerDone(PDEVICE_OBJECT, PIRP irp, PVOID ctx);
  static VOID DevicePowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID ctx, PIO_STATUS_BLOCK);
  static NTSTATUS DevicePowerUpDone(PDEVICE_OBJECT, PIRP irp, PVOID ctx);
  void TearDown();
  DeviceHeader* Header() const;

  PDEVICE_OBJECT self_;
  LowerDevice* lower_ = nullptr;
  PnpPolicy pnp_;
  PowerPolicy power_;
  DEVICE_CAPABILITIES caps_;
  DEVICE_POWER_STATE powerState_ = PowerDeviceD0;
  NTSTATUS constructionStatus_ = STATUS_SUCCESS;
  bool deleteOnRemove_ = true;
  bool powerUpWanted_ = false;
};

}  // namespace kit
