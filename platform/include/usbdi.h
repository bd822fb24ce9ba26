// The USB driver interface as a function driver includes it: URBs, USBD status codes and
// the bus driver's internal I/O control codes.
#pragma once
#include "usb.h"
#include "usbioctl.h"
