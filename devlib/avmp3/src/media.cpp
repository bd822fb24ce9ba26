// The library's media table and the process-wide state of its one media, the NAND flash:
// the page buffer of the flash command routines and the block status map.
#include <cstring>

#include "nand.h"

namespace avmp3 {
namespace {

MediaState g_nandState = {FLASH_SIZE_UNSUPPORTED, NULL, NULL, 0, 0, 0};

void Release(BYTE*& buffer) {
  if (buffer != NULL) HeapFree(GetProcessHeap(), 0, buffer);
  buffer = NULL;
}

}  // namespace

MediaState* MediaStateFor(BYTE media) {
  const TargetMediaEntry* entry = GetTargetMedia(media);
  return entry != NULL && entry->Kind == TARGET_MEDIA_NAND ? &g_nandState : NULL;
}

int FreeMediaBuffers(BYTE media) {
  if (MediaState* state = MediaStateFor(media)) {
    Release(state->PageBuffer);
    Release(state->BlockStatusMap);
  }
  return 1;
}

int AllocateMediaBuffers(BYTE media, FlashSizeIndex index) {
  MediaState* state = MediaStateFor(media);
  if (state == NULL) return 0;
  FreeMediaBuffers(media);
  if (!PageBuildersSupport(index)) return 0;
  const NandGeometry& g = NandGeometryTable[index];
  state->FlashSizeIndex = index;
  state->PageBuffer = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, NandBlockBufferBytes(g)));
  state->BlockStatusMap = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, g.PhysicalBlocks));
  if (state->PageBuffer == NULL || state->BlockStatusMap == NULL) {
    FreeMediaBuffers(media);
    return 0;
  }
  std::memset(state->PageBuffer, 0xFF, NandBlockBufferBytes(g));
  std::memset(state->BlockStatusMap, BLOCK_FREE, g.PhysicalBlocks);
  return 1;
}

}  // namespace avmp3

using namespace avmp3;

// Only a card media (none in this table) has no prepared quick format; a media number
// without a row answers 1 as the NAND flash does.
unsigned char AvMp3FatPrepareSupported(unsigned char media) {
  const TargetMediaEntry* entry = GetTargetMedia(media);
  return entry != NULL && entry->Kind == TARGET_MEDIA_CARD ? 0 : 1;
}

int AvMp3FreeMemoryDevice(unsigned char media) { return FreeMediaBuffers(media); }
