// The bus thread: enumeration, transfers, timing and the wire log.
#include "bus.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ntos/kernel.h"
#include "platform/usbdesc.h"

namespace avplat::usb {

// ---------------------------------------------------------------------------------------
// Small helpers

class UsbBus::Impl::WorkObject : public Waitable {
 public:
  explicit WorkObject(Impl* b) : bus_(b) {}
  // Signalled for as long as pending is set. ThreadBody clears pending before it looks for work,
  // so a Kick that arrives during the search leaves this true and the next wait returns at once.
  bool IsSignaledLocked(const ThreadCtx*) const override { return bus_->pending.load(); }
  std::string Describe() const override { return "usb bus work"; }

 private:
  Impl* bus_;
};

namespace {

// A one-shot flag a machine thread can wait for.
class Flag : public Waitable {
 public:
  bool IsSignaledLocked(const ThreadCtx*) const override { return set_; }
  std::string Describe() const override { return "usb bus step"; }
  // The flag changes and the waiters wake under one hold of the scheduler lock, so a thread that
  // is just about to sleep in Wait cannot miss the change.
  void Set() {
    std::lock_guard<std::mutex> g(Scheduler::Get().Lock());
    set_ = true;
    WakeWaitersLocked();
  }
  void Wait() {
    Waitable* objs[] = {this};
    Scheduler::Get().Wait(objs, false, kForever, false, "usb bus step");
  }

 private:
  bool set_ = false;
};

std::string Hex2(uint8_t b) {
  char buf[4];
  snprintf(buf, sizeof buf, "%02x", b);
  return buf;
}

}  // namespace

// The IUsbDeviceHost of one attach of one port.
class PortHost : public IUsbDeviceHost {
 public:
  // Holds the port number and generation instead of a Port pointer. Each call looks the port up
  // again through PortLocked, so a device that kept its host after leaving cannot act on whatever
  // is plugged in next.
  PortHost(UsbBus::Impl* bus, uint32_t port, uint64_t generation) : bus_(bus), port_(port), gen_(generation) {}
  uint64_t NowNs() override { return Scheduler::Get().Now(); }
  // Makes every parked transfer of the port eligible again. The device may call this from inside
  // one of its own transfer calls, which is why no bus code holds mu while calling the device's
  // transfer methods.
  void Wake() override {
    {
      std::lock_guard<std::mutex> g(bus_->mu);
      Port* p = bus_->PortLocked(port_, gen_);
      if (!p) return;
      // Counts wakes so that Park can tell one came while the device call was still running. At
      // that moment the transfer is not yet marked nak, and clearing the flags alone would lose
      // the wake.
      ++p->wakeGen;
      for (auto& [q, list] : p->queues)
        for (Transfer* t : list) t->nak = false;
    }
    bus_->Kick();
  }
  // Returns at once; the check and the detach happen later on the bus thread. If this attach is
  // already over by then, nothing is unplugged and no reattach is scheduled.
  void RequestDetach(bool reattach, uint64_t reattachAfterNs) override {
    UsbBus::Impl* bus = bus_;
    const uint32_t port = port_;
    const uint64_t gen = gen_;
    bus->Post([bus, port, gen, reattach, reattachAfterNs] {
      std::shared_ptr<IUsbDevice> device;
      PlugOptions options;
      {
        std::lock_guard<std::mutex> g(bus->mu);
        Port* p = bus->PortLocked(port, gen);
        if (!p) return;
        // Copied now because Unplug drops the port's reference to the device. The copy keeps the
        // device alive until the reattach.
        device = p->device;
        options = p->options;
      }
      // Plug and Play runs on a thread of its own: its requests reach the bus thread.
      Scheduler::Get().StartThread("usb detach", [bus, port] { bus->Unplug(port); });
      if (reattach) {
        // The delay counts from this moment, not from the end of the unplug. If the old port is
        // still occupied when Plug runs, Plug takes the first free one instead.
        bus->PostAt(Scheduler::Get().Now() + reattachAfterNs, [bus, device, options, port] {
          Scheduler::Get().StartThread("usb reattach",
                                       [bus, device, options, port] { bus->Plug(device, options, port); });
        });
      }
    });
  }
  // Runs fn on the bus thread after the delay. The generation is tested when the delay has passed,
  // not now, so a call for a device that left, or was replaced on the same port, is dropped
  // silently.
  void CallAfter(uint64_t delayNs, std::function<void()> fn) override {
    UsbBus::Impl* bus = bus_;
    const uint32_t port = port_;
    const uint64_t gen = gen_;
    bus->PostAt(Scheduler::Get().Now() + delayNs, [bus, port, gen, fn = std::move(fn)] {
      {
        std::lock_guard<std::mutex> g(bus->mu);
        if (!bus->PortLocked(port, gen)) return;  // the device left meanwhile
      }
      // Called with mu released, so fn may use Wake, which takes mu itself.
      fn();
    });
  }

 private:
  UsbBus::Impl* bus_;
  uint32_t port_;
  uint64_t gen_;
};

// ---------------------------------------------------------------------------------------

const char* WireKindName(WireKind k) {
  switch (k) {
    case WireKind::Attach: return "Attach";
    case WireKind::Detach: return "Detach";
    case WireKind::BusReset: return "BusReset";
    case WireKind::Control: return "Control";
    case WireKind::BulkOut: return "BulkOut";
    case WireKind::BulkIn: return "BulkIn";
  }
  return "?";
}

static const char* XferName(Xfer x) {
  switch (x) {
    case Xfer::Ok: return "Ok";
    case Xfer::Nak: return "Nak";
    case Xfer::Stall: return "Stall";
    case Xfer::Error: return "Error";
    case Xfer::NoResponse: return "NoResponse";
  }
  return "?";
}

std::string FormatWireRecord(const WireRecord& r) {
  char head[160];
  // The remainder is padded to six digits. With a million nanoseconds to the millisecond, 1500042
  // prints as 1.500042ms.
  snprintf(head, sizeof head, "%llu.%06llums port %u %s", (unsigned long long)(r.timeNs / kNsPerMs),
           (unsigned long long)(r.timeNs % kNsPerMs), r.port, WireKindName(r.kind));
  std::string s = head;
  if (r.kind == WireKind::Control) {
    snprintf(head, sizeof head, " setup %02x %02x %04x %04x %04x", r.setup.bmRequestType, r.setup.bRequest,
             r.setup.wValue, r.setup.wIndex, r.setup.wLength);
    s += head;
  } else if (r.kind == WireKind::BulkIn || r.kind == WireKind::BulkOut) {
    snprintf(head, sizeof head, " ep 0x%02x", r.endpoint);
    s += head;
  }
  if (r.kind == WireKind::Control || r.kind == WireKind::BulkIn || r.kind == WireKind::BulkOut) {
    // Shows the bytes asked for, then the result and the bytes logged, as in "req 64 -> Ok 13".
    // Data is recorded only for Ok, so other results show 0.
    snprintf(head, sizeof head, " req %u -> %s %zu", r.requested, XferName(r.result), r.data.size());
    s += head;
    if (!r.data.empty()) {
      s += ":";
      for (size_t i = 0; i < r.data.size() && i < 16; ++i) s += " " + Hex2(r.data[i]);
      if (r.data.size() > 16) s += " ...";
    }
  }
  return s;
}

NTSTATUS UsbdStatusToNtStatus(USBD_STATUS s) {
  switch (s) {
    case USBD_STATUS_SUCCESS: return STATUS_SUCCESS;
    case USBD_STATUS_PENDING: return STATUS_PENDING;
    case USBD_STATUS_CANCELED: return STATUS_CANCELLED;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR:
    case USBD_STATUS_INTERFACE_NOT_FOUND:
    case USBD_STATUS_BUFFER_TOO_SMALL: return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_NO_MEMORY:
    case USBD_STATUS_INSUFFICIENT_RESOURCES: return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_DEVICE_GONE: return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_TIMEOUT: return STATUS_IO_TIMEOUT;
    case USBD_STATUS_NOT_SUPPORTED: return STATUS_NOT_SUPPORTED;
    // Codes without a case of their own, such as a stall, a CRC error or a halted endpoint, are
    // split by the sign test in USBD_SUCCESS. Errors among them become STATUS_UNSUCCESSFUL, so the
    // exact cause is found only in the URB.
    default: return USBD_SUCCESS(s) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  }
}

const char* UsbdStatusName(USBD_STATUS s) {
  switch (s) {
    case USBD_STATUS_SUCCESS: return "USBD_STATUS_SUCCESS";
    case USBD_STATUS_STALL_PID: return "USBD_STATUS_STALL_PID";
    case USBD_STATUS_DEV_NOT_RESPONDING: return "USBD_STATUS_DEV_NOT_RESPONDING";
    case USBD_STATUS_CRC: return "USBD_STATUS_CRC";
    case USBD_STATUS_ENDPOINT_HALTED: return "USBD_STATUS_ENDPOINT_HALTED";
    case USBD_STATUS_CANCELED: return "USBD_STATUS_CANCELED";
    case USBD_STATUS_ERROR_SHORT_TRANSFER: return "USBD_STATUS_ERROR_SHORT_TRANSFER";
    case USBD_STATUS_INVALID_PARAMETER: return "USBD_STATUS_INVALID_PARAMETER";
    case USBD_STATUS_INVALID_PIPE_HANDLE: return "USBD_STATUS_INVALID_PIPE_HANDLE";
    case USBD_STATUS_INVALID_URB_FUNCTION: return "USBD_STATUS_INVALID_URB_FUNCTION";
    case USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR: return "USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR";
    case USBD_STATUS_INTERFACE_NOT_FOUND: return "USBD_STATUS_INTERFACE_NOT_FOUND";
    case USBD_STATUS_SET_CONFIG_FAILED: return "USBD_STATUS_SET_CONFIG_FAILED";
    case USBD_STATUS_BUFFER_TOO_SMALL: return "USBD_STATUS_BUFFER_TOO_SMALL";
    case USBD_STATUS_DEVICE_GONE: return "USBD_STATUS_DEVICE_GONE";
    case USBD_STATUS_REQUEST_FAILED: return "USBD_STATUS_REQUEST_FAILED";
    default: return "USBD_STATUS_?";
  }
}

// ---------------------------------------------------------------------------------------
// The bus object

UsbBus::Impl::Impl() : work(std::make_unique<WorkObject>(this)) {
  // Ports are numbered from 1 while the vector counts from 0, so port n is ports[n - 1]. Zero is
  // left to mean no port, as in the result of Plug.
  ports.resize(kMaxPorts);
  for (size_t i = 0; i < kMaxPorts; ++i) {
    ports[i] = std::make_unique<Port>();
    ports[i]->number = (uint32_t)(i + 1);
  }
}

// Defined here, where WorkObject is a complete type, because destroying the bus destroys the work
// object too.
UsbBus::Impl::~Impl() = default;

// The caller holds mu, and the result is good only while it does. Null means a bad number, a port
// that is not attached, or another attach: a caller holding generation 3 gets null once the port
// has reached 4.
Port* UsbBus::Impl::PortLocked(uint32_t port, uint64_t generation) {
  if (port == 0 || port > ports.size()) return nullptr;
  Port* p = ports[port - 1].get();
  if (p->generation != generation || p->state != Port::State::Attached) return nullptr;
  return p;
}

// Sets pending before waking, so the bus thread either sees the flag when it tests the object or
// is woken from its sleep. It takes the scheduler lock, and the callers here release mu first.
void UsbBus::Impl::Kick() {
  pending.store(true);
  std::lock_guard<std::mutex> g(Scheduler::Get().Lock());
  work->WakeWaitersLocked();
}

// Queues fn for the bus thread in first-in, first-out order. It runs there without mu, so it may
// post more work or take the lock itself.
void UsbBus::Impl::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(mu);
    actions.push_back(std::move(fn));
  }
  Kick();
}

void UsbBus::Impl::PostAt(Nanos when, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(mu);
    timed.emplace(when, std::move(fn));
  }
  // Needed even though nothing is due yet: the bus thread may be sleeping towards a later time, or
  // forever, and has to work out its wait again.
  Kick();
}

// Blocks until fn has run on the bus thread, which is why capturing by reference is enough.
// Calling it from the bus thread would hang, since that thread would wait for itself.
void UsbBus::Impl::RunOnBus(std::function<void()> fn) {
  Flag done;
  Post([&] {
    fn();
    done.Set();
  });
  done.Wait();
}

void UsbBus::Impl::Log(WireRecord r) {
  // The log has a mutex of its own, so writing a record does not involve mu.
  std::lock_guard<std::mutex> g(logMu);
  wire.push_back(std::move(r));
}

// Handles one item per pass: first a timed action that is due, then a posted action, then a
// transfer. Device calls are made from here one at a time, so a slow one delays all ports.
void UsbBus::Impl::ThreadBody() {
  Scheduler& s = Scheduler::Get();
  for (;;) {
    // Must come before the search. Cleared afterwards, it could wipe out a Kick for work that was
    // added behind the search, and the thread would sleep on it.
    pending.store(false);
    const Nanos now = s.Now();
    std::function<void()> action;
    Port* port = nullptr;
    Transfer* transfer = nullptr;
    Nanos wait = kForever;
    {
      std::lock_guard<std::mutex> g(mu);
      if (!timed.empty() && timed.begin()->first <= now) {
        // Moved out of the container so that it can run after mu is released; actions take mu
        // themselves.
        action = std::move(timed.begin()->second);
        timed.erase(timed.begin());
      } else if (!actions.empty()) {
        action = std::move(actions.front());
        actions.pop_front();
      } else {
        // The ready transfer that came first.
        for (auto& p : ports) {
          if (p->state != Port::State::Attached) continue;
          for (auto& [q, list] : p->queues) {
            if (list.empty()) continue;
            // Only the head of a queue is considered, which keeps the transfers of one endpoint in
            // order. If the head of 0x81 is parked with seq 4, everything behind it waits, while
            // seq 7 at the head of 0x02 can still run.
            Transfer* t = list.front();
            if (t->nak || t->inProgress) continue;
            if (!transfer || t->seq < transfer->seq) {
              transfer = t;
              port = p.get();
            }
          }
        }
        // Set before mu is released. From here on CancelRoutine and FlushLocked leave the transfer
        // alone, and the bus thread must finish or park it.
        if (transfer) transfer->inProgress = true;
        // Greater than zero, because an entry already due would have been taken by the first
        // branch. With no timed work the wait stays kForever.
        if (!timed.empty()) wait = timed.begin()->first - now;
      }
    }
    if (action) {
      action();
      continue;
    }
    if (transfer) {
      RunTransfer(port, transfer);
      continue;
    }
    std::unique_lock<std::mutex> lock(s.Lock());
    Waitable* objs[] = {work.get()};
    s.WaitLocked(lock, objs, false, wait, false, "usb bus: waiting for requests");
  }
}

// ---------------------------------------------------------------------------------------
// Queues and completion

void UsbBus::Impl::Queue(uint32_t portNo, uint64_t generation, Transfer* t) {
  // Takes t over: it ends up in a queue or is completed and deleted, so the caller must not touch
  // it afterwards. Both completions happen after mu is released, because IoCompleteRequest runs
  // completion routines that may submit again.
  bool cancelNow = false, gone = false;
  {
    std::lock_guard<std::mutex> g(mu);
    Port* p = PortLocked(portNo, generation);
    if (!p) {
      gone = true;
    } else {
      // One counter serves all ports and queues, which lets the bus thread pick the oldest ready
      // transfer across endpoints.
      t->seq = nextSeq++;
      p->queues[t->queue].push_back(t);
      IoSetCancelRoutine(t->irp, &Impl::CancelRoutine);
      // The IRP may have been cancelled before the routine was installed, and then nobody would
      // call it. Getting the routine back means the cancel is ours to finish. Getting null means
      // CancelRoutine is already on its way and will find the transfer in the queue once mu is
      // free.
      if (t->irp->Cancel && IoSetCancelRoutine(t->irp, nullptr)) {
        auto& q = p->queues[t->queue];
        q.erase(std::find(q.begin(), q.end(), t));
        cancelNow = true;
      }
    }
  }
  if (gone) {
    Complete(t, USBD_STATUS_DEVICE_GONE);
    return;
  }
  if (cancelNow) {
    Complete(t, USBD_STATUS_CANCELED);
    return;
  }
  Kick();
}

void UsbBus::Impl::CancelRoutine(PDEVICE_OBJECT, PIRP irp) {
  // The I/O manager enters a cancel routine holding the cancel spin lock. It is released before
  // taking mu and completing the IRP.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Impl* bus = BusImpl();
  Transfer* found = nullptr;
  {
    std::lock_guard<std::mutex> g(bus->mu);
    for (auto& p : bus->ports) {
      for (auto& [q, list] : p->queues) {
        // Only the IRP is known here, so every queue of every port is searched. If no transfer has
        // it, another path has already taken the transfer, and nothing is completed a second time.
        auto it = std::find_if(list.begin(), list.end(), [&](Transfer* t) { return t->irp == irp; });
        if (it == list.end()) continue;
        // A transfer the bus thread holds is finished by the bus thread.
        if ((*it)->inProgress) return;
        found = *it;
        list.erase(it);
        break;
      }
      if (found) break;
    }
  }
  if (found) bus->Complete(found, USBD_STATUS_CANCELED);
}

// Ends the life of t, so no caller may use it afterwards. Call it without mu, since completion can
// lead straight back into Queue.
void UsbBus::Impl::Complete(Transfer* t, USBD_STATUS status) {
  PIRP irp = t->irp;
  if (t->urb) {
    t->urb->UrbHeader.Status = status;
    // The control URBs keep TransferBufferLength at the same place as the bulk one, so one member
    // serves both. A cancelled transfer reports 0 even if part of the data had arrived.
    if (t->op == Op::Control || t->op == Op::BulkIn || t->op == Op::BulkOut)
      t->urb->UrbBulkOrInterruptTransfer.TransferBufferLength = status == USBD_STATUS_CANCELED ? 0 : t->done;
  }
  irp->IoStatus.Status = UsbdStatusToNtStatus(status);
  // The byte count travels in the URB, not in the IRP.
  irp->IoStatus.Information = 0;
  delete t;
  KIRQL old;
  // Completion routines run at DISPATCH_LEVEL, as they can with a real host controller, and the
  // caller's level is restored afterwards.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  KeLowerIrql(old);
}

// Moves waiting transfers into out; the caller holds mu and completes them after releasing it.
// Queue -1 means every queue and pipe 0 every pipe: (0x81, 0) takes what waits on endpoint 0x81,
// (-1, h) what was sent to handle h. The transfer the bus thread is running stays, including the
// request that asked for the flush.
void UsbBus::Impl::FlushLocked(Port* p, int queue, uintptr_t pipe, std::vector<Transfer*>& out) {
  for (auto& [q, list] : p->queues) {
    if (queue != -1 && q != queue) continue;
    for (auto it = list.begin(); it != list.end();) {
      Transfer* t = *it;
      if (t->inProgress || (pipe && t->pipe != pipe)) {
        ++it;
        continue;
      }
      // A transfer whose cancel routine is already running is left for that routine.
      if (!IoSetCancelRoutine(t->irp, nullptr)) {
        ++it;
        continue;
      }
      out.push_back(t);
      it = list.erase(it);
    }
  }
}

void UsbBus::Impl::CompleteAll(std::vector<Transfer*>& list, USBD_STATUS status) {
  for (Transfer* t : list) Complete(t, status);
  // The pointers are dead by now, and Unplug uses the same list for a second flush.
  list.clear();
}

// Books packets into frames and returns when the last one is done. With 1 ms frames of 19 packets,
// 10 packets starting at slot 15 of frame 5 put 4 there and 6 in frame 6, so the result is 7 ms
// plus busyNs. The slots are shared by all ports. With timing off it returns the present time, and
// Finish completes at once.
Nanos UsbBus::Impl::Schedule(uint64_t packets, Nanos busyNs, Port* port) {
  const Nanos now = Scheduler::Get().Now();
  std::lock_guard<std::mutex> g(mu);
  if (!timing.enabled) return now;
  const uint64_t frame = now / timing.frameNs;
  // Moves forward only. When earlier transfers have booked frames ahead of the clock, new packets
  // queue up behind them.
  if (frame > curFrame) {
    curFrame = frame;
    curSlot = 0;
  }
  // A transfer without data still costs one packet.
  if (packets == 0) packets = 1;
  while (packets > 0) {
    if (curSlot >= timing.packetsPerFrame) {
      ++curFrame;
      curSlot = 0;
    }
    const uint64_t take = std::min<uint64_t>(packets, timing.packetsPerFrame - curSlot);
    curSlot += (uint32_t)take;
    packets -= take;
  }
  Nanos done = (curFrame + 1) * timing.frameNs + busyNs;
  // A transfer with a long busy time must not be overtaken by a later one on the same port. If the
  // last one ends at 9 ms, the next ends at 9 ms or later.
  done = std::max(done, port->lastDone);
  port->lastDone = done;
  return done;
}

// Takes the transfer out of its queue now but may complete it later, so the next one on the
// endpoint can start meanwhile. RunTransfer has already removed the cancel routine, so a cancel
// during the delay changes nothing. A doneAt of 0 completes immediately.
void UsbBus::Impl::Finish(Port* port, Transfer* t, USBD_STATUS status, Nanos doneAt) {
  {
    std::lock_guard<std::mutex> g(mu);
    auto& q = port->queues[t->queue];
    auto it = std::find(q.begin(), q.end(), t);
    if (it != q.end()) q.erase(it);
  }
  if (doneAt > Scheduler::Get().Now()) {
    PostAt(doneAt, [this, t, status] { Complete(t, status); });
  } else {
    Complete(t, status);
  }
}

// ---------------------------------------------------------------------------------------
// Transfers on the bus thread

Xfer UsbBus::Impl::DeviceControl(Port* port, const SetupPacket& s, uint8_t* data, size_t& actual) {
  // Runs on the bus thread without mu. The request goes to the device and then into the wire log,
  // whatever its result.
  actual = 0;
  std::vector<uint8_t> scratch;
  // The caller wants no data but the request has a data stage, so the device still gets a real
  // buffer of wLength bytes.
  if (!data && s.wLength) {
    scratch.resize(s.wLength);
    data = scratch.data();
  }
  Xfer x = port->device->Control(s, std::span<uint8_t>(data, s.wLength), actual);
  // The count comes from the device model. Limiting it to the buffer size keeps the log copy
  // below, and the callers, inside the buffer.
  if (actual > s.wLength) actual = s.wLength;
  WireRecord r;
  r.timeNs = Scheduler::Get().Now();
  r.port = port->number;
  r.kind = WireKind::Control;
  r.setup = s;
  r.result = x;
  r.requested = s.wLength;
  if (x == Xfer::Ok) {
    // Bit 0x80 marks a device-to-host request, where only the bytes returned count. In the other
    // direction the whole wLength was sent.
    const size_t n = (s.bmRequestType & 0x80) ? actual : s.wLength;
    r.data.assign(data, data + n);
  }
  Log(std::move(r));
  return x;
}

static USBD_STATUS StatusOf(Xfer x) {
  switch (x) {
    case Xfer::Ok: return USBD_STATUS_SUCCESS;
    case Xfer::Stall: return USBD_STATUS_STALL_PID;
    case Xfer::Error: return USBD_STATUS_CRC;
    case Xfer::NoResponse: return USBD_STATUS_DEV_NOT_RESPONDING;
    case Xfer::Nak: return USBD_STATUS_PENDING;
  }
  return USBD_STATUS_REQUEST_FAILED;
}

void UsbBus::Impl::RunTransfer(Port* port, Transfer* t) {
  // Removing the cancel routine makes the bus thread the sole owner for the length of the device
  // call. Park installs it again if the transfer has to wait.
  if (t->irp && !IoSetCancelRoutine(t->irp, nullptr)) {
    // IoCancelIrp got there first; its routine leaves the transfer to us.
    Finish(port, t, USBD_STATUS_CANCELED, 0);
    return;
  }
  switch (t->op) {
    case Op::Control: RunControl(port, t); break;
    case Op::BulkIn:
    case Op::BulkOut: RunBulk(port, t); break;
    case Op::SelectConfiguration: RunSelectConfiguration(port, t); break;
    // Operations unknown here go there too, and are refused with an invalid function status.
    default: RunManagement(port, t); break;
  }
}

// Puts a transfer the device NAKed back to wait for its Wake.
static void Park(UsbBus::Impl* bus, Port* port, Transfer* t, uint64_t wakeGenBefore) {
  Transfer* cancelled = nullptr;
  USBD_STATUS why = USBD_STATUS_CANCELED;
  bool waitsForWake = false;
  {
    std::lock_guard<std::mutex> g(bus->mu);
    // From here CancelRoutine and the bus thread's own search treat it as waiting again, so the
    // remaining state has to be settled under the same hold of mu.
    t->inProgress = false;
    // Unplug skipped this transfer while it was in progress, and its later flush would skip it too
    // because no cancel routine is set. It has to be completed here.
    if (port->state != Port::State::Attached) {
      // The device left during the call.
      auto& q = port->queues[t->queue];
      q.erase(std::find(q.begin(), q.end(), t));
      cancelled = t;
      why = USBD_STATUS_DEVICE_GONE;
    } else {
      // wakeGenBefore was read before the device was called. If it was 7 and is 8 now, the device
      // gained data after deciding to NAK; setting nak then would leave the transfer asleep until
      // some later Wake.
      t->nak = port->wakeGen == wakeGenBefore;  // a Wake during the call retries at once
      waitsForWake = t->nak;
      IoSetCancelRoutine(t->irp, &UsbBus::Impl::CancelRoutine);
      // Same test as in Queue: a cancel that came during the device call found no routine to run,
      // so it is picked up here.
      if (t->irp->Cancel && IoSetCancelRoutine(t->irp, nullptr)) {
        auto& q = port->queues[t->queue];
        q.erase(std::find(q.begin(), q.end(), t));
        cancelled = t;
      }
    }
  }
  // Once the lock is released the transfer may be gone (completed, or cancelled by another
  // thread): only what was read under the lock is used from here on.
  if (cancelled) bus->Complete(cancelled, why);
  if (!waitsForWake || cancelled) bus->Kick();
}

void UsbBus::Impl::RunControl(Port* port, Transfer* t) {
  uint64_t gen;
  {
    std::lock_guard<std::mutex> g(mu);
    // Read before the device call so that Park can detect a Wake made during it.
    gen = port->wakeGen;
  }
  size_t actual = 0;
  Xfer x = DeviceControl(port, t->setup, t->buffer, actual);
  const Nanos busy = port->device->TakeBusyNs();
  if (x == Xfer::Nak) {
    Park(this, port, t, gen);
    return;
  }
  // Device-to-host requests report what came back, the others all of wLength or nothing.
  t->done = (t->setup.bmRequestType & 0x80) ? (ULONG)actual : (x == Xfer::Ok ? t->setup.wLength : 0);
  // Two packets for the setup and status stages plus the data in packets of 64 bytes. 18 bytes
  // make 2 + 1 = 3, 130 bytes make 2 + 3 = 5, and no data makes 2.
  const uint64_t packets = 2 + (t->done + 63) / 64;
  Finish(port, t, StatusOf(x), Schedule(packets, busy, port));
}

void UsbBus::Impl::RunBulk(Port* port, Transfer* t) {
  PipeState pipe;
  bool valid = false;
  uint64_t gen;
  {
    std::lock_guard<std::mutex> g(mu);
    gen = port->wakeGen;
    if (port->config) {
      auto it = port->config->pipes.find(t->pipe);
      if (it != port->config->pipes.end()) {
        // A copy, because mu is not held during the device call. Changes to the pipe must go
        // through the map again.
        pipe = it->second;
        valid = true;
      }
    }
  }
  if (!valid) {
    Finish(port, t, USBD_STATUS_INVALID_PIPE_HANDLE, 0);
    return;
  }
  // A halted pipe answers without reaching the device until ResetPipe or ResetPort clears the
  // mark, or a new configuration brings new pipes.
  if (pipe.halted) {
    Finish(port, t, USBD_STATUS_ENDPOINT_HALTED, 0);
    return;
  }
  const bool in = USB_ENDPOINT_DIRECTION_IN(pipe.address);
  // A maximum packet size of 0 would divide by zero in the packet arithmetic below.
  const ULONG mps = pipe.maxPacket ? pipe.maxPacket : 64;
  WireRecord r;
  r.port = port->number;
  r.kind = in ? WireKind::BulkIn : WireKind::BulkOut;
  r.endpoint = pipe.address;
  Xfer x;
  size_t actual = 0;
  if (in) {
    // An IN transfer can take several passes, each continuing where the last one stopped. With
    // length 512 and 128 bytes done, the device is offered 384 bytes at offset 128. An OUT
    // transfer is offered whole each time.
    const ULONG remaining = t->length - t->done;
    r.requested = remaining;
    x = port->device->BulkIn(pipe.address, std::span<uint8_t>(t->buffer + t->done, remaining), actual);
    if (actual > remaining) actual = remaining;
    if (x == Xfer::Ok) r.data.assign(t->buffer + t->done, t->buffer + t->done + actual);
  } else {
    r.requested = t->length;
    x = port->device->BulkOut(pipe.address, std::span<const uint8_t>(t->buffer, t->length));
    if (x == Xfer::Ok) {
      actual = t->length;
      r.data.assign(t->buffer, t->buffer + t->length);
    }
  }
  const Nanos busy = port->device->TakeBusyNs();
  r.timeNs = Scheduler::Get().Now();
  r.result = x;
  Log(std::move(r));
  if (x == Xfer::Nak) {
    Park(this, port, t, gen);
    return;
  }
  if (x != Xfer::Ok) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (port->config) {
        auto it = port->config->pipes.find(t->pipe);
        // Any failure but a NAK halts the pipe, so the transfers queued behind this one fail too
        // until the pipe is reset.
        if (it != port->config->pipes.end()) it->second.halted = true;
      }
    }
    Finish(port, t, StatusOf(x), Schedule(1, busy, port));
    return;
  }
  // Rounded up: 130 bytes at 64 per packet make 3, and an empty transfer still takes one.
  const uint64_t packets = actual == 0 ? 1 : (actual + mps - 1) / mps;
  t->done += (ULONG)actual;
  // Booked even if the transfer goes on waiting below. The frame slots stay used, and lastDone
  // keeps the final completion from coming earlier than this part.
  const Nanos doneAt = Schedule(packets, busy, port);
  if (in && t->done < t->length) {
    // With 64-byte packets, 100 bytes end in a 36-byte packet and so end the transfer, while 128
    // of 512 bytes leave it open.
    if (actual == 0 || actual % mps != 0) {
      // A short packet ends the transfer. Without the short-transfer flag that is an error;
      // the pipe does not halt.
      Finish(port, t, t->shortOk ? USBD_STATUS_SUCCESS : USBD_STATUS_ERROR_SHORT_TRANSFER, doneAt);
      return;
    }
    // Whole packets but not all of them: the transfer goes on when the device has more.
    Park(this, port, t, gen);
    return;
  }
  Finish(port, t, USBD_STATUS_SUCCESS, doneAt);
}

void UsbBus::Impl::RunSelectConfiguration(Port* port, Transfer* t) {
  auto& sc = t->urb->UrbSelectConfiguration;
  std::vector<Transfer*> flushed;
  // Cancels what waits on the old pipes and retires their handles. The flushed transfers are only
  // collected here, since mu is held.
  auto dropConfig = [&] {
    std::lock_guard<std::mutex> g(mu);
    if (port->config)
      for (auto& [h, pipe] : port->config->pipes) FlushLocked(port, pipe.address, 0, flushed);
    RetireLocked(port->config.get());
    port->config.reset();
  };
  // No descriptor means unconfigure. The host side is dropped first, whatever the device then
  // answers.
  if (!sc.ConfigurationDescriptor) {
    dropConfig();
    CompleteAll(flushed, USBD_STATUS_CANCELED);
    SetupPacket s{0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0};
    size_t actual;
    Xfer x = DeviceControl(port, s, nullptr, actual);
    port->device->TakeBusyNs();
    sc.ConfigurationHandle = nullptr;
    Finish(port, t, x == Xfer::Ok ? USBD_STATUS_SUCCESS : USBD_STATUS_SET_CONFIG_FAILED, 0);
    return;
  }
  const auto* cd = sc.ConfigurationDescriptor;
  const auto* base = reinterpret_cast<const uint8_t*>(cd);
  // Checked before anything walks the descriptors, as the endpoint loop further down relies on the
  // result.
  if (CheckConfiguration(base, cd->wTotalLength) != DescriptorError::None) {
    Finish(port, t, USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR, 0);
    return;
  }
  auto config = std::make_unique<Configuration>();
  // The bus keeps its own copy, because the caller's descriptor need not outlive the request.
  config->descriptor.assign(base, base + cd->wTotalLength);
  config->value = cd->bConfigurationValue;
  // Walk one interface entry per interface of the configuration, inside the URB.
  const size_t urbLen = t->urb->UrbHeader.Length;
  size_t off = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
  auto* ucd = const_cast<PUSB_CONFIGURATION_DESCRIPTOR>(cd);
  struct Fill {
    PUSBD_INTERFACE_INFORMATION info;
    PUSB_INTERFACE_DESCRIPTOR id;
  };
  std::vector<Fill> fills;
  for (UCHAR i = 0; i < cd->bNumInterfaces; ++i) {
    // The fixed part of the entry has to lie inside the URB before its fields can be read.
    if (urbLen < off + offsetof(USBD_INTERFACE_INFORMATION, Pipes)) {
      Finish(port, t, USBD_STATUS_BUFFER_TOO_SMALL, 0);
      return;
    }
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<uint8_t*>(t->urb) + off);
    // The driver names the interface and alternate setting it wants in each entry; the -1
    // arguments match any class, subclass and protocol.
    auto* id = USBD_ParseConfigurationDescriptorEx(ucd, ucd, info->InterfaceNumber, info->AlternateSetting, -1, -1,
                                                   -1);
    if (!id) {
      Finish(port, t, USBD_STATUS_INTERFACE_NOT_FOUND, 0);
      return;
    }
    // The entry needs room for one pipe record per endpoint and has to end inside the URB. The
    // minimum also ensures that off moves forward on each pass.
    if (info->Length < GET_USBD_INTERFACE_SIZE(id->bNumEndpoints) || urbLen < off + info->Length) {
      Finish(port, t, USBD_STATUS_BUFFER_TOO_SMALL, 0);
      return;
    }
    fills.push_back({info, id});
    off += info->Length;
  }
  // Tell the device.
  SetupPacket s{0x00, USB_REQUEST_SET_CONFIGURATION, cd->bConfigurationValue, 0, 0};
  size_t actual;
  Xfer x = DeviceControl(port, s, nullptr, actual);
  for (const Fill& f : fills) {
    if (x != Xfer::Ok) break;
    // SET_CONFIGURATION leaves every interface at setting 0, so only other settings need a request
    // of their own.
    if (f.id->bAlternateSetting != 0) {
      SetupPacket si{0x01, USB_REQUEST_SET_INTERFACE, f.id->bAlternateSetting, f.id->bInterfaceNumber, 0};
      x = DeviceControl(port, si, nullptr, actual);
    }
  }
  // The busy time is read and dropped: this request completes without a simulated delay.
  port->device->TakeBusyNs();
  if (x != Xfer::Ok) {
    Finish(port, t, USBD_STATUS_SET_CONFIG_FAILED, 0);
    return;
  }
  // Fill the interface and pipe information and make the handles.
  {
    std::lock_guard<std::mutex> g(mu);
    // Configuration, interface and pipe handles come from one counter that only goes up. A handle
    // is therefore not handed out twice, and retiredPipes can recognise an old one.
    config->handle = nextHandle++;
    for (const Fill& f : fills) {
      PUSBD_INTERFACE_INFORMATION info = f.info;
      info->Class = f.id->bInterfaceClass;
      info->SubClass = f.id->bInterfaceSubClass;
      info->Protocol = f.id->bInterfaceProtocol;
      info->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(nextHandle++);
      info->NumberOfPipes = f.id->bNumEndpoints;
      config->settings.push_back({f.id->bInterfaceNumber, f.id->bAlternateSetting});
      // The search starts after the interface descriptor and then after each endpoint found, so
      // descriptors of other types in between are skipped.
      const auto* pos = reinterpret_cast<const uint8_t*>(f.id) + f.id->bLength;
      PUSBD_PIPE_INFORMATION pipes = info->Pipes;
      for (ULONG p = 0; p < f.id->bNumEndpoints; ++p) {
        auto* ed = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(
            USBD_ParseDescriptors(ucd, cd->wTotalLength, const_cast<uint8_t*>(pos), USB_ENDPOINT_DESCRIPTOR_TYPE));
        // The descriptor check guarantees the endpoints are there.
        PipeState ps;
        ps.handle = nextHandle++;
        ps.address = ed->bEndpointAddress;
        ps.type = ed->bmAttributes & USB_ENDPOINT_TYPE_MASK;
        ps.maxPacket = ed->wMaxPacketSize;
        ps.interval = ed->bInterval;
        // Zero means the driver did not choose a limit. The value used is written back to the URB,
        // and PreparePipe enforces it.
        ps.maxTransfer = pipes[p].MaximumTransferSize ? pipes[p].MaximumTransferSize
                                                      : USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        pipes[p].MaximumPacketSize = ps.maxPacket;
        pipes[p].EndpointAddress = ps.address;
        pipes[p].Interval = ps.interval;
        pipes[p].PipeType = (USBD_PIPE_TYPE)ps.type;
        pipes[p].PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(ps.handle);
        pipes[p].MaximumTransferSize = ps.maxTransfer;
        config->pipes[ps.handle] = ps;
        pos = reinterpret_cast<const uint8_t*>(ed) + ed->bLength;
      }
    }
    sc.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(config->handle);
    // The old pipes are flushed and retired under the same hold of mu that installs the new ones,
    // so no thread sees a mixture.
    if (port->config)
      for (auto& [h, pipe] : port->config->pipes) FlushLocked(port, pipe.address, 0, flushed);
    RetireLocked(port->config.get());
    port->config = std::move(config);
  }
  CompleteAll(flushed, USBD_STATUS_CANCELED);
  Finish(port, t, USBD_STATUS_SUCCESS, 0);
}

void UsbBus::Impl::RunManagement(Port* port, Transfer* t) {
  std::vector<Transfer*> flushed;
  switch (t->op) {
    case Op::AbortPipe: {
      {
        std::lock_guard<std::mutex> g(mu);
        FlushLocked(port, -1, t->pipe, flushed);
      }
      // The aborted transfers complete before the abort request itself, so the driver sees them
      // finished when the abort returns.
      CompleteAll(flushed, USBD_STATUS_CANCELED);
      Finish(port, t, USBD_STATUS_SUCCESS, 0);
      return;
    }
    case Op::ResetPipe: {
      uint8_t address = 0;
      {
        std::lock_guard<std::mutex> g(mu);
        auto it = port->config->pipes.find(t->pipe);
        if (it != port->config->pipes.end()) {
          // Lets RunBulk reach the device again. The request below clears the halt on the device's
          // side, and its answer becomes the status.
          it->second.halted = false;
          address = it->second.address;
        }
      }
      SetupPacket s{0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, address, 0};
      size_t actual;
      Xfer x = DeviceControl(port, s, nullptr, actual);
      port->device->TakeBusyNs();
      Finish(port, t, StatusOf(x), 0);
      return;
    }
    case Op::ResetPort: {
      bool fail;
      {
        std::lock_guard<std::mutex> g(mu);
        // failResets is a count of resets to refuse: at 2, the next two fail without touching the
        // device or the queues, and the third goes through.
        fail = failResets > 0;
        if (fail) --failResets;
        if (!fail) FlushLocked(port, -1, 0, flushed);
      }
      if (fail) {
        Finish(port, t, USBD_STATUS_REQUEST_FAILED, 0);
        return;
      }
      CompleteAll(flushed, USBD_STATUS_CANCELED);
      port->device->BusReset();
      Log({Scheduler::Get().Now(), port->number, WireKind::BusReset});
      size_t actual;
      // A reset device has lost its address, so it gets the port number again, the same one
      // Enumerate uses.
      DeviceControl(port, {0x00, USB_REQUEST_SET_ADDRESS, (uint16_t)port->number, 0, 0}, nullptr, actual);
      // The configuration and alternate settings the device had are selected again; every
      // handle stays valid.
      Xfer x = Xfer::Ok;
      std::vector<std::pair<uint8_t, uint8_t>> settings;
      uint8_t value = 0;
      {
        std::lock_guard<std::mutex> g(mu);
        if (port->config) {
          // Copied under mu for use in the requests below, which run without it. A value of 0
          // means that nothing was configured and nothing is selected again.
          value = port->config->value;
          settings = port->config->settings;
          for (auto& [h, pipe] : port->config->pipes) pipe.halted = false;
        }
      }
      if (value) {
        x = DeviceControl(port, {0x00, USB_REQUEST_SET_CONFIGURATION, value, 0, 0}, nullptr, actual);
        for (auto& [num, alt] : settings)
          if (x == Xfer::Ok && alt) x = DeviceControl(port, {0x01, USB_REQUEST_SET_INTERFACE, alt, num, 0}, nullptr, actual);
      }
      port->device->TakeBusyNs();
      Finish(port, t, x == Xfer::Ok ? USBD_STATUS_SUCCESS : USBD_STATUS_SET_CONFIG_FAILED, 0);
      return;
    }
    default: Finish(port, t, USBD_STATUS_INVALID_URB_FUNCTION, 0); return;
  }
}

void UsbBus::Impl::RetireLocked(Configuration* config) {
  if (!config) return;
  // Remembers the pipe handles so that PreparePipe can tell a handle that used to be valid from
  // one that never was. The caller holds mu.
  for (auto& [h, pipe] : config->pipes) retiredPipes.insert(h);
}

size_t UsbBus::Impl::OutstandingTransfers(uint32_t portNo, uint64_t generation) {
  std::lock_guard<std::mutex> g(mu);
  if (portNo == 0 || portNo > ports.size()) return 0;
  Port* p = ports[portNo - 1].get();
  // Unlike PortLocked this accepts a port that is going away, so transfers still queued during an
  // unplug are counted. Those already off the queue and waiting for their simulated end are not.
  if (p->generation != generation) return 0;
  size_t n = 0;
  for (auto& [q, list] : p->queues) n += list.size();
  return n;
}

// Call before Queue: it fills in the pipe and the queue that Queue relies on. The two take mu
// separately, so Queue checks the port again.
USBD_STATUS UsbBus::Impl::PreparePipe(uint32_t portNo, uint64_t generation, uintptr_t handle, Transfer* t) {
  bool stale = false;
  {
    std::lock_guard<std::mutex> g(mu);
    Port* p = PortLocked(portNo, generation);
    if (!p) return USBD_STATUS_DEVICE_GONE;
    // Without a configuration there is no map to search. The empty iterator only fills the
    // variable, as the next test looks at config first.
    auto it = p->config ? p->config->pipes.find(handle) : decltype(p->config->pipes.end()){};
    if (p->config && it != p->config->pipes.end()) {
      t->pipe = handle;
      // Queues are keyed by endpoint address, not by handle, so one endpoint has one order.
      t->queue = it->second.address;
      if (t->op == Op::BulkIn || t->op == Op::BulkOut) {
        if (t->length > it->second.maxTransfer) return USBD_STATUS_INVALID_PARAMETER;
        // The endpoint decides the direction, whichever of the two the caller had set.
        t->op = USB_ENDPOINT_DIRECTION_IN(it->second.address) ? Op::BulkIn : Op::BulkOut;
      }
      return USBD_STATUS_SUCCESS;
    }
    stale = retiredPipes.count(handle) != 0;
  }
  // Reported after mu is released. The caller gets the same status as for an unknown handle; the
  // finding only adds the reason.
  if (stale) {
    char text[128];
    snprintf(text, sizeof text, "URB on port %u with pipe handle %p of a configuration that is gone", portNo,
             (void*)handle);
    ntos::ReportFinding(ntos::finding::kStalePipeHandle, text);
  }
  return USBD_STATUS_INVALID_PIPE_HANDLE;
}

bool UsbBus::Impl::PortConnected(uint32_t port, uint64_t generation) {
  std::lock_guard<std::mutex> g(mu);
  return PortLocked(port, generation) != nullptr;
}

// ---------------------------------------------------------------------------------------
// Attach and detach

void UsbBus::Impl::Enumerate(Port* port) {
  // Runs on the bus thread, through RunOnBus in Plug. The device receives its host before anything
  // else, so it can call back from the reset onwards.
  port->device->Attached(port->host);
  Log({Scheduler::Get().Now(), port->number, WireKind::Attach});
  port->device->BusReset();
  Log({Scheduler::Get().Now(), port->number, WireKind::BusReset});
  size_t actual = 0;
  DeviceControl(port, {0x00, USB_REQUEST_SET_ADDRESS, (uint16_t)port->number, 0, 0}, nullptr, actual);
  USB_DEVICE_DESCRIPTOR dd{};
  Xfer x = DeviceControl(
      port, {0x80, USB_REQUEST_GET_DESCRIPTOR, USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(USB_DEVICE_DESCRIPTOR_TYPE, 0), 0,
             sizeof dd},
      reinterpret_cast<uint8_t*>(&dd), actual);
  // Only a complete device descriptor counts as success. A failed configuration read leaves ok set
  // and firstConfiguration empty.
  bool ok = x == Xfer::Ok && actual == sizeof dd && dd.bLength >= sizeof dd &&
            dd.bDescriptorType == USB_DEVICE_DESCRIPTOR_TYPE;
  std::vector<uint8_t> config;
  if (ok && dd.bNumConfigurations > 0) {
    // Read in two steps, because the total length is known only from the header: if that says 32,
    // the second request asks for 32 bytes.
    USB_CONFIGURATION_DESCRIPTOR cd{};
    x = DeviceControl(port,
                      {0x80, USB_REQUEST_GET_DESCRIPTOR,
                       USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0), 0, sizeof cd},
                      reinterpret_cast<uint8_t*>(&cd), actual);
    if (x == Xfer::Ok && actual == sizeof cd && cd.wTotalLength >= sizeof cd) {
      config.resize(cd.wTotalLength);
      x = DeviceControl(port,
                        {0x80, USB_REQUEST_GET_DESCRIPTOR,
                         USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0), 0,
                         cd.wTotalLength},
                        config.data(), actual);
      // Keeps just the bytes that arrived, or nothing after a failure.
      config.resize(x == Xfer::Ok ? actual : 0);
    }
  }
  port->device->TakeBusyNs();
  std::lock_guard<std::mutex> g(mu);
  port->enumerated = ok;
  port->deviceDescriptor = dd;
  port->firstConfiguration = std::move(config);
}

void UsbBus::Impl::DetachDevice(Port* port) {
  port->device->Detached();
  Log({Scheduler::Get().Now(), port->number, WireKind::Detach});
}

// Returns the port number, or 0 if no port is free. A number does not mean that enumeration
// worked. It waits for the bus thread and for Plug and Play, so it must not run on the bus thread.
uint32_t UsbBus::Impl::Plug(std::shared_ptr<IUsbDevice> device, const PlugOptions& options, uint32_t wantPort) {
  Port* port = nullptr;
  {
    std::lock_guard<std::mutex> g(mu);
    // The port asked for if it is free, else the first free one.
    if (wantPort && wantPort <= ports.size() && ports[wantPort - 1]->state == Port::State::Empty)
      port = ports[wantPort - 1].get();
    for (auto& p : ports) {
      if (port) break;
      if (p->state == Port::State::Empty) port = p.get();
    }
    if (!port) return 0;
    // Cuts off the hosts and the transfer requests of any earlier attach, since PortLocked
    // compares this number.
    ++port->generation;
    port->state = Port::State::Attached;
    port->device = std::move(device);
    port->options = options;
    port->enumerated = false;
    port->pdo = nullptr;
    RetireLocked(port->config.get());
    port->config.reset();
    port->queues.clear();
    port->lastDone = 0;
    // Appended and not removed on unplug, so a host pointer the device kept stays valid; its calls
    // just find no port.
    hosts.push_back(std::make_unique<PortHost>(this, port->number, port->generation));
    port->host = hosts.back().get();
  }
  RunOnBus([&] { Enumerate(port); });
  bool report = false;
  {
    std::lock_guard<std::mutex> g(mu);
    // The device may have been unplugged by another thread once enumeration ended, and then there
    // is nothing to report.
    report = port->enumerated && port->state == Port::State::Attached;
  }
  if (report) {
    PDEVICE_OBJECT pdo = CreatePdo(port);
    {
      std::lock_guard<std::mutex> g(mu);
      port->pdo = pdo;
    }
    if (pdo) {
      // Makes Plug and Play ask the hub for its children again, so the new PDO is stored in the
      // port first.
      IoInvalidateDeviceRelations(hubPdo, BusRelations);
      ntos::WaitForPnpIdle();
    }
  }
  return port->number;
}

// Waits for the bus thread, so it must run on another one. It does nothing if the port is not
// attached, which includes a second unplug while the first is under way.
void UsbBus::Impl::Unplug(uint32_t portNo) {
  Port* port = nullptr;
  std::vector<Transfer*> flushed;
  PDEVICE_OBJECT pdo = nullptr;
  {
    std::lock_guard<std::mutex> g(mu);
    if (portNo == 0 || portNo > ports.size()) return;
    port = ports[portNo - 1].get();
    if (port->state != Port::State::Attached) return;
    // Done first: PortLocked now fails, so no new transfer gets in behind the flush and Park
    // completes the one in progress.
    port->state = Port::State::Gone;
    FlushLocked(port, -1, 0, flushed);
    // Taken and cleared under mu, so just one caller deals with the object.
    pdo = port->pdo;
    port->pdo = nullptr;
  }
  CompleteAll(flushed, USBD_STATUS_DEVICE_GONE);
  // Runs once the bus thread is done with the transfer it held, if any.
  RunOnBus([&] { DetachDevice(port); });
  {
    std::lock_guard<std::mutex> g(mu);
    FlushLocked(port, -1, 0, flushed);
  }
  CompleteAll(flushed, USBD_STATUS_DEVICE_GONE);
  if (pdo) {
    auto* ext = static_cast<PdoExtension*>(pdo->DeviceExtension);
    bool known;
    {
      std::lock_guard<std::mutex> g(mu);
      known = ext->reported;
    }
    if (ext->removeReceived || !known) {
      // Plug and Play already removed it (the object waited for the device to leave), or
      // never saw it (the hub's own device did not start): the bus deletes it.
      ext->deleted = true;
      IoDeleteDevice(pdo);
    } else {
      ntos::UnplugDevice(pdo);
      ntos::WaitForPnpIdle();
    }
  }
  // The port becomes Empty only after Plug and Play is done with the old device, so Plug cannot
  // claim it earlier.
  std::lock_guard<std::mutex> g(mu);
  port->device.reset();
  RetireLocked(port->config.get());
  port->config.reset();
  port->queues.clear();
  port->state = Port::State::Empty;
}

}  // namespace avplat::usb
