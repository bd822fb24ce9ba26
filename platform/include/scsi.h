// The SCSI command set as the port, the class drivers and miniports use it: operation
// codes, status bytes, sense keys, and the INQUIRY, sense and READ CAPACITY records.
#pragma once
#include <srb.h>

// ---- operation codes ----------------------------------------------------------------
#define SCSIOP_TEST_UNIT_READY 0x00
// The top three bits of an operation code give its command length: 0x12 is in group 0 and takes
// six bytes, 0x28 is in group 1 and 0x55 in group 2, both ten.
#define SCSIOP_REZERO_UNIT 0x01
#define SCSIOP_REQUEST_SENSE 0x03
#define SCSIOP_FORMAT_UNIT 0x04
#define SCSIOP_READ6 0x08
#define SCSIOP_WRITE6 0x0A
#define SCSIOP_INQUIRY 0x12
#define SCSIOP_MODE_SELECT 0x15
#define SCSIOP_MODE_SENSE 0x1A
#define SCSIOP_START_STOP_UNIT 0x1B
#define SCSIOP_RECEIVE_DIAGNOSTIC 0x1C
#define SCSIOP_SEND_DIAGNOSTIC 0x1D
#define SCSIOP_MEDIUM_REMOVAL 0x1E
#define SCSIOP_READ_FORMATTED_CAPACITY 0x23
#define SCSIOP_READ_CAPACITY 0x25
#define SCSIOP_READ 0x28
#define SCSIOP_WRITE 0x2A
#define SCSIOP_SEEK 0x2B
#define SCSIOP_WRITE_VERIFY 0x2E
#define SCSIOP_VERIFY 0x2F
#define SCSIOP_SYNCHRONIZE_CACHE 0x35
#define SCSIOP_MODE_SELECT10 0x55
#define SCSIOP_MODE_SENSE10 0x5A

// ---- status bytes -------------------------------------------------------------------
#define SCSISTAT_GOOD 0x00
// The command did not complete normally and sense data tells why.
#define SCSISTAT_CHECK_CONDITION 0x02
#define SCSISTAT_CONDITION_MET 0x04
#define SCSISTAT_BUSY 0x08
#define SCSISTAT_INTERMEDIATE 0x10
#define SCSISTAT_RESERVATION_CONFLICT 0x18
#define SCSISTAT_COMMAND_TERMINATED 0x22
#define SCSISTAT_QUEUE_FULL 0x28

// ---- sense --------------------------------------------------------------------------
#define SCSI_SENSE_NO_SENSE 0x00
#define SCSI_SENSE_RECOVERED_ERROR 0x01
#define SCSI_SENSE_NOT_READY 0x02
#define SCSI_SENSE_MEDIUM_ERROR 0x03
#define SCSI_SENSE_HARDWARE_ERROR 0x04
#define SCSI_SENSE_ILLEGAL_REQUEST 0x05
#define SCSI_SENSE_UNIT_ATTENTION 0x06
#define SCSI_SENSE_DATA_PROTECT 0x07
#define SCSI_SENSE_BLANK_CHECK 0x08
#define SCSI_SENSE_ABORTED_COMMAND 0x0B

// These codes refine the sense key: key 0x02, not ready, with 0x3A means that no medium is
// present.
#define SCSI_ADSENSE_NO_SENSE 0x00
#define SCSI_ADSENSE_LUN_NOT_READY 0x04
#define SCSI_ADSENSE_ILLEGAL_COMMAND 0x20
#define SCSI_ADSENSE_ILLEGAL_BLOCK 0x21
#define SCSI_ADSENSE_INVALID_CDB 0x24
#define SCSI_ADSENSE_WRITE_PROTECT 0x27
#define SCSI_ADSENSE_MEDIUM_CHANGED 0x28
#define SCSI_ADSENSE_BUS_RESET 0x29
#define SCSI_ADSENSE_NO_MEDIA_IN_DEVICE 0x3A

typedef struct _SENSE_DATA {
  // Bit fields fill each byte from the low end, so a first byte of 0xF0 gives ErrorCode 0x70 with
  // Valid set.
  UCHAR ErrorCode : 7;
  UCHAR Valid : 1;
  UCHAR SegmentNumber;
  UCHAR SenseKey : 4;
  UCHAR Reserved : 1;
  UCHAR IncorrectLength : 1;
  UCHAR EndOfMedia : 1;
  UCHAR FileMark : 1;
  // Kept as bytes because the value is big-endian and starts at the odd offset 3.
  UCHAR Information[4];
  // Counts the bytes that follow this one, so a full 18-byte record has 10 here.
  UCHAR AdditionalSenseLength;
  UCHAR CommandSpecificInformation[4];
  UCHAR AdditionalSenseCode;
  UCHAR AdditionalSenseCodeQualifier;
  UCHAR FieldReplaceableUnitCode;
  UCHAR SenseKeySpecific[3];
} SENSE_DATA, *PSENSE_DATA;
static_assert(sizeof(SENSE_DATA) == 18);
#define SENSE_BUFFER_SIZE sizeof(SENSE_DATA)

// ---- INQUIRY ------------------------------------------------------------------------
#define DIRECT_ACCESS_DEVICE 0x00
#define SEQUENTIAL_ACCESS_DEVICE 0x01
#define READ_ONLY_DIRECT_ACCESS_DEVICE 0x05
#define OPTICAL_DEVICE 0x07
// Matches the whole first INQUIRY byte, not the five-bit DeviceType: 0x7F splits into type 0x1F
// and qualifier 3.
#define LOGICAL_UNIT_NOT_PRESENT_DEVICE 0x7F
#define DEVICE_QUALIFIER_ACTIVE 0x00
#define DEVICE_QUALIFIER_NOT_ACTIVE 0x01
#define DEVICE_QUALIFIER_NOT_SUPPORTED 0x03

typedef struct _INQUIRYDATA {
  UCHAR DeviceType : 5;
  UCHAR DeviceTypeQualifier : 3;
  UCHAR DeviceTypeModifier : 7;
  UCHAR RemovableMedia : 1;
  UCHAR Versions;
  UCHAR ResponseDataFormat : 4;
  UCHAR HiSupport : 1;
  UCHAR NormACA : 1;
  UCHAR ReservedBit : 1;
  UCHAR AERC : 1;
  // Counts the bytes after this one; a 36-byte answer has 31 here.
  UCHAR AdditionalLength;
  UCHAR Reserved[2];
  UCHAR SoftReset : 1;
  UCHAR CommandQueue : 1;
  UCHAR Reserved2 : 1;
  UCHAR LinkedCommands : 1;
  UCHAR Synchronous : 1;
  UCHAR Wide16Bit : 1;
  UCHAR Wide32Bit : 1;
  UCHAR RelativeAddressing : 1;
  // This and the next two fields are padded with spaces and have no NUL, so copy them by field
  // size.
  UCHAR VendorId[8];
  UCHAR ProductId[16];
  UCHAR ProductRevisionLevel[4];
  UCHAR VendorSpecific[20];
  UCHAR Reserved3[40];
} INQUIRYDATA, *PINQUIRYDATA;
static_assert(sizeof(INQUIRYDATA) == 96);
// Covers the record up to the end of ProductRevisionLevel: 8 + 8 + 16 + 4 bytes.
#define INQUIRYDATABUFFERSIZE 36

// ---- READ CAPACITY ------------------------------------------------------------------
typedef struct _READ_CAPACITY_DATA {
  // Swap the bytes before use and add one for the block count: a last block of 262143 with
  // 512-byte blocks makes 262144 blocks, or 128 MiB.
  ULONG LogicalBlockAddress;  // big-endian on the wire: the last block
  ULONG BytesPerBlock;        // big-endian on the wire
} READ_CAPACITY_DATA, *PREAD_CAPACITY_DATA;
static_assert(sizeof(READ_CAPACITY_DATA) == 8);

// ---- CDB sizes ----------------------------------------------------------------------
#define CDB6GENERIC_LENGTH 6
// Goes into a request's CdbLength; the 16-byte Cdb arrays have room for each of these sizes.
#define CDB10GENERIC_LENGTH 10
#define CDB12GENERIC_LENGTH 12
