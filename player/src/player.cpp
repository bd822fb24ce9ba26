/*
 * Simulates a player on a USB bus as a state machine driven by the host's transfers. A bulk OUT
 * packet goes to the handler for the current mode, which may start a data phase that later
 * transfers carry on, with injected faults able to delay, damage or end it. State sits in one Impl
 * behind a mutex, and calls to the host are queued while it is held and run after its release.
 * Attaching starts a new bus session and puts the pending mode into force; timers from an earlier
 * session recognise it by the generation number and do nothing.
 */
#include "player/player.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "player_impl.h"

namespace avplayer {

namespace {
// Beyond this many entries the oldest one is dropped for each new one.
constexpr size_t kLogLimit = 100000;

NandGeometry ResolveGeometry(const PlayerSettings& s) {
  // An explicit geometry wins over the identification bytes. If neither gives a size, this throws
  // before the flash image is opened.
  if (s.nandGeometry) return *s.nandGeometry;
  auto g = NandGeometryForId(s.nandMaker, s.nandDevice);
  if (!g) throw std::invalid_argument("the flash identification names no known size; give nandGeometry");
  return *g;
}
}  // namespace

std::string DescribeMode(PlayerMode m) {
  switch (m) {
    case PlayerMode::Normal: return "normal";
    case PlayerMode::Recovery: return "recovery";
    case PlayerMode::MassStorage: return "mass-storage";
  }
  // Reached for a value outside the enumeration.
  return "?";
}

Player::Impl::Impl(PlayerSettings settings) : s(std::move(settings)) {
  nand = std::make_unique<NandFlash>(s.flashImagePath, ResolveGeometry(s), s.freshFlash, s.factoryBadBlocks);
  card = std::make_unique<Card>(s.card);
  disk = std::make_unique<ImageFile>(s.diskImagePath, uint64_t{s.diskSectors} * 512, s.freshDisk);
  mode = nextMode = s.mode;
}

// ---- log ------------------------------------------------------------------------------

LogEntry& Player::Impl::NewEntry(std::vector<uint8_t> command) {
  if (log.size() >= kLogLimit) log.pop_front();
  LogEntry e;
  e.seq = ++seq;
  e.timeNs = Now();
  e.mode = mode;
  e.command = std::move(command);
  // A command counts as successful until something sets another outcome.
  e.outcome = "ok";
  log.push_back(std::move(e));
  // Later steps add name, data size and outcome through this pointer. It is null between commands,
  // so users of it check first.
  current = &log.back();
  return log.back();
}

void Player::Impl::EndCommand(const std::string& outcome) {
  // An empty text keeps the outcome already recorded.
  if (current && !outcome.empty()) current->outcome = outcome;
  current = nullptr;
}

// ---- faults ---------------------------------------------------------------------------

std::vector<Fault> Player::Impl::MatchFaults(std::optional<uint8_t> cls, uint8_t opcode) {
  std::vector<Fault> hit;
  for (auto it = faults.begin(); it != faults.end();) {
    const Fault& f = it->f;
    bool matches = (!f.opcode || *f.opcode == opcode) && (!f.cls || (cls && *f.cls == *cls));
    // A fault fires from its nth match on, for times matches. With nth 3 and times 2, the third
    // and fourth matching commands are hit and the fault is then removed. With times 0 it stays
    // armed.
    if (matches && ++it->seen >= f.nth) {
      hit.push_back(f);
      if (f.times != 0 && ++it->hits >= f.times) {
        it = faults.erase(it);
        continue;
      }
    }
    ++it;
  }
  active = ActiveFaults{};
  for (const Fault& f : hit) {
    // Short and FlipBits alter the reply, so they are kept whichever phase they were armed for.
    // Other kinds reach the data phase only when armed for it.
    if (f.phase != FaultPhase::Data && f.kind != FaultKind::Short && f.kind != FaultKind::FlipBits) continue;
    switch (f.kind) {
      case FaultKind::Error: active.error = true; break;
      case FaultKind::Stall: active.stall = true; break;
      case FaultKind::NeverAnswer: active.hang = true; break;
      case FaultKind::Late: active.lateNs += f.lateNs; break;
      case FaultKind::Short: active.shortReply = true, active.shortBytes = f.shortBytes; break;
      case FaultKind::FlipBits: active.flips.push_back({f.flipOffset, f.flipMask}); break;
      case FaultKind::Unplug:
        active.unplug = true;
        active.reattach = f.reattach;
        active.reattachNs = f.reattachNs;
        break;
    }
  }
  return hit;
}

// A returned value ends the command before it runs; nullopt lets it go on. Delays add up as the
// list is walked, while the first fault of an ending kind stops the walk.
std::optional<Xfer> Player::Impl::ApplyCommandFaults(const std::vector<Fault>& hit) {
  for (const Fault& f : hit) {
    if (f.phase != FaultPhase::Command) continue;
    switch (f.kind) {
      case FaultKind::Error:
        EndCommand("fault: transfer error");
        return Xfer::Error;
      case FaultKind::Stall:
        haltOut = true;
        EndCommand("fault: stall");
        return Xfer::Stall;
      case FaultKind::Unplug: return UnplugNow(f.reattach, f.reattachNs);
      case FaultKind::NeverAnswer:
        // The packet itself is still taken with Ok. The hang shows afterwards, when hung makes
        // further transfers come back as Nak until the bus state is reset.
        hung = true;
        EndCommand("fault: firmware hangs");
        return Xfer::Ok;
      case FaultKind::Late:
        commandLateNs += f.lateNs;
        break;
      case FaultKind::Short:
      case FaultKind::FlipBits:
        break;  // these act on the reply
    }
  }
  return std::nullopt;
}

// ---- data phases ----------------------------------------------------------------------

void Player::Impl::StartReply(std::vector<uint8_t> bytes) {
  // Rounds up to whole packets with zero bytes; a length that is already a multiple stays as it
  // is.
  bytes.resize((bytes.size() + kPacket - 1) / kPacket * kPacket, 0);
  auto shared = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  // The closure shares ownership of the bytes, so they live as long as the stream that reads them.
  StartIn(shared->size(), [shared](uint64_t off, std::span<uint8_t> outb) {
    std::copy_n(shared->begin() + static_cast<ptrdiff_t>(off), outb.size(), outb.begin());
  });
}

void Player::Impl::StartIn(uint64_t total, std::function<void(uint64_t, std::span<uint8_t>)> produce) {
  in = InStream{total, 0, std::move(produce)};
  // A reply of zero bytes has no data phase, so the next packet is taken as a command.
  phase = total ? Phase::DataIn : Phase::Idle;
  Wake();
}

void Player::Impl::StartOut(uint64_t total, std::function<void(uint64_t, std::span<const uint8_t>)> consume,
                            std::function<void()> finish) {
  out = OutStream{total, 0, std::move(consume), std::move(finish)};
  phase = Phase::DataOut;
  if (total == 0) {
    // Idle is set before finish runs, because finish may start a reply and must not have its new
    // phase overwritten. DataOut keeps the same order.
    phase = Phase::Idle;
    if (out.finish) out.finish();
  }
  Wake();
}

// Drops whatever is in progress. The log note is added only when a data phase was open and the
// entry has not been closed, so callers that want their own wording call EndCommand first.
void Player::Impl::AbortCommand() {
  if (phase != Phase::Idle && current) EndCommand(current->outcome + " (aborted)");
  phase = Phase::Idle;
  in = InStream{};
  out = OutStream{};
  active = ActiveFaults{};
  current = nullptr;
}

Xfer Player::Impl::UnplugNow(bool reattach, uint64_t reattachNs) {
  EndCommand("fault: unplug");
  // Pulled: nothing answers on the bulk pipes any more, not even after a reset, until the
  // player has left the bus.
  leaving = true;
  auto* h = host;
  // Queued because the mutex is held here. Section passes the request to the host after unlocking.
  if (h) deferred.push_back([h, reattach, reattachNs] { h->RequestDetach(reattach, reattachNs); });
  return Xfer::NoResponse;
}

// Asks the host to try again after ns. The timer holds a weak pointer, so it neither keeps Impl
// alive nor touches it once destroyed.
void Player::Impl::WakeAfter(uint64_t ns) {
  if (!host) return;
  auto* h = host;
  const uint64_t gen = generation;
  std::weak_ptr<Impl> weak = self;
  deferred.push_back([h, gen, ns, weak] {
    h->CallAfter(ns, [h, gen, weak] {
      auto me = weak.lock();
      if (!me) return;
      {
        std::lock_guard<std::mutex> lock(me->mu);
        // Attaching and detaching both raise the number, so a timer set in one session cannot wake
        // the next.
        if (me->generation != gen) return;  // the player left the bus meanwhile
      }
      h->Wake();
    });
  });
}

// Applies data-phase faults before the first bytes move. Unplug outranks error, then hang, stall
// and delay. nullopt means the transfer may proceed, and firstTransferDone keeps later transfers
// of the command from coming here.
std::optional<Xfer> Player::Impl::FirstTransferFault(bool& halt, const std::function<void(bool)>& stop) {
  if (active.unplug) {
    active.unplug = false;
    return UnplugNow(active.reattach, active.reattachNs);
  }
  if (active.error) {
    // Cleared so that the host's retry gets through: the error strikes one transfer.
    active.error = false;
    return Xfer::Error;
  }
  if (active.hang) {
    hung = true;
    stop(false);
    return Xfer::Nak;
  }
  if (active.stall) {
    halt = true;
    stop(true);
    return Xfer::Stall;
  }
  if (active.lateNs != 0) {
    // The delay becomes a fixed point in time and lateNs is zeroed, so retries do not restart it.
    // A delay of 5 ms begun at 100 ms answers Nak until 105 ms.
    lateUntil = Now() + active.lateNs;
    WakeAfter(active.lateNs);
    active.lateNs = 0;
  }
  if (Now() < lateUntil) return Xfer::Nak;
  active.firstTransferDone = true;
  return std::nullopt;
}

// EndCommand clears current, so the abort that follows a stall does not append its own note. A
// hang leaves the stream open, with hung blocking it.
void Player::Impl::StopCommandForFault(bool stalled) {
  EndCommand(stalled ? "fault: stall" : "fault: firmware hangs");
  if (stalled) AbortCommand();
}

Xfer Player::Impl::DataIn(std::span<uint8_t> buffer, size_t& actual, bool& done) {
  actual = 0;
  done = false;
  const bool first = !active.firstTransferDone;
  if (first)
    if (auto fault = FirstTransferFault(haltIn, [this](bool st) { StopCommandForFault(st); })) return *fault;
  // At most what the buffer takes and what the reply still has.
  uint64_t n = std::min<uint64_t>(buffer.size(), in.total - in.pos);
  bool cut = false;
  if (first && active.shortReply) {
    n = std::min<uint64_t>(n, active.shortBytes);
    cut = true;
  }
  in.produce(in.pos, buffer.first(static_cast<size_t>(n)));
  // Offsets count from the start of the reply, not of the transfer. With 64-byte transfers, offset
  // 70 falls in the second one, at byte 6.
  for (auto [off, mask] : active.flips)
    if (off >= in.pos && off < in.pos + n) buffer[static_cast<size_t>(off - in.pos)] ^= mask;
  in.pos += n;
  actual = static_cast<size_t>(n);
  if (cut) {
    if (current) current->outcome = "fault: short reply";
    // The rest of the reply is discarded. If 13 of 512 bytes are allowed, the host gets 13 and the
    // command is over.
    in.pos = in.total;
  }
  if (in.pos >= in.total) {
    done = true;
    phase = Phase::Idle;
    in = InStream{};
    current = nullptr;
    Wake();
  }
  return Xfer::Ok;
}

Xfer Player::Impl::DataOut(std::span<const uint8_t> data, bool& done) {
  done = false;
  if (!active.firstTransferDone)
    if (auto fault = FirstTransferFault(haltOut, [this](bool st) { StopCommandForFault(st); })) return *fault;
  uint64_t room = out.total - out.pos;
  // Data beyond the announced length stalls the pipe in strict mode; otherwise the surplus is cut
  // off and the transfer still succeeds.
  if (data.size() > room) {
    if (s.strict) {
      haltOut = true;
      EndCommand("refused: data phase longer than announced");
      AbortCommand();
      return Xfer::Stall;
    }
    data = data.first(static_cast<size_t>(room));
  }
  out.consume(out.pos, data);
  out.pos += data.size();
  if (current) current->dataBytes = out.pos;
  if (out.pos >= out.total) {
    done = true;
    // Moved out first, since resetting out below would destroy it before it could run.
    auto finish = std::move(out.finish);
    phase = Phase::Idle;
    out = OutStream{};
    if (finish) finish();
    current = nullptr;
    Wake();
  }
  return Xfer::Ok;
}

// ---- recovery ROM -----------------------------------------------------------------------

Xfer Player::Impl::RecoveryPiece(std::span<const uint8_t> piece) {
  // Keeps the first 24 bytes for the log; dataBytes records the full length.
  NewEntry(std::vector<uint8_t>(piece.begin(), piece.begin() + std::min<size_t>(piece.size(), 24)));
  current->name = "RECOVERY_PIECE";
  current->dataBytes = piece.size();
  // Pieces have no command class and count as opcode 0, so a fault that names a class, or another
  // opcode, does not match them.
  auto hit = MatchFaults(std::nullopt, 0);
  if (auto x = ApplyCommandFaults(hit)) return *x;
  if (booting) {
    EndCommand("ignored: image already taken");
    return Xfer::Ok;
  }
  recovery.insert(recovery.end(), piece.begin(), piece.end());
  // The image gathered so far is checked again after each piece, and this check decides when the
  // upload is complete.
  ImageCheckResult r = CheckRecoveryImage(recovery, s.recoveryMaxImage);
  if (r.state == ImageState::Incomplete) {
    EndCommand("ok: " + std::to_string(recovery.size()) + " bytes so far");
    return Xfer::Ok;
  }
  // Counts complete uploads, good or bad. The buffer is emptied so that the next piece begins a
  // new image.
  ++recoveryAttempts;
  lastImage = recovery;
  recovery.clear();
  // A well-formed image is still refused if a required one is set and the bytes differ from it.
  if (r.state == ImageState::Good && !s.requiredRecoveryImage.empty() && lastImage != s.requiredRecoveryImage) {
    r.state = ImageState::Bad;
    r.reason = "not the expected image";
  }
  if (r.state == ImageState::Bad) {
    lastVerdict = r.reason;
    EndCommand("image refused: " + r.reason);
    return Xfer::Ok;
  }
  lastVerdict = "good";
  EndCommand("image accepted: " + std::to_string(r.sections.size()) + " sections");
  booting = true;
  auto* h = host;
  const uint64_t gen = generation, boot = s.recoveryBootNs, off = s.recoveryOffBusNs;
  std::weak_ptr<Impl> weak = self;
  // Booting takes two steps: after boot ns the pending mode is set, then the host is asked to
  // detach and bring the player back after off ns. Attached puts the mode into force.
  deferred.push_back([h, gen, boot, off, weak] {
    h->CallAfter(boot, [h, gen, off, weak] {
      auto me = weak.lock();
      if (!me) return;
      {
        std::lock_guard<std::mutex> lock(me->mu);
        if (me->generation != gen) return;  // unplugged meanwhile: the image is lost
        me->nextMode = me->s.modeAfterRecovery;
      }
      // Called with the mutex released: a host that answers by calling Detached at once would
      // otherwise wait on a lock its own thread holds.
      h->RequestDetach(true, off);
    });
  });
  return Xfer::Ok;
}

// ---- bus --------------------------------------------------------------------------------

void Player::Impl::Wake() {
  if (!host) return;
  auto* h = host;
  deferred.push_back([h] { h->Wake(); });
}

// Returns transfer state to that of a fresh connection. Armed faults, the log, booting and leaving
// survive, so a bus reset neither cancels a running boot nor revives an unplugged player.
void Player::Impl::ResetBusState() {
  configuration = 0;
  haltIn = haltOut = false;
  hung = false;
  lateUntil = 0;
  commandLateNs = 0;
  heldOut = HeldOut{};
  AbortCommand();
  // A partly uploaded image is lost, and the host must send it again from the start.
  recovery.clear();
  msc = Msc{};
  msc.unitAttention = s.unitAttentionAtStart;
}

Player::Player(PlayerSettings settings) : impl_(std::make_shared<Impl>(std::move(settings))) {
  // Set here because no shared_ptr to Impl exists yet while its own constructor runs.
  impl_->self = impl_;
}
Player::~Player() = default;

namespace {
// Runs the host calls collected under the lock once it has been released.
class Section {
 public:
  explicit Section(Player::Impl& m) : m_(m), lock_(m.mu) {}
  // Takes the queue while still locked, then unlocks, so the calls may re-enter Player. They must
  // not throw, since an exception leaving a destructor ends the program.
  ~Section() {
    std::vector<std::function<void()>> calls;
    calls.swap(m_.deferred);
    lock_.unlock();
    for (auto& c : calls) c();
  }

 private:
  Player::Impl& m_;
  std::unique_lock<std::mutex> lock_;
};
}  // namespace

void Player::Attached(avplat::usb::IUsbDeviceHost* host) {
  Section g(*impl_);
  impl_->host = host;
  ++impl_->generation;
  // The one place where a pending mode takes effect, whether it came from Adjust or from a
  // recovery boot.
  impl_->mode = impl_->nextMode;
  impl_->booting = false;
  impl_->leaving = false;
  impl_->ResetBusState();
}

void Player::Detached() {
  Section g(*impl_);
  impl_->ResetBusState();
  impl_->host = nullptr;
  ++impl_->generation;
  // Calls still queued for the departing host are dropped before Section would run them.
  impl_->deferred.clear();
  impl_->nand->Flush();
}

void Player::BusReset() {
  Section g(*impl_);
  impl_->ResetBusState();
}

avplat::usb::Xfer Player::Control(const avplat::usb::SetupPacket& setup, std::span<uint8_t> data, size_t& actual) {
  Section g(*impl_);
  try {
    return impl_->Control(setup, data, actual);
  } catch (const std::exception&) {
    // Exceptions stop here, so the host sees a failed transfer with no data.
    actual = 0;
    return Xfer::Error;
  }
}

namespace {
// One bulk OUT transfer handed to the personality on the bus.
Xfer BulkOutNow(Player::Impl& m, std::span<const uint8_t> data);
}  // namespace

avplat::usb::Xfer Player::BulkOut(uint8_t endpoint, std::span<const uint8_t> data) {
  Section g(*impl_);
  Impl& m = *impl_;
  if ((m.s.requireConfiguration && m.configuration == 0) || m.leaving) return Xfer::NoResponse;
  if (endpoint != kEpOut) return Xfer::Stall;
  if (m.heldOut.active) {
    // A command packet taken late: the same transfer comes again until its time has passed.
    if (m.Now() < m.heldOut.until) return Xfer::Nak;
    m.heldOut.active = false;
    // The command already ran when its packet first arrived. The retry gets the stored result and
    // its data is not looked at, so nothing is executed twice.
    return m.heldOut.result;
  }
  const Xfer x = BulkOutNow(m, data);
  // With 2 ms of delay at 10 ms, the host gets Nak until 12 ms and then x. A transfer answered
  // with Nak is not held, because it was not taken.
  if (m.commandLateNs != 0 && x != Xfer::Nak) {
    m.heldOut = Impl::HeldOut{true, m.Now() + m.commandLateNs, x};
    m.WakeAfter(m.commandLateNs);
    m.commandLateNs = 0;
    return Xfer::Nak;
  }
  m.commandLateNs = 0;
  return x;
}

namespace {
Xfer BulkOutNow(Player::Impl& m, std::span<const uint8_t> data) {
  try {
    switch (m.mode) {
      case PlayerMode::MassStorage:
        // Goes straight to the mass-storage handler, ahead of the haltOut and hung checks made for
        // the other modes.
        return m.MscOut(data);
      case PlayerMode::Recovery:
        if (m.haltOut) return Xfer::Stall;
        if (m.hung) return Xfer::Nak;
        return m.RecoveryPiece(data);
      case PlayerMode::Normal:
        break;
    }
    if (m.haltOut) return Xfer::Stall;
    if (m.hung) return Xfer::Nak;
    if (m.phase == Player::Impl::Phase::DataOut) {
      bool done = false;
      return m.DataOut(data, done);
    }
    if (m.phase == Player::Impl::Phase::DataIn) {
      // A new packet while a reply is waiting is either put off until the reply has been read, or
      // replaces it, according to the setting.
      if (m.s.untakenReply == UntakenReply::Hold) return Xfer::Nak;
      if (m.current) m.EndCommand(m.current->outcome + " (reply not taken)");
      m.AbortCommand();
    }
    return m.FirmwareCommand(data);
  } catch (const std::exception& e) {
    // Logged before the abort, which clears current and would lose the reason.
    m.EndCommand(std::string("device error: ") + e.what());
    m.AbortCommand();
    return Xfer::Error;
  }
}
}  // namespace

avplat::usb::Xfer Player::BulkIn(uint8_t endpoint, std::span<uint8_t> buffer, size_t& actual) {
  Section g(*impl_);
  Impl& m = *impl_;
  actual = 0;
  if ((m.s.requireConfiguration && m.configuration == 0) || m.leaving) return Xfer::NoResponse;
  if (endpoint != kEpIn) return Xfer::Stall;
  try {
    if (m.mode == PlayerMode::MassStorage) return m.MscIn(buffer, actual);
    if (m.haltIn) return Xfer::Stall;
    // Nak means nothing to send yet. StartIn wakes the host when a reply becomes ready. Recovery
    // mode sends nothing on this pipe.
    if (m.hung || m.mode == PlayerMode::Recovery || m.phase != Impl::Phase::DataIn) return Xfer::Nak;
    bool done = false;
    return m.DataIn(buffer, actual, done);
  } catch (const std::exception& e) {
    m.EndCommand(std::string("device error: ") + e.what());
    m.AbortCommand();
    return Xfer::Error;
  }
}

// Reading resets the total, so time is reported once.
uint64_t Player::TakeBusyNs() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  uint64_t b = impl_->busy;
  impl_->busy = 0;
  return b;
}

void Player::Adjust(const std::function<void(PlayerSettings&)>& change) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  PlayerSettings next = impl_->s;
  // Works on a copy, so a change that throws leaves the settings untouched. It runs under the
  // mutex and must not call back into this Player.
  change(next);
  // The media stay as built.
  next.flashImagePath = impl_->s.flashImagePath;
  next.nandGeometry = impl_->s.nandGeometry;
  next.diskSectors = impl_->s.diskSectors;
  next.diskImagePath = impl_->s.diskImagePath;
  next.card.sectors = impl_->s.card.sectors;
  next.card.imagePath = impl_->s.card.imagePath;
  CardSettings& live = impl_->card->MutableSettings();
  const uint32_t sectors = live.sectors;
  const std::string path = live.imagePath;
  // The card has its own settings, so they are replaced too, with the size and path it was opened
  // with put back.
  live = next.card;
  live.sectors = sectors;
  live.imagePath = path;
  // Compared with the previous setting, not with the mode in force. After a recovery boot has
  // chosen the next mode, an Adjust that leaves mode alone does not undo that choice.
  impl_->nextMode = next.mode != impl_->s.mode ? next.mode : impl_->nextMode;
  impl_->s = std::move(next);
}

PlayerSettings Player::Settings() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->s;
}

PlayerMode Player::Mode() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->mode;
}

void Player::AddFault(const Fault& fault) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.push_back(Impl::Armed{fault});
}

void Player::ClearFaults() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.clear();
}

// The reference is valid while the Player lives. The mutex is not held during its use, so callers
// must keep that apart from bus traffic themselves.
NandFlash& Player::Flash() { return *impl_->nand; }
Card& Player::CardSlot() { return *impl_->card; }

void Player::FlushImages() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->nand->Flush();
  impl_->card->Flush();
  impl_->disk->Flush();
}

std::vector<LogEntry> Player::Log() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return {impl_->log.begin(), impl_->log.end()};
}

std::string Player::LogText() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::ostringstream os;
  for (const LogEntry& e : impl_->log) {
    // Two 20-digit numbers with the fixed characters and terminator need 46 bytes.
    char head[64];
    std::snprintf(head, sizeof head, "#%llu t=%llu ", static_cast<unsigned long long>(e.seq),
                  static_cast<unsigned long long>(e.timeNs));
    os << head << DescribeMode(e.mode) << ' ' << e.name << " [";
    for (size_t i = 0; i < e.command.size(); ++i) {
      // Space, two hex digits and the terminator.
      char b[4];
      std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", e.command[i]);
      os << b;
    }
    os << "] -> " << e.outcome;
    // Zero status and zero data are left out. A full line looks like "#7 t=1500 normal NAME [01
    // 02] -> ok status 5, 512 data bytes".
    if (e.status) os << " status " << e.status;
    if (e.dataBytes) os << ", " << e.dataBytes << " data bytes";
    os << '\n';
  }
  return os.str();
}

void Player::ClearLog() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->log.clear();
  // The pointer refers to an entry just removed. A command in progress carries on without being
  // logged, and numbering continues where it was.
  impl_->current = nullptr;
}

uint32_t Player::VendorRequests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->vendorRequests;
}

uint32_t Player::RecoveryAttempts() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->recoveryAttempts;
}

std::vector<uint8_t> Player::LastRecoveryImage() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->lastImage;
}

std::string Player::LastRecoveryVerdict() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->lastVerdict;
}

}  // namespace avplayer
