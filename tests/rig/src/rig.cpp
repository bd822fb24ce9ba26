// The rig's fixture: machine, kernel, drivers, players on the bus.
#include <stdlib.h>

#include <cstdio>
#include <stdexcept>

#include "ntos/kernel.h"
#include "platform/sched.h"
#include "usbfn_install.h"

#include "rig/rig.h"

namespace rig {

// Builds the simulated PC in a fixed order: machine, kernel, drivers, then players on the bus.
// Stack boots a machine of its own in a temporary folder, while RigTest gets its machine from
// MachineTest; both go through StartKernelAndDrivers, PlaceImages and PlugOrThrow. Taking down
// runs the other way, with the players off the bus before the machine shuts down. PlayerForRow
// just fills in settings and needs no machine.
avplayer::PlayerSettings PlayerForRow(uint32_t row) {
  if (row < 3 || row > 35) throw std::invalid_argument("flash rows are 3 to 35");
  avplayer::PlayerSettings s;
  s.nandMaker = 0;
  // The size in units of 4 MB: 8, 16 and 32 MB are codes 2, 4 and 8; from 48 MB on, row r
  // holds 16 x (r - 3) MB.
  s.nandDevice = static_cast<uint8_t>(row == 3 ? 2 : row == 4 ? 4 : row == 5 ? 8 : 4 * (row - 3));
  return s;
}

namespace {

// The rig's part of a boot: the thread, the kernel, the drivers.
void StartKernelAndDrivers(std::function<void(const avplat::ntos::Finding&)> findings) {
  // The calling thread belongs to the machine before the kernel's threads start, so the
  // watchdog never sees only the kernel's idle threads.
  avplat::Scheduler::Get().Current();
  // The sink is set before the kernel starts, so that findings made during the start or the driver
  // installation already reach it.
  avplat::ntos::SetFindingSink(std::move(findings));
  avplat::ntos::Start();
  avusb::InstallDrivers(*avplat::Machine::Current());
}

// Image files left empty go into the state folder.
void PlaceImages(avplayer::PlayerSettings& s, const std::filesystem::path& stateDir, size_t n) {
  // n is the number of players plugged so far, so the first one gets player0-flash.img. The
  // caller's settings are changed in place, which lets RigTest read the final path back.
  const std::string stem = (stateDir / ("player" + std::to_string(n))).string();
  if (s.flashImagePath.empty()) s.flashImagePath = stem + "-flash.img";
  if (s.card.imagePath.empty()) s.card.imagePath = stem + "-card.img";
  if (s.diskImagePath.empty()) s.diskImagePath = stem + "-disk.img";
}

uint32_t PlugOrThrow(const std::shared_ptr<avplayer::Player>& player) {
  const uint32_t port = avplat::usb::UsbBus::Get().Plug(player);
  if (port == 0) throw std::runtime_error("no free port on the bus");
  return port;
}

}  // namespace

Stack::Stack(avplat::OsIdentity os) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "avstack-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl, which then holds the name of the folder made.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary state folder");
  stateDir_ = tmpl;
  avplat::MachineSettings s;
  s.os = os;
  s.stateDir = stateDir_;
  s.clock = avplat::ClockMode::Virtual;
  avplat::Machine::Boot(s);
  StartKernelAndDrivers([](const avplat::ntos::Finding& f) {
    std::fprintf(stderr, "driver check: %s: %s\n", f.kind.c_str(), f.text.c_str());
  });
}

// The folder goes last, after the machine that used it is down. remove_all gets an error code so
// that a failed removal does not throw out of the destructor.
Stack::~Stack() {
  for (auto& [player, port] : players_) avplat::usb::UsbBus::Get().Unplug(port);
  players_.clear();
  avplat::Machine::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(stateDir_, ec);
}

avplayer::Player& Stack::PlugPlayer(avplayer::PlayerSettings s) {
  PlaceImages(s, stateDir_, players_.size());
  auto player = std::make_shared<avplayer::Player>(s);
  players_.emplace_back(player, PlugOrThrow(player));
  return *player;
}

// Set in the constructor, before SetUp boots the machine; ConfigureMachine can still replace it,
// as RigTestWithOs does.
RigTest::RigTest(avplat::OsIdentity os) { settings.os = os; }

void RigTest::SetUp() {
  MachineTest::SetUp();
  StartKernelAndDrivers(
      [](const avplat::ntos::Finding& f) { ADD_FAILURE() << "driver check: " << f.kind << ": " << f.text; });
}

void RigTest::TearDown() {
  // Runs while the players are still on the bus, so an action can close a connection that needs
  // its device.
  for (auto it = tearDown_.rbegin(); it != tearDown_.rend(); ++it) (*it)();
  tearDown_.clear();
  for (size_t i = 0; i < players_.size(); ++i)
    if (players_[i].onBus) UnplugPlayer(i);
  MachineTest::TearDown();
}

avplayer::Player& RigTest::PlugPlayer(avplayer::PlayerSettings s) {
  PlaceImages(s, machine().Settings().stateDir, players_.size());
  Plugged p;
  p.device = std::make_shared<avplayer::Player>(s);
  // PlaceImages has filled in the path by now, whether or not the test gave one.
  p.flashImage = s.flashImagePath;
  p.port = PlugOrThrow(p.device);
  p.onBus = true;
  players_.push_back(p);
  // Refers to the shared Player and not to the vector's element, so it stays valid when a later
  // plug makes the vector grow.
  return *players_.back().device;
}

void RigTest::UnplugPlayer(size_t i) {
  // An unknown index throws std::out_of_range. An unplugged player keeps its entry, so the indices
  // of the others do not move, and a second unplug does nothing.
  Plugged& p = players_.at(i);
  if (!p.onBus) return;
  bus().Unplug(p.port);
  p.onBus = false;
}

avplayer::Player& RigTest::player(size_t i) { return *players_.at(i).device; }
uint32_t RigTest::PortOf(size_t i) const { return players_.at(i).port; }
std::filesystem::path RigTest::FlashImagePath(size_t i) const { return players_.at(i).flashImage; }

FlashImage RigTest::ReadFlashImage(size_t i) {
  player(i).FlushImages();
  return FlashImage(FlashImagePath(i));
}

avplat::usb::UsbBus& RigTest::bus() { return avplat::usb::UsbBus::Get(); }
std::vector<avplat::usb::WireRecord> RigTest::WireLog() { return bus().WireLog(); }
void RigTest::ClearWireLog() { bus().ClearWireLog(); }

void RigTest::SetBusTiming(bool on) {
  // Reads the whole model back first, so that switching it on or off leaves its other values as
  // they were.
  avplat::usb::TimingModel t = bus().Timing();
  t.enabled = on;
  bus().SetTiming(t);
}

const char* RigTest::DriverService() const { return avusb::FunctionServiceFor(settings.os); }
std::string RigTest::DebugLog() { return machine().DebugLog(); }
void RigTest::AtTearDown(std::function<void()> action) { tearDown_.push_back(std::move(action)); }

}  // namespace rig
