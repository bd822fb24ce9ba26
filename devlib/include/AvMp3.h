// AvMp3: the device access library through which the host programs reach the player.
//
// One device connection per process (one handle, one transfer at a time); open it with one
// of the AvMp3OpenDriver... exports, pair every successful open with AvMp3CloseDriver.
// Exports are plain C++ functions (cdecl); their linker names carry the argument types and
// the programs bind them by those names, so the signatures below are the interface.
// Results are int or small enumerations; nonzero means success unless an enumeration says
// otherwise.
#pragma once

#include <cmdproto/cmdproto.h>  // _MMC_CID, _MMC_CSD
#include <media/geometry.h>     // FlashSizeIndex, FLASH_SIZE_UNSUPPORTED
#include <platform/wintypes.h>

#include "PlayUsbIoctl.h"  // _USER_DATA and the drivers' control codes

#if defined(AVMP3_BUILDING)
#define AVMP3_API __attribute__((visibility("default")))
#else
#define AVMP3_API
#endif

// ---------------------------------------------------------------------------------------
// Shared records and enumerations
// ---------------------------------------------------------------------------------------

// Device state (result of the status query) and open mode (argument of the opens).
enum DEVICE_STATUS {
  DEVICE_STATUS_FAILED = 0,    // result: the query failed; open: normal names, no version query
  DEVICE_STATUS_NORMAL = 1,    // the player speaks the command protocol; open: also reads its versions
  DEVICE_STATUS_RECOVERY = 2,  // the player waits for a recovery image; open: the recovery device
  DEVICE_STATUS_UNKNOWN = 3    // result: the query answered no data; open: normal names
};

// Result of the power and flash-size queries.
enum ACCESS_DEVICE_STATUS {
  ACCESS_DEVICE_SUCCESS = 0,
  ACCESS_DEVICE_FAILED = 1  // the device command or its reply failed
};

// Result of the media-programming exports. 5 and 7 are not used.
enum PROGRAM_MEDIA_STATUS {
  PROGRAM_MEDIA_SUCCESS = 0,
  PROGRAM_MEDIA_NO_MEMORY = 1,
  PROGRAM_MEDIA_BAD_IMAGE = 2,
  PROGRAM_MEDIA_DEVICE_ERROR = 3,
  PROGRAM_MEDIA_ERASE_FAILED = 4,
  PROGRAM_MEDIA_WRITE_FAILED = 6,
  PROGRAM_MEDIA_BAD_MEDIA = 8,
  PROGRAM_MEDIA_FORMAT_NEEDED = 9,
  PROGRAM_MEDIA_FILES_TOO_LARGE = 10
};

// Phases of the progress mailbox. The library sets 2 to 8, the programs 0, 1, 9 and 10.
// 6 is not assigned.
enum ProgressPhase : ULONG {
  PHASE_RESET = 0,
  PHASE_INITIALIZING = 1,
  PHASE_SCANNING_BLOCKS = 2,
  PHASE_ERASING_BLOCKS = 3,
  PHASE_MARKING_BLOCKS = 4,
  PHASE_COPYING_FILES = 5,
  PHASE_CREATING_FAT = 7,
  PHASE_ERASING_DATA = 8,
  PHASE_CLOSING_DEVICE = 9,
  PHASE_COMPLETE = 10
};

// Flash sizes are rows of the library's NAND geometry table (FlashSizeIndex, 0 to 35), as
// AvMp3GetFlashSizes answers them per media; FLASH_SIZE_UNSUPPORTED (36) means no media or
// a flash the library does not support, and the programs refuse it.

// Firmware file set of one chip model.
constexpr ULONG MAX_BINARY_FILES = 12;
constexpr ULONG BINARY_FILE_TEXT_CHARS = 260;
constexpr ULONG FILE_FORMAT_RAW = 0;      // raw file with a "Version" trailer
constexpr ULONG FILE_FORMAT_SRECORD = 1;  // DSP S-record text

// One version pair: two 16-bit version words of a firmware file.
typedef struct _FILE_VERSION {
  USHORT Major;
  USHORT Minor;
} FILE_VERSION;
static_assert(sizeof(_FILE_VERSION) == 4);

// The firmware file set, shared by the programs and the library. Filled from the
// installation settings, read and completed by the library (versions), shown by the
// updaters. Entries at and beyond NumberOfBinaryFiles are not used. File numbers are
// 1-based and are not checked against NumberOfBinaryFiles by the loader.
// Every member falls on its natural alignment, so the layout has no gaps (checked below).
typedef struct _BinaryFilesInformation {
  ULONG NumberOfBinaryFiles;  // at most MAX_BINARY_FILES
  CHAR FileName[MAX_BINARY_FILES][BINARY_FILE_TEXT_CHARS];         // relative to the install folder
  CHAR FileDescription[MAX_BINARY_FILES][BINARY_FILE_TEXT_CHARS];  // display names
  ULONG BootManagerFileNumber;
  ULONG RecoveryFileNumber;
  ULONG PlayerFileNumber;
  BYTE FileTag[MAX_BINARY_FILES];  // second byte of the file's system-block mark; 'P' marks the boot manager
  ULONG FileFormatType[MAX_BINARY_FILES];  // FILE_FORMAT_SRECORD or FILE_FORMAT_RAW
  FILE_VERSION MediaVersionA[MAX_BINARY_FILES];  // version words 2 and 3 read from the media
  FILE_VERSION MediaVersionB[MAX_BINARY_FILES];  // version words 0 and 1 read from the media
  FILE_VERSION FileVersionA[MAX_BINARY_FILES];   // version words 2 and 3 of the file
  FILE_VERSION FileVersionB[MAX_BINARY_FILES];   // version words 0 and 1 of the file
} BinaryFilesInformation, *PBinaryFilesInformation;
static_assert(sizeof(_BinaryFilesInformation) == 6508, "the record crosses the library boundary");
static_assert(offsetof(_BinaryFilesInformation, FileName) == 4);
static_assert(offsetof(_BinaryFilesInformation, FileDescription) == 3124);
static_assert(offsetof(_BinaryFilesInformation, BootManagerFileNumber) == 6244);
static_assert(offsetof(_BinaryFilesInformation, PlayerFileNumber) == 6252);
static_assert(offsetof(_BinaryFilesInformation, FileTag) == 6256);
static_assert(offsetof(_BinaryFilesInformation, FileFormatType) == 6268);
static_assert(offsetof(_BinaryFilesInformation, MediaVersionA) == 6316);
static_assert(offsetof(_BinaryFilesInformation, MediaVersionB) == 6364);
static_assert(offsetof(_BinaryFilesInformation, FileVersionA) == 6412);
static_assert(offsetof(_BinaryFilesInformation, FileVersionB) == 6460);

// ---------------------------------------------------------------------------------------
// Connection and status
// ---------------------------------------------------------------------------------------

// Opens unit 0, 1, ... 99 of the device names for `status` and keeps the first that opens;
// sets the host lock. With DEVICE_STATUS_NORMAL also reads the firmware's command-set
// versions. 1 on success.
AVMP3_API int AvMp3OpenDriver(DEVICE_STATUS status);
// The same for the one unit `index` (a player's unit number, 0 to 99).
AVMP3_API int AvMp3OpenDriverEx(char index, DEVICE_STATUS status);
// Without the host lock: the driver keeps serving its SCSI disks while connected.
AVMP3_API int AvMp3OpenDriverNoBlock(char index, DEVICE_STATUS status);
AVMP3_API int AvMp3OpenDriverNoBlockEx(DEVICE_STATUS status);
// Releases the host lock and closes the connection. 1 when an open connection was closed.
AVMP3_API int AvMp3CloseDriver(void);
AVMP3_API int AvMp3GetStatus(_USER_DATA* userData);
AVMP3_API int AvMp3SetStatus(_USER_DATA* userData);
AVMP3_API DEVICE_STATUS AvMp3GetDeviceStatus(void);
// The player's USB device release number.
AVMP3_API int AvMp3GetDeviceVersion(ULONG* version);

// ---------------------------------------------------------------------------------------
// Raw transfers and driver calls (no library lock; callers serialise them)
// ---------------------------------------------------------------------------------------

AVMP3_API int AvMp3DDOpenDriver(char index, unsigned char scan, DEVICE_STATUS status);
AVMP3_API int AvMp3DDOpenDriverNoBlock(char index, unsigned char scan, DEVICE_STATUS status);
AVMP3_API int AvMp3DDCloseDriver(void);
AVMP3_API int AvMp3DDGetStatus(_USER_DATA* userData);
AVMP3_API int AvMp3DDSetStatus(_USER_DATA* userData);
// A DEVICE_STATUS value.
AVMP3_API ULONG AvMp3DDGetDeviceStatus(void);
// Sets HostLock and FormatStatus = value (1 after a logical format: the driver then reports
// a media change to its disks once the program has released the player).
AVMP3_API int AvMp3DDSetFormatStatus(int value);
AVMP3_API unsigned char AvMp3DDGetDeviceVersion(ULONG* version);
// Up to 11 attempts, 250 ms apart, of a USB reset and reconfiguration.
AVMP3_API int AvMp3DDReconfigure(void);
// (idVendor << 16) + idProduct, or 0xA7C37310 when the query fails.
AVMP3_API ULONG AvMp3DDGetChipId(void);
// One bulk write / bulk read each, limited to 1000 ms. A read whose length is not a multiple
// of 64 moves the next multiple of 64 (at most 4096) and hands back the first `length`
// bytes. 1 when exactly the expected count moved.
AVMP3_API int AvMp3DDWrite(unsigned char* buffer, ULONG length);
AVMP3_API int AvMp3DDRead(unsigned char* buffer, ULONG length);

// ---------------------------------------------------------------------------------------
// Device queries
// ---------------------------------------------------------------------------------------

// Mode 1: the chip model, 7300 or 7310 (7310 when the device cannot tell). Any other mode:
// AvMp3DDGetChipId's USB identity.
AVMP3_API ULONG AvMp3GetChipId(unsigned char mode);
// The player's power word; nonzero means a battery too low for programming.
AVMP3_API ACCESS_DEVICE_STATUS AvMp3GetPowerStatus(ULONG* power);

// ---------------------------------------------------------------------------------------
// Progress mailbox (process-wide; no connection needed)
// ---------------------------------------------------------------------------------------

// Stores the phase; a percent of 0.0 resets the percent, any other value is added (at most
// 100.0). With an event (the caller's poller sets it after each poll) waits up to 2 s for
// the next poll. Always 1.
AVMP3_API int AvMp3SetPhase(ULONG phase, double percent, void* event);
// Either pointer may be null. Always 1.
AVMP3_API int AvMp3GetProgress(double* percent, ULONG* phase);
// Adds to the percent (at most 100.0). Always 1.
AVMP3_API int AvMp3SetProgress(double delta);

// ---------------------------------------------------------------------------------------
// Media size, block status map, programming, versions, erase and format. `sizes` is the
// array of flash sizes by media that AvMp3GetFlashSizes fills; media 0 is the internal flash.
// `event` is the caller's poller tick event (see AvMp3SetPhase).
// ---------------------------------------------------------------------------------------

AVMP3_API ACCESS_DEVICE_STATUS AvMp3GetFlashSizes(ULONG* sizes, ULONG* failed);
AVMP3_API unsigned char AvMp3FatPrepareSupported(unsigned char media);
AVMP3_API int AvMp3FreeMemoryDevice(unsigned char media);

AVMP3_API PROGRAM_MEDIA_STATUS AvMp3BuildBlockStatus(ULONG* sizes, unsigned char media, int internal,
                                                     _BinaryFilesInformation* info, void* event);

AVMP3_API PROGRAM_MEDIA_STATUS AvMp3ProgramVexaMedia(ULONG* sizes, unsigned char media,
                                                     unsigned char* const data[], ULONG const size[],
                                                     unsigned char* const prefix[], ULONG const prefixSize[],
                                                     _BinaryFilesInformation* info, void* event);
AVMP3_API PROGRAM_MEDIA_STATUS AvMp3FatFormatEx(ULONG* sizes, unsigned char media, int withFiles,
                                                unsigned char* const data[], ULONG const size[],
                                                unsigned char* const prefix[], ULONG const prefixSize[],
                                                _BinaryFilesInformation* info, void* event);

AVMP3_API PROGRAM_MEDIA_STATUS AvMp3GetFirmwareVersion(ULONG* sizes, unsigned char media,
                                                       _BinaryFilesInformation* info);
AVMP3_API PROGRAM_MEDIA_STATUS AvMp3GetFileVersion(unsigned char* const data[], ULONG const size[],
                                                   _BinaryFilesInformation* info);

AVMP3_API PROGRAM_MEDIA_STATUS AvMp3QuickFormatVexa(ULONG* sizes, unsigned char media, int internal,
                                                    _BinaryFilesInformation* info, void* event);
AVMP3_API PROGRAM_MEDIA_STATUS AvMp3FatEraseDataArea(ULONG* sizes, unsigned char media, void* event);

// ---------------------------------------------------------------------------------------
// Card commands (no library lock). Blocks are 512 bytes; status pointers may be null.
// ---------------------------------------------------------------------------------------

AVMP3_API int AvMp3MMCDetectMedia(unsigned char slot, ULONG* size, unsigned char* status, unsigned char* info,
                                  unsigned char* eraseUnit);
AVMP3_API int AvMp3MMCReadStatus(unsigned char slot, unsigned short* cardStatus);
AVMP3_API int AvMp3MMCReadCID(unsigned char slot, _MMC_CID* cid, unsigned char* status);
AVMP3_API int AvMp3MMCReadOCR(unsigned char slot, ULONG* ocr, unsigned char* status);
AVMP3_API int AvMp3MMCReadCSD(unsigned char slot, _MMC_CSD* csd, unsigned char* status);
AVMP3_API int AvMp3MMCProgramCSD(unsigned char slot, _MMC_CSD* csd, unsigned char* status);
AVMP3_API int AvMp3MMCReadBlock(unsigned char slot, ULONG block, unsigned char* data);
AVMP3_API int AvMp3MMCReadMultipleBlock(unsigned char slot, ULONG block, unsigned short count, unsigned char* data);
AVMP3_API int AvMp3MMCWriteBlock(unsigned char slot, ULONG block, unsigned char* data);
AVMP3_API int AvMp3MMCWriteMultipleBlock(unsigned char slot, ULONG block, unsigned short count,
                                         unsigned char* data);
AVMP3_API int AvMp3MMCErase(unsigned char slot, ULONG first, ULONG count, unsigned char* status);
AVMP3_API int AvMp3MMCEraseFileSystemSectors(unsigned char slot, ULONG sectors, double* percent);
AVMP3_API int AvMp3MMCEraseAllBlocks(unsigned char slot, ULONG sectors, double* percent);
AVMP3_API int AvMp3MMCFormat(unsigned char slot, ULONG sectors, double* percent);
