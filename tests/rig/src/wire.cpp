// Views of the bus's wire log for tests.
#include <cstdio>

#include "rig/rig.h"

namespace rig {

using avplat::usb::WireKind;
using avplat::usb::WireRecord;
using avplat::usb::Xfer;

// Narrows the bus log in two steps: BulkTraffic keeps the bulk records of both directions without
// the NAKed ones, and Completed takes from these one direction, result Ok and just the data. A
// transfer that ended with another result therefore shows in BulkTraffic but not in BulkOut or
// BulkIn.
std::vector<BulkTransfer> BulkTraffic(const std::vector<WireRecord>& log) {
  std::vector<BulkTransfer> out;
  for (const WireRecord& r : log) {
    if ((r.kind != WireKind::BulkOut && r.kind != WireKind::BulkIn) || r.result == Xfer::Nak) continue;
    out.push_back({r.kind == WireKind::BulkOut, r.result, r.data});
  }
  return out;
}

namespace {
std::vector<Bytes> Completed(const std::vector<WireRecord>& log, bool out) {
  std::vector<Bytes> data;
  for (const BulkTransfer& t : BulkTraffic(log))
    if (t.out == out && t.result == Xfer::Ok) data.push_back(t.data);
  return data;
}
}  // namespace

std::vector<Bytes> BulkOut(const std::vector<WireRecord>& log) { return Completed(log, true); }
std::vector<Bytes> BulkIn(const std::vector<WireRecord>& log) { return Completed(log, false); }

std::string Hex(const Bytes& bytes) {
  std::string s;
  // Room for a space, two digits and the terminating zero.
  char b[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
    s += b;
  }
  return s;
}

}  // namespace rig
