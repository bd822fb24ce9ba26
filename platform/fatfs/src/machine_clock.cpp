// Time stamps from the simulated machine's clock, in its local time as FAT keeps them.
#include "fatfs/fatfs.h"
#include "platform/wintime.h"

namespace avplat::fat {

int64_t MachineLocalNow() {
  FILETIME utc = ToFileTime(NowAsFileTime()), local{};
  FileTimeToLocalFileTime(&utc, &local);
  return FromFileTime(local);
}

}  // namespace avplat::fat
