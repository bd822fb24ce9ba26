// The test fixture of the drivers' end-to-end tests: a simulated machine with the drivers
// installed, players to plug, and requesters from user mode and from kernel mode.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "PlayUsbIoctl.h"
#include "kernel_requester.h"
#include "ntos/kernel.h"
#include "platform/machine_test.h"
#include "platform/registry.h"
#include "platform/usbhost.h"
#include "player/player.h"
#include "user_port.h"
#include "usbfn_install.h"

namespace usbtest {

using avplat::OsIdentity;
using avplat::usb::UsbBus;

inline std::vector<uint8_t> Words(std::initializer_list<uint32_t> w) {
  std::vector<uint8_t> b(w.size() * 4);
  size_t i = 0;
  for (uint32_t v : w) {
    memcpy(&b[i], &v, 4);
    i += 4;
  }
  return b;
}
inline uint32_t Word(const std::vector<uint8_t>& b, size_t i) {
  uint32_t v = 0;
  if (b.size() >= (i + 1) * 4) memcpy(&v, &b[i * 4], 4);
  return v;
}

class UsbFnTest : public avplat::testing::MachineTest {
 protected:
  explicit UsbFnTest(OsIdentity os = OsIdentity::Win98) { settings.os = os; }

  void SetUp() override {
    MachineTest::SetUp();
    avplat::ntos::SetFindingSink([](const avplat::ntos::Finding& f) {
      ADD_FAILURE() << "driver check: " << f.kind << ": " << f.text;
    });
    avplat::ntos::Start();
    avusb::InstallDrivers(machine());
    service_ = avusb::FunctionServiceFor(machine().Os());
  }
  void TearDown() override {
    if (getenv("AV_USB_TRACE")) fprintf(stderr, "%s\n", machine().DebugLog().c_str());
    // Device power requests are sent from the kernel's worker thread: let queued ones finish
    // before the players go.
    Sleep(10);
    for (auto& p : ports_) p->Close();
    kernel_.reset();
    if (auto* bus = UsbBus::Existing())
      for (const auto& port : bus->Attached()) bus->Unplug(port.port);
    MachineTest::TearDown();
  }

  // Binds PlayUsb to the player on every system (the miniport's driver), not only on 9x.
  void BindPlayUsb() {
    auto& r = machine().Registry();
    const std::string map = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\HardwareIdServices";
    for (const char* id : {"USB\\VID_A7C3&PID_7300", "USB\\VID_A7C3&PID_7310"}) r.SetString(map, id, "PlayUsb");
    service_ = "PlayUsb";
  }

  // The bus's device object of the player whose main device has `unit`.
  PDEVICE_OBJECT PlayerPdo(unsigned unit = 0) {
    PDEVICE_OBJECT d = avplat::ntos::LookupDevice("\\Device\\QRV5170u" + std::to_string(unit));
    while (d && d->DeviceObjectExtension && d->DeviceObjectExtension->AttachedTo)
      d = static_cast<PDEVICE_OBJECT>(d->DeviceObjectExtension->AttachedTo);
    return d;
  }

  uint32_t Plug(avplayer::PlayerSettings s = {}) {
    // A small flash unless the test asks for a real one (the miniport's flash target reads it).
    if (!s.nandGeometry) s.nandGeometry = avplayer::NandGeometry{0, 16, 64};
    auto player = std::make_shared<avplayer::Player>(s);
    players_.push_back(player);
    return UsbBus::Get().Plug(player);
  }
  avplayer::Player& PlayerAt(size_t i) { return *players_.at(i); }

  UserPort& OpenUser(unsigned unit = 0) {
    ports_.push_back(std::make_unique<UserPort>());
    uint32_t err = 0;
    EXPECT_TRUE(ports_.back()->Open(avusb::UserDeviceName(service_, unit), &err)) << "error " << err;
    return *ports_.back();
  }
  KernelRequester& OpenKernel(unsigned unit = 0) {
    kernel_ = std::make_unique<KernelRequester>();
    EXPECT_EQ(kernel_->Open(avusb::KernelDeviceName(service_, unit)), STATUS_SUCCESS);
    return *kernel_;
  }
  void SetUserData(UserPort& u, std::initializer_list<uint32_t> w) {
    ASSERT_TRUE(u.Ioctl(IOCTL_PLAYUSB_SET_USER_DATA, Words(w), 0).ok);
  }
  std::vector<uint32_t> GetUserData(UserPort& u) {
    auto r = u.Ioctl(IOCTL_PLAYUSB_GET_USER_DATA, {}, 16);
    EXPECT_TRUE(r.ok);
    return {Word(r.data, 0), Word(r.data, 1), Word(r.data, 2), Word(r.data, 3)};
  }

  const char* service_ = nullptr;
  std::vector<std::shared_ptr<avplayer::Player>> players_;
  std::vector<std::unique_ptr<UserPort>> ports_;
  std::unique_ptr<KernelRequester> kernel_;
};

}  // namespace usbtest
