// Reply packets: decoders for the host, encoders for the device side.
#include <cmdproto/cmdproto.h>

namespace {

// Starts a reply packet: REPLY_PACKET_SIZE zero bytes; nullptr when it does not fit.
BYTE* BeginReply(BYTE* reply, ULONG capacity) {
  // Room for a whole packet is required even when the reply fills a few bytes, because the
  // encoders return REPLY_PACKET_SIZE on success.
  if (reply == nullptr || capacity < REPLY_PACKET_SIZE) return nullptr;
  for (ULONG i = 0; i < REPLY_PACKET_SIZE; ++i) reply[i] = 0;
  return reply;
}

// Checks the pointer and the minimum length together; longer replies are accepted, as the encoders
// pad theirs to a full packet.
bool Readable(const BYTE* reply, ULONG length, ULONG needed) {
  return reply != nullptr && length >= needed;
}

ULONG MinU(ULONG a, ULONG b) { return a < b ? a : b; }

}  // namespace

BOOL DecodeVersionsReply(const BYTE* reply, ULONG length, VersionsReply* out) {
  if (out == nullptr || !Readable(reply, length, 3)) return FALSE;
  // The count comes from the reply, so it is clamped before it is used in the length calculation
  // and as the loop bound.
  ULONG count = MinU(GetLe24(reply), VERSIONS_MAX_PAIRS);
  // Three bytes of count, then six per pair: two pairs need 15 bytes, with the second tag at byte
  // 9 and its value at byte 12.
  if (length < 3 + 6 * count) return FALSE;
  VersionsReply v = {};
  v.Count = count;
  for (ULONG i = 0; i < count; ++i) {
    v.Pairs[i].Tag = GetLe24(reply + 3 + 6 * i);
    v.Pairs[i].Value = GetLe24(reply + 6 + 6 * i);
  }
  *out = v;
  return TRUE;
}

ULONG EncodeVersionsReply(BYTE* reply, ULONG capacity, const VersionsReply& versions) {
  BYTE* p = BeginReply(reply, capacity);
  if (p == nullptr) return 0;
  PutLe24(p, versions.Count & WORD24_MAX);
  // Pairs past VERSIONS_MAX_PAIRS are not written, matching the clamp in DecodeVersionsReply.
  ULONG pairs = MinU(versions.Count, VERSIONS_MAX_PAIRS);
  for (ULONG i = 0; i < pairs; ++i) {
    PutLe24(p + 3 + 6 * i, versions.Pairs[i].Tag & WORD24_MAX);
    PutLe24(p + 6 + 6 * i, versions.Pairs[i].Value & WORD24_MAX);
  }
  return REPLY_PACKET_SIZE;
}

// When a tag occurs twice the last pair wins, whereas FirstVersion returns the first: system
// values 5 then 7 store 7 here and give 5 there. A variable whose tag is absent keeps its old
// value, so callers need to set a default beforehand.
void StoreVersions(const VersionsReply& versions, ULONG* system, ULONG* smartMedia, ULONG* mmc) {
  ULONG count = MinU(versions.Count, VERSIONS_MAX_PAIRS);
  for (ULONG i = 0; i < count; ++i) {
    const VersionPair& pair = versions.Pairs[i];
    ULONG* target = pair.Tag == VERSION_TAG_SYSTEM       ? system
                    : pair.Tag == VERSION_TAG_SMARTMEDIA ? smartMedia
                    : pair.Tag == VERSION_TAG_MMC        ? mmc
                                                         : nullptr;
    // Null covers both an unknown tag and a caller that passed no pointer for a known one.
    if (target != nullptr) *target = pair.Value;
  }
}

// A null value turns this into a plain test for the tag. When the tag is missing, *value is left
// alone.
BOOL FirstVersion(const VersionsReply& versions, ULONG tag, ULONG* value) {
  ULONG count = MinU(versions.Count, VERSIONS_MAX_PAIRS);
  for (ULONG i = 0; i < count; ++i) {
    if (versions.Pairs[i].Tag == tag) {
      if (value != nullptr) *value = versions.Pairs[i].Value;
      return TRUE;
    }
  }
  return FALSE;
}

BOOL DecodeWordReply(const BYTE* reply, ULONG length, ULONG* word) {
  if (word == nullptr || !Readable(reply, length, 3)) return FALSE;
  *word = GetLe24(reply);
  return TRUE;
}

// Bits above the 24-bit word are dropped without an error.
ULONG EncodeWordReply(BYTE* reply, ULONG capacity, ULONG word) {
  BYTE* p = BeginReply(reply, capacity);
  if (p == nullptr) return 0;
  PutLe24(p, word & WORD24_MAX);
  return REPLY_PACKET_SIZE;
}

BOOL DecodeReadIdReply(const BYTE* reply, ULONG length, ReadIdReply* out) {
  if (out == nullptr || !Readable(reply, length, 6)) return FALSE;
  out->Status = GetLe24(reply);
  out->Maker = reply[3];
  out->Device = reply[4];
  // The flag lies past the 6 bytes required above, so a 6-byte reply still decodes and reports 0.
  out->SerialFlag = length > 6 ? reply[6] : 0;
  return TRUE;
}

ULONG EncodeReadIdReply(BYTE* reply, ULONG capacity, const ReadIdReply& id) {
  BYTE* p = BeginReply(reply, capacity);
  if (p == nullptr) return 0;
  PutLe24(p, id.Status & WORD24_MAX);
  p[3] = id.Maker;
  p[4] = id.Device;
  // Byte 5 is skipped here and ignored by DecodeReadIdReply.
  p[6] = id.SerialFlag;
  return REPLY_PACKET_SIZE;
}

// Requires 6 bytes although the fields end at byte 3.
BOOL DecodeEraseReply(const BYTE* reply, ULONG length, EraseReply* out) {
  if (out == nullptr || !Readable(reply, length, 6)) return FALSE;
  out->Status = GetLe24(reply);
  out->Status2 = reply[3];
  return TRUE;
}

ULONG EncodeEraseReply(BYTE* reply, ULONG capacity, const EraseReply& erase) {
  BYTE* p = BeginReply(reply, capacity);
  if (p == nullptr) return 0;
  PutLe24(p, erase.Status & WORD24_MAX);
  p[3] = erase.Status2;
  return REPLY_PACKET_SIZE;
}

BOOL DecodeSerialReply(const BYTE* reply, ULONG length, SerialReply* out) {
  if (out == nullptr || !Readable(reply, length, 3)) return FALSE;
  ULONG count = reply[0];
  // Testing the count first bounds the copy into Chars; a count that does not fit is refused, not
  // clamped as in DecodeVersionsReply. *out is written only once everything has passed.
  if (count > SERIAL_MAX_CHARS || length < 3 + count) return FALSE;
  SerialReply s = {};
  s.Length = (BYTE)count;
  for (ULONG i = 0; i < count; ++i) s.Chars[i] = reply[3 + i];
  *out = s;
  return TRUE;
}

ULONG EncodeSerialReply(BYTE* reply, ULONG capacity, const BYTE* chars, ULONG count) {
  // A null chars is accepted with a count of 0, which encodes an empty serial.
  if (count > SERIAL_MAX_CHARS || (chars == nullptr && count != 0)) return 0;
  BYTE* p = BeginReply(reply, capacity);
  if (p == nullptr) return 0;
  p[0] = (BYTE)count;
  for (ULONG i = 0; i < count; ++i) p[3 + i] = chars[i];
  return REPLY_PACKET_SIZE;
}

// Fields lie at bytes 0, 3-6, 9 and 12, and the bytes between them are ignored.
BOOL DecodeMmcDetectReply(const BYTE* reply, ULONG length, MmcDetectReply* out) {
  if (out == nullptr || !Readable(reply, length, 15)) return FALSE;
  out->Status = reply[0];
  out->Sectors = GetLe32(reply + 3);
  out->Info = reply[9];
  out->EraseUnit = reply[12];
  // Optional like the flag in DecodeReadIdReply: a 15-byte reply ends just before it and yields 0.
  out->SerialFlag = length > 15 ? reply[15] : 0;
  return TRUE;
}

ULONG EncodeMmcDetectReply(BYTE* reply, ULONG capacity, const MmcDetectReply& detect) {
  BYTE* p = BeginReply(reply, capacity);
  if (p == nullptr) return 0;
  p[0] = detect.Status;
  PutLe32(p + 3, detect.Sectors);
  p[9] = detect.Info;
  p[12] = detect.EraseUnit;
  p[15] = detect.SerialFlag;
  return REPLY_PACKET_SIZE;
}

// Lengths include the 3 leading bytes that DecodeMmcReply skips to reach the payload. Callers must
// treat 0 as no fixed reply for that opcode.
ULONG MmcReplyLength(USHORT opcode) {
  switch (opcode) {
    case MMCOP_DETECT: return 15;
    case MMCOP_READ_STATUS: return 3;
    case MMCOP_READ_CID: return 3 + MMC_CID_BYTES;
    case MMCOP_READ_OCR: return 3 + MMC_OCR_BYTES + 2;
    // Two more bytes follow the payload, so a 16-byte CSD makes 21 in all.
    case MMCOP_READ_CSD: return 3 + MMC_CSD_BYTES + 2;
    case MMCOP_PROGRAM_CSD: return 3;
    case MMCOP_ERASE: return 3;
    case MMCOP_READ_SERIAL: return REPLY_PACKET_SIZE;
    default: return 0;  // block reads and writes answer with a data phase or nothing
  }
}

BOOL DecodeMmcReply(const BYTE* reply, ULONG length, BYTE* status, BYTE* payload,
                    ULONG payloadBytes) {
  // The payload limit is tested first, so that 3 + payloadBytes cannot wrap and pass the length
  // check.
  if (payloadBytes > REPLY_PACKET_SIZE - 3 || !Readable(reply, length, 3 + payloadBytes)) {
    return FALSE;
  }
  // Either output may be null when the caller needs just the other one.
  if (status != nullptr) *status = reply[0];
  if (payload != nullptr) {
    for (ULONG i = 0; i < payloadBytes; ++i) payload[i] = reply[3 + i];
  }
  return TRUE;
}

// The payload starts at byte 3; bytes 1-2 and everything after the payload stay 0.
ULONG EncodeMmcReply(BYTE* reply, ULONG capacity, BYTE status, const BYTE* payload,
                     ULONG payloadBytes) {
  if (payloadBytes > REPLY_PACKET_SIZE - 3 || (payload == nullptr && payloadBytes != 0)) return 0;
  BYTE* p = BeginReply(reply, capacity);
  if (p == nullptr) return 0;
  p[0] = status;
  for (ULONG i = 0; i < payloadBytes; ++i) p[3 + i] = payload[i];
  return REPLY_PACKET_SIZE;
}

// Here the 16-bit card status itself starts at byte 0, so this reply must not go through
// DecodeMmcReply, which would return just its first byte as the status.
BOOL DecodeMmcStatusReply(const BYTE* reply, ULONG length, USHORT* cardStatus) {
  if (cardStatus == nullptr || !Readable(reply, length, 3)) return FALSE;
  *cardStatus = (USHORT)GetLe16(reply);
  return TRUE;
}

ULONG EncodeMmcStatusReply(BYTE* reply, ULONG capacity, USHORT cardStatus) {
  BYTE* p = BeginReply(reply, capacity);
  if (p == nullptr) return 0;
  PutLe16(p, cardStatus);
  return REPLY_PACKET_SIZE;
}
