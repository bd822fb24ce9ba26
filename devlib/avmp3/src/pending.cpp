// Exports of the media manager and the card family that this build does not carry yet.
// Each answers what its operation answers on failure, so that programs link against the
// whole interface and take their failure paths.
#include "avmp3_internal.h"

using namespace avmp3;

namespace {
constexpr BYTE kEraseUnitWhenUnknown = 32;
constexpr double kFull = 100.0;

void Finish(double* percent) {
  if (percent != NULL) *percent = kFull;
}
}  // namespace

ACCESS_DEVICE_STATUS AvMp3GetFlashSizes(ULONG* sizes, ULONG* failed) {
  LibraryLockGuard lock;
  if (failed != NULL) *failed = 1;
  return ACCESS_DEVICE_FAILED;
}

// The library's media table has one row, the internal NAND flash; only a card row would
// answer 0.
unsigned char AvMp3FatPrepareSupported(unsigned char media) { return 1; }

int AvMp3FreeMemoryDevice(unsigned char media) { return 1; }

PROGRAM_MEDIA_STATUS AvMp3BuildBlockStatus(ULONG* sizes, unsigned char media, int internal,
                                           _BinaryFilesInformation* info, void* event) {
  return PROGRAM_MEDIA_DEVICE_ERROR;
}

PROGRAM_MEDIA_STATUS AvMp3ProgramVexaMedia(ULONG* sizes, unsigned char media, unsigned char* const data[],
                                           ULONG const size[], unsigned char* const prefix[],
                                           ULONG const prefixSize[], _BinaryFilesInformation* info,
                                           void* event) {
  LibraryLockGuard lock;
  return PROGRAM_MEDIA_DEVICE_ERROR;
}

PROGRAM_MEDIA_STATUS AvMp3FatFormatEx(ULONG* sizes, unsigned char media, int withFiles,
                                      unsigned char* const data[], ULONG const size[],
                                      unsigned char* const prefix[], ULONG const prefixSize[],
                                      _BinaryFilesInformation* info, void* event) {
  LibraryLockGuard lock;
  return PROGRAM_MEDIA_DEVICE_ERROR;
}

PROGRAM_MEDIA_STATUS AvMp3GetFirmwareVersion(ULONG* sizes, unsigned char media, _BinaryFilesInformation* info) {
  LibraryLockGuard lock;
  return PROGRAM_MEDIA_DEVICE_ERROR;
}

PROGRAM_MEDIA_STATUS AvMp3GetFileVersion(unsigned char* const data[], ULONG const size[],
                                         _BinaryFilesInformation* info) {
  return PROGRAM_MEDIA_BAD_IMAGE;
}

PROGRAM_MEDIA_STATUS AvMp3QuickFormatVexa(ULONG* sizes, unsigned char media, int internal,
                                          _BinaryFilesInformation* info, void* event) {
  LibraryLockGuard lock;
  return PROGRAM_MEDIA_DEVICE_ERROR;
}

PROGRAM_MEDIA_STATUS AvMp3FatEraseDataArea(ULONG* sizes, unsigned char media, void* event) {
  LibraryLockGuard lock;
  return PROGRAM_MEDIA_DEVICE_ERROR;
}

int AvMp3MMCDetectMedia(unsigned char slot, ULONG* size, unsigned char* status, unsigned char* info,
                        unsigned char* eraseUnit) {
  if (status != NULL) *status = 0;
  if (size != NULL) *size = 0;
  if (info != NULL) *info = 0;
  if (eraseUnit != NULL) *eraseUnit = kEraseUnitWhenUnknown;
  return 0;
}

int AvMp3MMCReadStatus(unsigned char slot, unsigned short* cardStatus) { return 0; }

int AvMp3MMCReadCID(unsigned char slot, _MMC_CID* cid, unsigned char* status) {
  if (status != NULL) *status = 0;
  return 0;
}

int AvMp3MMCReadOCR(unsigned char slot, ULONG* ocr, unsigned char* status) {
  if (status != NULL) *status = 0;
  return 0;
}

int AvMp3MMCReadCSD(unsigned char slot, _MMC_CSD* csd, unsigned char* status) {
  if (status != NULL) *status = 0;
  return 0;
}

int AvMp3MMCProgramCSD(unsigned char slot, _MMC_CSD* csd, unsigned char* status) {
  if (status != NULL) *status = 0;
  return 0;
}

int AvMp3MMCReadBlock(unsigned char slot, ULONG block, unsigned char* data) { return 0; }

int AvMp3MMCReadMultipleBlock(unsigned char slot, ULONG block, unsigned short count, unsigned char* data) {
  return 0;
}

int AvMp3MMCWriteBlock(unsigned char slot, ULONG block, unsigned char* data) { return 0; }

int AvMp3MMCWriteMultipleBlock(unsigned char slot, ULONG block, unsigned short count, unsigned char* data) {
  return 0;
}

int AvMp3MMCErase(unsigned char slot, ULONG first, ULONG count, unsigned char* status) {
  if (status != NULL) *status = 0;
  return 0;
}

int AvMp3MMCEraseFileSystemSectors(unsigned char slot, ULONG sectors, double* percent) {
  Finish(percent);
  return 0;
}

int AvMp3MMCEraseAllBlocks(unsigned char slot, ULONG sectors, double* percent) {
  Finish(percent);
  return 0;
}

int AvMp3MMCFormat(unsigned char slot, ULONG sectors, double* percent) {
  Finish(percent);
  return 0;
}
