// The USB function driver core: the driver object and the device class that both drivers
// (PlayUsb, AvMscDrv) build from it. See variant.h for what differs and README.md for the
// design.
#pragma once
#include <usb.h>
#include <usbdlib.h>
#include <usbioctl.h>
#include <wdm.h>

#include "PlayUsbChild.h"
#include "PlayUsbIoctl.h"
#include "configwalk.h"
#include "variant.h"

namespace usbfn {

// Device roles.
inline constexpr ULONG kRoleMain = 1;
inline constexpr ULONG kRoleChild = 2;

// Life of a device as its dispatch sees it. The state lives in the extension header, in
// front of the C++ object, so that a request arriving on a handle still open after the
// object was destroyed is refused without touching it.
enum class DeviceLife : LONG { NotStarted, Started, Stopped, SurpriseRemoved, Removed };

class USBFN_DEVICE;

struct ExtensionHeader {
  volatile LONG life;  // DeviceLife
  // Requests inside the driver's dispatch and transfers not yet completed; the removal
  // waits for it to reach zero before the object is destroyed.
  volatile LONG active;
  KEVENT idle;  // set when `active` drops to zero after the removal began
  USBFN_DEVICE* object;
};

// One pipe object: the endpoint the driver binds and, once a configuration is active, the
// handle the bus gave for it.
struct Pipe {
  UCHAR endpoint = 0;
  BOOLEAN bound = FALSE;
  ULONG maxTransfer = 0;
  USBD_PIPE_HANDLE handle = nullptr;
};

// One interface object: set up for an interface number, configuration value 1 and
// alternate setting 0; after activation it holds the class triple the bus reported.
struct Interface {
  BOOLEAN setUp = FALSE;
  UCHAR number = 0;
  BOOLEAN active = FALSE;
  UCHAR cls = 0, subClass = 0, protocol = 0;
};

// A transfer's completion context (nonpaged): the URB (built when the transfer is sent),
// the device, the requester, and what the ordering and the cleanup need to know. Fields
// after `refs` change only under the device's spin lock.
struct TransferContext {
  URB urb;
  USBFN_DEVICE* device;
  PIRP irp;
  PFILE_OBJECT file;    // the requester
  BOOLEAN command;      // a write of at most 64 bytes
  BOOLEAN write;
  ULONG length;         // what goes on the wire (at most the pipe's maximum)
  ULONGLONG exchange;   // the exchange it opened (commands only)
  volatile LONG refs;   // the transfer itself, and a canceller that holds the IRP
  BOOLEAN sent;         // handed to the sender
  BOOLEAN cancelAsked;  // a cleanup, stop or removal cancels it
  BOOLEAN cancelled;    // cancelled before it was sent: it is failed, not sent
  PKEVENT waiter;       // set when the transfer is back
  LIST_ENTRY link;      // the device's transfers
  LIST_ENTRY sendLink;  // the send queue
};

// The life and the activity count change by interlocked operations on any thread; they
// are read the same way.
inline LONG LifeOf(const ExtensionHeader* h) { return __atomic_load_n(&h->life, __ATOMIC_SEQ_CST); }
inline LONG ActivityOf(const ExtensionHeader* h) { return __atomic_load_n(&h->active, __ATOMIC_SEQ_CST); }

// Drops one unit of activity of a device (see ExtensionHeader).
void LeaveActivityOf(ExtensionHeader* h);
// The size of a device object's extension, and the device object placed in it (life
// NotStarted, no activity) for a new device object.
size_t DeviceObjectSize();
USBFN_DEVICE* PlaceDeviceObject(PDEVICE_OBJECT device);
// Removes the symbolic link of a unit.
void DeleteUnitLink(ULONG unit);

class USBFN_DRIVER {
 public:
  // Kit-style hooks, called from DriverEntry and the AddDevice routine.
  NTSTATUS InitDriver(PUNICODE_STRING serviceKeyPath);
  NTSTATUS AddDevice(PDEVICE_OBJECT pdo);
  void Unload();

  ULONG BreakOnEntry = 0;
  PDRIVER_OBJECT driverObject = nullptr;
  bool windows9x = false;
  UCHAR units[10] = {};
};
extern USBFN_DRIVER* g_driver;

class USBFN_DEVICE {
 public:
  USBFN_DEVICE(PDEVICE_OBJECT self, ExtensionHeader* header);
  ~USBFN_DEVICE();

  NTSTATUS ConstructMain(PDEVICE_OBJECT pdo, ULONG unit);

  // Dispatch, one per major function.
  NTSTATUS CreateClose(PIRP irp);
  NTSTATUS Read(PIRP irp);
  NTSTATUS Write(PIRP irp);
  NTSTATUS DeviceControl(PIRP irp);
  NTSTATUS InternalDeviceControl(PIRP irp);
  NTSTATUS SystemControl(PIRP irp);
  NTSTATUS Pnp(PIRP irp);
  NTSTATUS Power(PIRP irp);

  // Plug and Play.
  NTSTATUS HandleStartDevice(PIRP irp);
  NTSTATUS HandleStopDevice(PIRP irp);
  NTSTATUS HandleRemoveDevice(PIRP irp);
  NTSTATUS HandleSurpriseRemoval(PIRP irp);
  NTSTATUS HandleQueryDeviceRelations(PIRP irp);
  NTSTATUS HandleQueryCapabilities(PIRP irp);
  NTSTATUS HandleQueryPower(PIRP irp);
  NTSTATUS HandleSetPower(PIRP irp);
  NTSTATUS PassDownPnp(PIRP irp);
  NTSTATUS PassDownPower(PIRP irp);

  // Control codes.
  NTSTATUS GetUserData(PIRP irp);
  NTSTATUS SetUserData(PIRP irp);
  NTSTATUS ResetAndReconfigure(PIRP irp);
  NTSTATUS ResetPortAndReselect(PIRP reset);
  NTSTATUS GetParentDevice(PIRP irp);
  NTSTATUS RegisterChildContext(PIRP irp);
  NTSTATUS ClaimChildDevice(PIRP irp);
  NTSTATUS GetDeviceVersion(PIRP irp);
  NTSTATUS GetInterfaceSubClass(PIRP irp);
  NTSTATUS GetVidPid(PIRP irp);

  // Bulk path.
  NTSTATUS TransferComplete(PIRP irp, TransferContext* context);
  void SendParkedWrite();
  // Cleanup of a file: its parked writes and transfers end, then its exchange.
  void CleanupBulk(PFILE_OBJECT file);
  // Stop, removal: nothing more goes out, every transfer is aborted and waited for.
  void AbortTransfers();
  // Reconfigure: hold the sender off while the pipes change, then let it go again.
  void ClosePipes();
  void OpenPipes();

  // Called by the cancel routine of a parked write.
  void CancelParked(PIRP irp);

  // The child device (child.cpp): its Plug and Play and power requests, the main device's
  // part in creating and deleting it, and the registration it holds.
  NTSTATUS ChildPnp(PIRP irp);
  NTSTATUS ChildPower(PIRP irp);
  void DeleteChild();
  void AdoptRegistration(const ChildRegistration& r);

  PDEVICE_OBJECT DeviceObject() const { return m_self; }
  PDEVICE_OBJECT LowerDevice() const { return m_lower; }
  ExtensionHeader* Header() const { return m_header; }

  // Transfers in flight count as activity of the device (see ExtensionHeader).
  void EnterActivity();
  void LeaveActivity();

 private:
  // USB requests.
  NTSTATUS SubmitUrbSync(PURB urb);
  NTSTATUS ReadDeviceDescriptor(USB_DEVICE_DESCRIPTOR* out);
  NTSTATUS ActivateConfiguration();
  void DeactivateConfiguration();
  void ReleaseConfiguration();

  NTSTATUS CompleteNow(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);

  // Child device (child.cpp).
  bool IsMassStorage() const;
  void BuildBusRelations(PIRP irp);
  bool CreateChild();
  void ReportPowerToMiniport(DEVICE_POWER_STATE d);
  DEVICE_POWER_STATE DeviceStateFor(SYSTEM_POWER_STATE s) const;
  void ReleaseRegistration(bool freeObjects);
  void DestroyAndDelete(PDEVICE_OBJECT device);
  NTSTATUS ChildRemove(PIRP irp);
  NTSTATUS BuildChildIds(PIRP irp);
  NTSTATUS BuildChildDeviceText(PIRP irp);
  NTSTATUS BuildBusInformation(PIRP irp);
  NTSTATUS BuildChildResources(PIRP irp);
  NTSTATUS BuildChildRequirements(PIRP irp);
  NTSTATUS ProvideTranslatorInterface(PIRP irp);
  NTSTATUS BuildChildCapabilities(PIRP irp);
  NTSTATUS BuildTargetRelation(PIRP irp);
  NTSTATUS ForwardAndWait(PIRP irp);
  NTSTATUS Transfer(PIRP irp, bool write);

  // Ordering of command packets (see bulk.cpp). Every routine named *Locked runs with
  // m_lock held.
  void InitializeBulkPath();
  void QueueSendLocked(TransferContext* ctx);
  void StartExchangeLocked(TransferContext* ctx);
  void EndExchangeLocked();
  void EndExchangeOfLocked(PFILE_OBJECT owner);
  void SendQueued();
  void FlushParked(PFILE_OBJECT onlyFor, NTSTATUS status);
  void CancelTransfersOf(PFILE_OBJECT file);  // all of them when null
  void WaitForTransfersOf(PFILE_OBJECT file);

 public:
  // Fields, in the order the design gives them.
  ULONG m_unit = 0;
  ULONG m_vendorId = 0, m_productId = 0;
  PDEVICE_OBJECT m_lower = nullptr;  // the lower USB device (the hub's device object)
  Interface m_interfaces[kMaxInterfaces];
  Pipe m_firstPipe[kMaxInterfaces];
  Pipe m_secondPipe[kMaxInterfaces];
  ULONG HostLock = 0, FormatStatus = 0, RemovalAllowed = 1;
  PDEVICE_OBJECT m_pdo = nullptr;
  USBFN_DEVICE* m_childObject = nullptr;
  UCHAR m_childClaimed = 0;
  ULONG m_lastPowerState = PowerDeviceD0;
  PDEVICE_OBJECT m_childDevice = nullptr;
  volatile LONGLONG m_lastIoTime = 0;
  volatile LONG m_shortWritePending = 0;
  ULONG m_role = kRoleMain;
  USBFN_DEVICE* m_parent = nullptr;
  ChildRegistration m_registration{};
  UCHAR m_surpriseRemoved = 0;
  LONG m_translatorRefs = 0;

  // Base part.
  DEVICE_CAPABILITIES m_capabilities{};
  DEVICE_POWER_STATE m_powerState = PowerDeviceD0;

 private:
  PDEVICE_OBJECT m_self;
  ExtensionHeader* m_header;
  USBD_CONFIGURATION_HANDLE m_configHandle = nullptr;

  // The exchange: the lock; the parked writes in arrival order; the exchange the "command
  // sent" flag belongs to and its owner; the decided transfers, the send queue and its
  // sender; whether transfers may go out (the pipe handles, written only under the lock
  // while the sender is idle, are valid).
  KSPIN_LOCK m_lock = 0;
  LIST_ENTRY m_parked;
  ULONGLONG m_exchange = 0;
  PFILE_OBJECT m_exchangeOwner = nullptr;
  LIST_ENTRY m_transfers;
  LIST_ENTRY m_sendQueue;
  BOOLEAN m_sending = FALSE;
  BOOLEAN m_pipesOpen = FALSE;
  KEVENT m_senderIdle;   // set while no sender is at work
  KEVENT m_noTransfers;  // set while m_transfers is empty
  UCHAR m_numConfigurations = 1;
};

}  // namespace usbfn
