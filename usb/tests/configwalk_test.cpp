// Which endpoints the driver binds from a configuration descriptor set, including sets a
// device could send malformed.
#include "configwalk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Stores the current size in bytes 2 and 3, low byte first, so it must run after the last
// descriptor that is to count: 32 bytes become 0x20, 0x00. Anything appended later lies outside
// the stated total.
void PutTotal(Bytes& b) {
  b[2] = (uint8_t)(b.size() & 0xFF);
  b[3] = (uint8_t)(b.size() >> 8);
}
Bytes Config(uint8_t interfaces) { return {9, 2, 0, 0, interfaces, 1, 0, 0x80, 50}; }
// The endpoint count is only a claim: nothing is appended for it, so the caller must add the
// matching Ep descriptors.
void Iface(Bytes& b, uint8_t number, uint8_t alt, uint8_t endpoints, uint8_t sub = 1) {
  b.insert(b.end(), {9, 4, number, alt, endpoints, 0xFF, sub, 0, 0});
}
void Ep(Bytes& b, uint8_t address) { b.insert(b.end(), {7, 5, address, 2, 64, 0, 0}); }

usbfn::ConfigurationBinding Bind(const Bytes& b) { return usbfn::BindConfiguration(b.data(), (ULONG)b.size()); }

TEST(ConfigWalk, PlayerInterfaceBindsOutThenIn) {
  Bytes b = Config(1);
  Iface(b, 0, 0, 2);
  Ep(b, 0x01);
  Ep(b, 0x82);
  PutTotal(b);
  auto cb = Bind(b);
  ASSERT_EQ(cb.interfaces, 1u);
  EXPECT_TRUE(cb.binding[0].present);
  EXPECT_EQ(cb.binding[0].pipes, 2);
  EXPECT_EQ(cb.binding[0].firstEndpoint, 0x01);
  EXPECT_EQ(cb.binding[0].secondEndpoint, 0x82);
}

TEST(ConfigWalk, InterfaceCountTableOfShapes) {
  // Twelve interfaces: only 0 to 9 get objects; 3 endpoints give two pipes; none give none.
  Bytes b = Config(12);
  for (uint8_t i = 0; i < 12; ++i) {
    uint8_t eps = i == 1 ? 3 : i == 2 ? 0 : 2;
    Iface(b, i, 0, eps);
    // Steps of 4 keep the addresses distinct: interface 1 gets 5, 6 and 7, so its second pipe is
    // 0x06, and interface 9 starts at 37.
    for (uint8_t e = 0; e < eps; ++e) Ep(b, (uint8_t)(0x01 + e + i * 4));
  }
  PutTotal(b);
  auto cb = Bind(b);
  EXPECT_EQ(cb.interfaces, 10u);
  EXPECT_EQ(cb.binding[1].pipes, 2);
  EXPECT_EQ(cb.binding[1].secondEndpoint, 0x06);
  EXPECT_TRUE(cb.binding[2].present);
  EXPECT_EQ(cb.binding[2].pipes, 0);
  EXPECT_EQ(cb.binding[9].firstEndpoint, 0x01 + 9 * 4);
}

TEST(ConfigWalk, FirstDescriptorOfANumberWinsWhateverItsAlternateSetting) {
  Bytes b = Config(1);
  // Each of the two descriptors has one endpoint, so a pipe count of 1 also shows that the later
  // one adds nothing to the first.
  Iface(b, 0, 1, 1);
  Ep(b, 0x03);
  Iface(b, 0, 0, 1);
  Ep(b, 0x04);
  PutTotal(b);
  auto cb = Bind(b);
  EXPECT_EQ(cb.binding[0].alternateSetting, 1);
  EXPECT_EQ(cb.binding[0].firstEndpoint, 0x03);
  EXPECT_EQ(cb.binding[0].pipes, 1);
}

TEST(ConfigWalk, MissingInterfaceNumberLeavesItsObjectEmpty) {
  Bytes b = Config(2);
  // The header announces two interfaces but only number 1 follows, so bindings are indexed by
  // interface number, not by position in the set.
  Iface(b, 1, 0, 2);
  Ep(b, 0x01);
  Ep(b, 0x82);
  PutTotal(b);
  auto cb = Bind(b);
  EXPECT_FALSE(cb.binding[0].present);
  EXPECT_TRUE(cb.binding[1].present);
}

struct Malformed {
  const char* what;
  Bytes bytes;
  ULONG received;  // 0: all of them
  uint8_t wantPipes;
  bool wantPresent;
};

class ConfigWalkMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(ConfigWalkMalformed, WalkStaysInsideTheData) {
  const Malformed& m = GetParam();
  // The data sits at the very end of an allocation, so a read past it is caught by the
  // sanitizer builds.
  std::vector<uint8_t> tight(m.bytes);
  ULONG n = m.received ? m.received : (ULONG)tight.size();
  auto* copy = new uint8_t[n];
  // A case's received count may cut the set short but must not exceed its size, since n bytes are
  // read from tight.
  std::copy(tight.begin(), tight.begin() + n, copy);
  auto cb = usbfn::BindConfiguration(copy, n);
  delete[] copy;
  EXPECT_EQ(cb.binding[0].present, m.wantPresent) << m.what;
  EXPECT_EQ(cb.binding[0].pipes, m.wantPipes) << m.what;
}

Bytes ZeroLengthDescriptor() {
  Bytes b = Config(1);
  b.insert(b.end(), {0, 0x24, 0, 0});  // bLength 0: a walk that trusted it would spin
  Iface(b, 0, 0, 2);
  Ep(b, 0x01);
  Ep(b, 0x82);
  PutTotal(b);
  return b;
}
// With all 32 bytes, both endpoints bind despite the larger total. With 28 received, the second
// endpoint has 3 of its 7 bytes and one pipe remains.
Bytes TotalBeyondData() {
  Bytes b = Config(1);
  Iface(b, 0, 0, 2);
  Ep(b, 0x01);
  Ep(b, 0x82);
  b[2] = 0xFF;
  b[3] = 0x0F;  // names 4095 bytes
  return b;
}
// The stated total is 28 and matches the data, so only the endpoint's own length of 7 shows that
// it does not fit.
Bytes SecondEndpointCut() {
  Bytes b = Config(1);
  Iface(b, 0, 0, 2);
  Ep(b, 0x01);
  b.insert(b.end(), {7, 5, 0x82});  // only 3 of 7 bytes
  PutTotal(b);
  return b;
}
// The total stays 18 while 32 bytes are passed, so the interface is present with no pipes.
Bytes EndpointPastTotalLength() {
  Bytes b = Config(1);
  Iface(b, 0, 0, 2);
  PutTotal(b);  // wTotalLength ends before the endpoints
  Ep(b, 0x01);
  Ep(b, 0x82);
  return b;
}
// The descriptor claims 200 bytes where 9 remain, so its interface must not bind although its
// fields are readable.
Bytes DescriptorRunsPastEnd() {
  Bytes b = Config(1);
  b.insert(b.end(), {200, 4, 0, 0, 2, 0xFF, 1, 0, 0});
  PutTotal(b);
  return b;
}
Bytes BadHeader() {
  Bytes b = Config(1);
  b[0] = 4;  // shorter than a configuration descriptor
  Iface(b, 0, 0, 2);
  Ep(b, 0x01);
  Ep(b, 0x82);
  PutTotal(b);
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigWalkMalformed,
    ::testing::Values(Malformed{"bLength 0 ends the walk", ZeroLengthDescriptor(), 0, 0, false},
                      Malformed{"wTotalLength beyond the data", TotalBeyondData(), 0, 2, true},
                      Malformed{"fewer bytes received than sent", TotalBeyondData(), 9 + 9 + 7 + 3, 1, true},
                      Malformed{"second endpoint cut short", SecondEndpointCut(), 0, 1, true},
                      Malformed{"endpoints past wTotalLength", EndpointPastTotalLength(), 0, 0, true},
                      Malformed{"descriptor runs past the end", DescriptorRunsPastEnd(), 0, 0, false},
                      Malformed{"header too short", BadHeader(), 0, 0, false},
                      Malformed{"only part of the header", Config(1), 5, 0, false}));

}  // namespace
