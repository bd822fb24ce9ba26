// Malformed configuration descriptor sets are refused by the checks and end the bounded
// walks of the USBD routines cleanly.
#include <gtest/gtest.h>

#include <usbdlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/usbdesc.h"

using namespace avplat::usb;

namespace {

// Builds one valid 32-byte descriptor set, spoils it in a different way per case, and compares
// what the strict check and the tolerant USBD walks make of it. In the set the configuration
// descriptor starts at byte 0, the interface at 9 and the endpoints at 18 and 25, and the
// mutations poke bytes by those offsets. Each Case carries its mutation and the expected results
// to the parameterised test. A separate test builds two interfaces, leaves them unspoiled, and
// checks their order and counts.
std::vector<uint8_t> Good() {
  InterfaceSpec i;
  i.subClass = 1;
  i.endpoints = {{0x01}, {0x82}};
  return BuildConfiguration(1, {i});  // 9 + 9 + 7 + 7 = 32 bytes
}

// Overwrites wTotalLength, the two bytes at offset 2, so the vector must hold at least four bytes.
// The bytes really present stay as they were.
void SetTotal(std::vector<uint8_t>& d, uint16_t total) { memcpy(&d[2], &total, 2); }

// `expected` belongs to CheckConfiguration, the last two fields to the USBD routines, and they can
// disagree: a set with the wrong type in its header is refused, yet its two endpoints are still
// walked to.
struct Case {
  std::string name;
  std::function<void(std::vector<uint8_t>&)> mutate;
  DescriptorError expected;
  bool interfaceFound;  // USBD_ParseConfigurationDescriptorEx finds interface 0
  int endpointsFound;   // endpoint descriptors USBD_ParseDescriptors walks to
};

class MalformedDescriptorTest : public ::testing::TestWithParam<Case> {};

TEST_P(MalformedDescriptorTest, RefusedCleanly) {
  const Case& c = GetParam();
  std::vector<uint8_t> d = Good();
  c.mutate(d);
  EXPECT_EQ(CheckConfiguration(d.data(), d.size()), c.expected) << DescribeDescriptorError(c.expected);

  // The routines walk at most wTotalLength bytes; give them a buffer that holds it, with
  // a guard pattern past the received bytes that a walk must never return.
  uint16_t total = 0;
  // Four bytes are enough to hold the field: the FourBytes case still reads 32 here although its
  // data ends at byte 4.
  if (d.size() >= 4) memcpy(&total, &d[2], 2);
  // With a total of 200 and 32 bytes received, the buffer is 216 bytes, of which the last 184 are
  // guard pattern.
  std::vector<uint8_t> buf(std::max<size_t>(total, d.size()) + 16, 0xEE);
  memcpy(buf.data(), d.data(), d.size());
  auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(buf.data());
  auto* id = USBD_ParseConfigurationDescriptorEx(cd, cd, 0, -1, -1, -1, -1);
  EXPECT_EQ(id != nullptr, c.interfaceFound);
  int endpoints = 0;
  // The smaller of the claimed and the received length: 28 for the cut endpoint, 32 for a claim of
  // 200, 4 for the four-byte set.
  const ULONG bound = std::min<ULONG>(total, (ULONG)d.size());
  for (auto* p = USBD_ParseDescriptors(buf.data(), bound, buf.data(), USB_ENDPOINT_DESCRIPTOR_TYPE); p;
       p = USBD_ParseDescriptors(buf.data(), bound, (uint8_t*)p + p->bLength, USB_ENDPOINT_DESCRIPTOR_TYPE)) {
    ASSERT_LE((uint8_t*)p + p->bLength, buf.data() + bound);
    ++endpoints;
    // When the last endpoint ends exactly at the bound there is no next descriptor to start from,
    // so the walk stops here.
    if ((uint8_t*)p + p->bLength >= buf.data() + bound) break;
  }
  EXPECT_EQ(endpoints, c.endpointsFound);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedDescriptorTest,
    ::testing::Values(
        Case{"WellFormed", [](auto&) {}, DescriptorError::None, true, 2},
        Case{"ZeroLengthEndpoint", [](auto& d) { d[18] = 0; }, DescriptorError::ZeroLength, true, 0},
        Case{"ZeroLengthInterface", [](auto& d) { d[9] = 0; }, DescriptorError::ZeroLength, false, 0},
        Case{"TotalLengthCutsAnEndpoint", [](auto& d) { SetTotal(d, 9 + 9 + 7 + 3); }, DescriptorError::Overrun,
             true, 1},
        Case{"TotalLengthBelowHeader", [](auto& d) { SetTotal(d, 5); }, DescriptorError::TotalLengthTooShort, false,
             0},
        Case{"TotalLengthBeyondData", [](auto& d) { SetTotal(d, 200); }, DescriptorError::TotalLengthBeyondData,
             true, 2},
        Case{"MoreInterfacesThanData", [](auto& d) { d[4] = 3; }, DescriptorError::MissingInterfaces, true, 2},
        Case{"MoreEndpointsThanData", [](auto& d) { d[9 + 4] = 4; }, DescriptorError::MissingEndpoints, true, 2},
        Case{"HeaderLengthZero", [](auto& d) { d[0] = 0; }, DescriptorError::BadHeader, false, 0},
        Case{"NotAConfiguration", [](auto& d) { d[1] = USB_DEVICE_DESCRIPTOR_TYPE; }, DescriptorError::BadHeader,
             false, 2},
        Case{"ShortInterface", [](auto& d) { d[9] = 5; }, DescriptorError::BadInterface, false, 0},
        Case{"ShortEndpoint",
             [](auto& d) {
               d[18] = 4;  // the endpoint shrinks; its tail becomes a descriptor of its own
               // Bytes 18 to 21 are now the short endpoint and 22 to 24 a three-byte descriptor of
               // another type, so the walk lands on the second endpoint at 25 and still counts
               // two.
               d[22] = 3;
               d[23] = 0x21;
             },
             DescriptorError::BadEndpoint, true, 2},
        Case{"FourBytes", [](auto& d) { d.resize(4); }, DescriptorError::TooShort, false, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(DescriptorBuild, InterfacesAndEndpointsInOrder) {
  InterfaceSpec a, b;
  a.number = 0;
  a.endpoints = {{0x01}, {0x82}, {0x83, USB_ENDPOINT_TYPE_INTERRUPT, 8, 10}};
  b.number = 1;
  auto d = BuildConfiguration(2, {a, b});
  EXPECT_EQ(d.size(), 9u + 9 + 3 * 7 + 9);
  EXPECT_EQ(CheckConfiguration(d.data(), d.size()), DescriptorError::None);
  auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(d.data());
  EXPECT_EQ(cd->bNumInterfaces, 2);
  EXPECT_EQ(cd->bConfigurationValue, 2);
  // Interface 1 starts at byte 39 (9 + 9 + 21), so the search has to step over the three endpoints
  // of interface 0.
  auto* second = USBD_ParseConfigurationDescriptorEx(cd, cd, 1, 0, -1, -1, -1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->bNumEndpoints, 0);
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cd, cd, 0, 1, -1, -1, -1), nullptr);  // no alternate setting 1
}

}  // namespace
