// System queries and installation settings: which family of Windows runs, where the
// system is installed, whether raw disk access is allowed, and which firmware files
// belong to a chip model. Plain functions without state; every failure is an answer of
// FALSE and the caller decides what it means.
#pragma once

#include <windows.h>

#include "AvMp3.h"  // _BinaryFilesInformation

// The installation settings under HKEY_LOCAL_MACHINE, written by the installer.
#define PARAMS_KEY_PATH "SOFTWARE\\Generic\\QRV5170 Digital Audio Player\\Params"
#define PARAMS_INSTALL_FOLDER "Install Folder"
#define PARAMS_UNINSTALL_FOLDER "Uninstall Folder"
#define PARAMS_TOTAL_KILOBYTES_RESERVED "TotalKiloBytesReserved"
// Name of the value that maps a USB identity to its chip model, from idVendor and idProduct.
#define PARAMS_USB_ID_FORMAT "VID_%04x&PID_%04x"

// GetVersionExA reports the NT platform.
BOOL IsWindowsNT();
// Version 4.0 to 4.10 on any platform: Windows 95 and 98, and also Windows NT 4.0.
BOOL IsWindows95Or98();
// Version 4.90 or later of the 4.x line: Windows Me.
BOOL IsWindowsME();

// "Install Folder" (no trailing backslash) into `folder`. TRUE only when the value was
// read whole and terminated within `size` bytes; on FALSE the buffer may be untouched.
BOOL GetInstallFolder(char* folder, DWORD size);
// "Uninstall Folder", the same way.
BOOL GetUninstallFolder(char* folder, DWORD size);

// TRUE when "\\.\c:" opens for reading and writing (an administrator on the NT family).
BOOL HasRawDiskAccess();

// Name of the Params value that maps the USB identity (idVendor << 16) + idProduct to a
// chip model: "VID_a7c3&PID_7310". `size` of 18 bytes is enough.
BOOL FormatUsbIdValueName(DWORD usbId, char* name, DWORD size);

// Reads the firmware file set of `chipModel` (7310 selects the "7310" subkey, any other
// value "7300") into `info`, writing only the members it reads. FALSE when the subkey is
// missing (`info` then holds the built-in set), when a value cannot be read (`info` is
// then partly filled), and when the set names more files than the record holds (the
// count stored is then the record's 12).
BOOL LoadBinaryFilesInformation(DWORD chipModel, _BinaryFilesInformation* info);
// Fills `info` with the built-in file set of `chipModel`. Always 1.
int SetDefaultBinaryFiles(DWORD chipModel, _BinaryFilesInformation* info);
