// Exports of the media manager that this build does not carry yet.
// Each answers what its operation answers on failure, so that programs link against the
// whole interface and take their failure paths.
#include "avmp3_internal.h"

using namespace avmp3;
