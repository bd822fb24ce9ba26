// Exports of the media manager that this build does not carry yet.
// Each answers what its operation answers on failure, so that programs link against the
// whole interface and take their failure paths.
#include "avmp3_internal.h"

using namespace avmp3;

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
