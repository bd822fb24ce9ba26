// File tag lists of a firmware file set.
#include <media/media_state.h>

BOOL FileTagListContains(const FileTagList& tags, BYTE tag) {
  if (tags.Tags == nullptr) return FALSE;
  const ULONG count = tags.Count < MAX_FILE_TAGS ? tags.Count : MAX_FILE_TAGS;
  for (ULONG i = 0; i < count; ++i) {
    if (tags.Tags[i] == tag) return TRUE;
  }
  return FALSE;
}
