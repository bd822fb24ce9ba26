// Internals of the USB bus: ports, configurations, pipes and the transfer engine that
// runs on the bus thread. The hub driver (hub.cpp) turns requests into Transfers.
#pragma once
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <usbdi.h>
#include <usbdlib.h>

#include "platform/sched.h"
#include "platform/usbhost.h"

namespace avplat::usb {

struct Port;

struct PipeState {
  uintptr_t handle = 0;
  uint8_t address = 0;
  uint8_t type = USB_ENDPOINT_TYPE_BULK;
  uint16_t maxPacket = 64;
  uint8_t interval = 0;
  ULONG maxTransfer = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
  bool halted = false;
};

struct Configuration {
  uintptr_t handle = 0;
  std::vector<uint8_t> descriptor;
  uint8_t value = 0;
  std::vector<std::pair<uint8_t, uint8_t>> settings;  // (interface, alternate) chosen
  std::map<uintptr_t, PipeState> pipes;
};

enum class Op { Control, BulkIn, BulkOut, SelectConfiguration, AbortPipe, ResetPipe, ResetPort };

// One request on the bus.
struct Transfer {
  uint64_t seq = 0;
  PIRP irp = nullptr;
  PURB urb = nullptr;
  Op op = Op::Control;
  int queue = 0;  // endpoint address, or kManagementQueue
  uintptr_t pipe = 0;
  SetupPacket setup{};
  uint8_t* buffer = nullptr;
  ULONG length = 0;
  ULONG done = 0;
  bool shortOk = false;
  bool inProgress = false;  // the bus thread is working on it
  bool nak = false;         // waits for the device's Wake
};
constexpr int kManagementQueue = 0x100;

class PortHost;

struct Port {
  uint32_t number = 0;
  uint64_t generation = 0;  // counts attaches, so old device objects and hosts go stale
  enum class State { Empty, Attached, Gone } state = State::Empty;
  std::shared_ptr<IUsbDevice> device;
  PlugOptions options;
  bool enumerated = false;
  USB_DEVICE_DESCRIPTOR deviceDescriptor{};
  std::vector<uint8_t> firstConfiguration;
  PDEVICE_OBJECT pdo = nullptr;
  std::unique_ptr<Configuration> config;
  std::map<int, std::deque<Transfer*>> queues;
  uint64_t wakeGen = 0;
  Nanos lastDone = 0;
  PortHost* host = nullptr;
};

// The device object extension of a hub child.
struct PdoExtension {
  uint32_t magic;
  uint32_t port;
  uint64_t generation;
  bool surpriseRemoved;
  bool removeReceived;  // removed by Plug and Play while still attached: kept until unplug
  bool deleted;
  bool reported;        // handed to Plug and Play in the hub's bus relations
};
constexpr uint32_t kPdoMagic = 0x50425355;  // "USBP"

struct UsbBus::Impl {
  Impl();
  ~Impl();
  // ---- machine-level
  uint32_t Plug(std::shared_ptr<IUsbDevice> device, const PlugOptions& options, uint32_t wantPort);
  void Unplug(uint32_t port);

  // ---- requests from the hub driver (any thread, at most DISPATCH_LEVEL)
  // Queues `t` (owned by the bus from here); the IRP is marked pending by the caller.
  void Queue(uint32_t port, uint64_t generation, Transfer* t);
  bool PortConnected(uint32_t port, uint64_t generation);
  // Validates a URB's pipe handle and fills the transfer fields; answers a USBD status.
  USBD_STATUS PreparePipe(uint32_t port, uint64_t generation, uintptr_t handle, Transfer* t);
  static void CancelRoutine(PDEVICE_OBJECT device, PIRP irp);
  void OnPdoRemoved(uint32_t port, uint64_t generation);

  // ---- bus thread
  void ThreadBody();
  void RunTransfer(Port* port, Transfer* t);
  void RunControl(Port* port, Transfer* t);
  void RunBulk(Port* port, Transfer* t);
  void RunSelectConfiguration(Port* port, Transfer* t);
  void RunManagement(Port* port, Transfer* t);
  // Device-side steps (bus thread only).
  Xfer DeviceControl(Port* port, const SetupPacket& s, uint8_t* data, size_t& actual);
  void Enumerate(Port* port);
  void DetachDevice(Port* port);
  // Completes `t` now or, with the timing model, at `doneAt`; removes it from its queue.
  void Finish(Port* port, Transfer* t, USBD_STATUS status, Nanos doneAt);
  void Complete(Transfer* t, USBD_STATUS status);
  // Takes every transfer of `port` (those on `queue` only, if not -1) out of the queues
  // and completes them with `status`.
  void FlushLocked(Port* port, int queue, uintptr_t pipe, std::vector<Transfer*>& out);
  void CompleteAll(std::vector<Transfer*>& list, USBD_STATUS status);
  // Frames and completion time of `packets` packets starting now (timing model).
  Nanos Schedule(uint64_t packets, Nanos busyNs, Port* port);
  void RunOnBus(std::function<void()> fn);   // runs `fn` on the bus thread and waits
  void Post(std::function<void()> fn);        // runs `fn` on the bus thread later
  void PostAt(Nanos when, std::function<void()> fn);
  void Kick();
  void Log(WireRecord r);
  Port* PortLocked(uint32_t port, uint64_t generation);

  void CreateHub();
  PDEVICE_OBJECT CreatePdo(Port* port);

  mutable std::mutex mu;
  std::vector<std::unique_ptr<Port>> ports;  // index = number - 1
  std::vector<std::unique_ptr<PortHost>> hosts;
  std::deque<std::function<void()>> actions;
  std::multimap<Nanos, std::function<void()>> timed;
  uint64_t nextSeq = 1;
  uintptr_t nextHandle = 0x1000;
  // Pipe handles of configurations that are gone (replaced, unselected, unplugged): a URB
  // that still carries one is a driver fault (on Windows the handle is freed memory).
  std::set<uintptr_t> retiredPipes;
  void RetireLocked(Configuration* config);
  // Transfers of one attach of a port still queued at the bus.
  size_t OutstandingTransfers(uint32_t port, uint64_t generation);
  TimingModel timing;
  uint64_t curFrame = 0;
  uint32_t curSlot = 0;
  int failResets = 0;

  mutable std::mutex logMu;
  std::vector<WireRecord> wire;

  class WorkObject;
  std::unique_ptr<WorkObject> work;
  std::atomic<bool> pending{false};

  PDRIVER_OBJECT hubDriver = nullptr;
  PDEVICE_OBJECT hubPdo = nullptr;  // the root hub's device (its stack answers BusRelations)
  PDEVICE_OBJECT hubFdo = nullptr;
};

UsbBus::Impl* BusImpl();
static constexpr size_t kMaxPorts = 16;

}  // namespace avplat::usb
