// The USB specification's records and constants. Everything this system needs of them is
// the USB 1.x set, kept in <usb100.h>.
#pragma once
#include "usb100.h"
