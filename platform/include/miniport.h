// What a SCSI miniport includes first: the kernel's basic types. The port interface
// itself is <srb.h> (and <scsi.h> for the command set).
#pragma once
#include <wdm.h>
