// SRecordImage: the firmware image that the player's loaders take, built from a DSP
// S-record text file, and the version words carried by the two firmware file formats.
//
// One module, compiled into the device library, the dialog programs (recovery download)
// and the kernel miniport. Every routine works on caller-supplied buffers, allocates
// nothing, throws nothing and answers 1 for success and 0 for failure (the hex helpers
// answer their value).
//
// S-record text: a record starts wherever 'S' is followed by '0', '1' or '9'; line breaks
// mean nothing. Record layout: "S", type, count N (2 hex digits: bytes after the count),
// address (4 hex digits, big-endian), N - 3 data bytes, checksum (one's complement of the
// 8-bit sum of count, address and data bytes). S0 sets the memory-space digit (its record
// position 7) for the S1 records that follow; S1 becomes one image section; S9 ends the
// file and, with N = 0x0B, carries four 16-bit version words.
//
// Image: per S1 record a 6-byte section header (load address LE, memory-space code << 4,
// word count LE, one byte that keeps the work buffer's fill) and the record's data bytes;
// then the terminator FF FF FF 00 00 00; then the finish step puts a checksum word and the
// header word 512 in front and shifts the whole word stream right by one bit.
#pragma once
#include <platform/wintypes.h>

inline constexpr ULONG SRECORD_SECTION_HEADER_BYTES = 6;
inline constexpr ULONG SRECORD_TERMINATOR_BYTES = 6;
inline constexpr ULONG SRECORD_FINISH_BYTES = 9;
inline constexpr ULONG SRECORD_IMAGE_HEADER_WORD = 512;
inline constexpr UCHAR SRECORD_TERMINATOR[SRECORD_TERMINATOR_BYTES] = {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00};

// The three builders of the system. They share the record scan, checksum rule, section
// headers, word counts and finish step, and differ only in their work buffer:
//   LIBRARY            zero-filled (section header byte 5 is 0); takes the ".ppd" prefix,
//                      byte-swapped per 3-byte word, in front of the sections
//   RECOVERY_DOWNLOAD  filled with the character '0' before parsing, so header byte 5 is
//                      0x30; no prefix
//   MINIPORT           zero-filled (byte 5 is 0); no prefix
// An S1 record whose memory-space digit is not '1' to '4', or that comes before any S0,
// gets the low 4 bits of its load address as its code in every builder.
enum SRECORD_BUILDER : int {
  SRECORD_BUILDER_LIBRARY = 0,
  SRECORD_BUILDER_RECOVERY_DOWNLOAD = 1,
  SRECORD_BUILDER_MINIPORT = 2,
};

// Hex helpers. Any character converts to some value; only the checksum catches garbage.
// HexDigit: characters above '9' minus 0x37, all others minus 0x30 (so 'a'..'f' give
// values above 15, which HexByte masks back to 10..15).
int HexDigit(CHAR c) noexcept;
UCHAR HexByte(const CHAR* digits) noexcept;    // 2 digits, each masked to 4 bits
USHORT HexWord16(const CHAR* digits) noexcept; // 4 digits
void HexToBytes(const CHAR* digits, UCHAR* bytes, ULONG count) noexcept; // count bytes from 2 x count digits

// Checks the record that starts at `record` (its 'S') against the checksum rule, reading
// at most `available` characters. A record whose count is below 3 or that does not fit in
// `available` characters fails.
int SRecordChecksumOk(const CHAR* record, ULONG available) noexcept;

// Writes bytes 0 to 4 of a section header; byte 5 is left as the buffer holds it.
void PutRecordHeader(UCHAR* header, USHORT address, UCHAR code, USHORT words) noexcept;

// Scans text[0 .. textLength) and writes one section per S1 record into image, which holds
// `capacity` bytes. Answers 0 at the first S0, S1 or S9 record whose checksum fails or that
// is truncated by the end of the text, and 0 when a section would not fit the capacity;
// other record types are skipped unchecked. *imageLength is the sections' length on
// success and 0 on failure.
int ParseSRecords(const CHAR* text, ULONG textLength, UCHAR* image, ULONG* imageLength, ULONG capacity) noexcept;

// Exchanges bytes 0 and 2 of every 3-byte word; 0 (nothing changed) when length is not a
// multiple of 3.
int SwapWordBytes(UCHAR* data, ULONG length) noexcept;

// The finish step over the *length / 3 words of image (prefix, sections, terminator):
// S = (sum of words + 512) mod 2^24, then S, 512, W0, ... shifted right by one bit with the
// shifted-out bit as a word of its own in front. Works in place and adds 9 to *length;
// 0 (nothing changed) when capacity does not hold *length + 9 bytes.
int FinishSRecordImage(UCHAR* image, ULONG* length, ULONG capacity) noexcept;

// Version words of an S-record text: for every S9 record (the last one wins) with count
// 0x0B, first = {V0, V1}, second = {V2, V3}; an S9 with any other count sets all four to 0;
// a text without S9 leaves the pairs untouched. 0 when an S9 record fails its checksum.
int ReadSRecordVersion(const CHAR* text, ULONG textLength, USHORT first[2], USHORT second[2]) noexcept;

// Version words of a raw firmware file: when its last 15 bytes are "Version" and four
// little-endian 16-bit words, first = {V0, V1}, second = {V2, V3}; otherwise all four are
// 0. Answers 1 (0 only for missing output pointers).
int ReadTrailerVersion(const UCHAR* data, ULONG length, USHORT first[2], USHORT second[2]) noexcept;

// Stores the image's second header word, 512.
int GetImageHeaderWord(ULONG* word) noexcept;

// Work buffer size that holds the image of any text of textLength characters whose records
// do not overlap, with a prefix of prefixLength bytes: prefix + text + terminator + finish.
// 0 when that does not fit in 32 bits.
ULONG SRecordImageBound(ULONG textLength, ULONG prefixLength) noexcept;

// The whole build: prepares the work buffer as the builder does, parses the text behind
// the prefix, puts the byte-swapped prefix in front (library only; a prefix for another
// builder, or one whose length is not a multiple of 3, fails), appends the terminator and
// finishes the image. Fails when the image does not fit `capacity`. On success
// buffer[0 .. *imageLength) is the finished image; on failure *imageLength is 0.
int BuildSRecordImage(SRECORD_BUILDER builder, const CHAR* text, ULONG textLength, const UCHAR* prefix,
                      ULONG prefixLength, UCHAR* buffer, ULONG capacity, ULONG* imageLength) noexcept;
