// The USB driver support routines (USBD_...) and the URB building macros.
//
// Every walk over descriptors is bounded: by the TotalLength given, and for a
// configuration descriptor by its wTotalLength, which the caller guarantees its buffer
// holds. A descriptor whose bLength is below 2 or runs past the bound ends the walk (it is
// never returned), so a malformed descriptor set gives NULL, never a read past the data.
#pragma once
#include "usb.h"

typedef struct _USBD_INTERFACE_LIST_ENTRY {
  PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
  PUSBD_INTERFACE_INFORMATION Interface;
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

// An upper bound of the size of a select-configuration request with these totals (every
// interface entry holds one pipe entry; interfaces without endpoints are allowed).
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(totalInterfaces, totalPipes)                     \
  (sizeof(struct _URB_SELECT_CONFIGURATION) +                                                   \
   ((totalInterfaces) > 0 ? (totalInterfaces) - 1 : 0) * sizeof(USBD_INTERFACE_INFORMATION) + \
   (totalPipes) * sizeof(USBD_PIPE_INFORMATION))

#define GET_SELECT_INTERFACE_REQUEST_SIZE(totalPipes)                          \
  (sizeof(struct _URB_SELECT_INTERFACE) + ((totalPipes) > 0 ? (totalPipes) - 1 : 0) * \
                                              sizeof(USBD_PIPE_INFORMATION))

#ifdef __cplusplus
extern "C" {
#endif

// The version of the USB driver interface of the running system and the USB version its
// host controllers speak (BCD).
VOID USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation);

// The next descriptor of DescriptorType (-1: any) at or after StartPosition in the
// TotalLength bytes at DescriptorBuffer; NULL when there is none.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType);

// The first interface descriptor at or after StartPosition that matches every criterion
// that is not -1; NULL when none does or the configuration descriptor is malformed.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol);

// Older form: the first match of interface number and alternate setting from the start.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                            UCHAR InterfaceNumber, UCHAR AlternateSetting);

// A select-configuration request for the interfaces of InterfaceList (ended by an entry
// whose InterfaceDescriptor is NULL), from nonpaged pool; free it with ExFreePool. Each
// entry's Interface is set to its record in the request; every pipe gets the default
// maximum transfer size. NULL when the pool is exhausted or an interface descriptor lies
// outside the configuration descriptor.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

#ifdef __cplusplus
}
#endif

// ---------------------------------------------------------------------------------------
// URB builders. They fill the record; the caller owns its memory.
#define UsbBuildGetDescriptorRequest(urb, length, descriptorType, descriptorIndex, languageId, transferBuffer, \
                                     transferBufferMDL, transferBufferLength, link)                           \
  do {                                                                                                        \
    RtlZeroMemory((urb), (length));                                                                           \
    (urb)->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;                                      \
    (urb)->UrbHeader.Length = (USHORT)(length);                                                               \
    (urb)->UrbControlDescriptorRequest.TransferBufferLength = (transferBufferLength);                         \
    (urb)->UrbControlDescriptorRequest.TransferBufferMDL = (transferBufferMDL);                               \
    (urb)->UrbControlDescriptorRequest.TransferBuffer = (transferBuffer);                                     \
    (urb)->UrbControlDescriptorRequest.DescriptorType = (descriptorType);                                     \
    (urb)->UrbControlDescriptorRequest.Index = (descriptorIndex);                                             \
    (urb)->UrbControlDescriptorRequest.LanguageId = (languageId);                                             \
    (urb)->UrbControlDescriptorRequest.UrbLink = (link);                                                      \
  } while (0)

#define UsbBuildInterruptOrBulkTransferRequest(urb, length, pipeHandle, transferBuffer, transferBufferMDL, \
                                               transferBufferLength, transferFlags, link)                  \
  do {                                                                                                     \
    RtlZeroMemory((urb), (length));                                                                        \
    (urb)->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;                                   \
    (urb)->UrbHeader.Length = (USHORT)(length);                                                            \
    (urb)->UrbBulkOrInterruptTransfer.PipeHandle = (pipeHandle);                                           \
    (urb)->UrbBulkOrInterruptTransfer.TransferBufferLength = (transferBufferLength);                       \
    (urb)->UrbBulkOrInterruptTransfer.TransferBufferMDL = (transferBufferMDL);                             \
    (urb)->UrbBulkOrInterruptTransfer.TransferBuffer = (transferBuffer);                                   \
    (urb)->UrbBulkOrInterruptTransfer.TransferFlags = (transferFlags);                                     \
    (urb)->UrbBulkOrInterruptTransfer.UrbLink = (link);                                                    \
  } while (0)

// `cmd` is one of the URB_FUNCTION_VENDOR_* or URB_FUNCTION_CLASS_* functions.
#define UsbBuildVendorRequest(urb, cmd, length, transferFlags, reservedBits, request, value, index, \
                              transferBuffer, transferBufferMDL, transferBufferLength, link)        \
  do {                                                                                              \
    RtlZeroMemory((urb), (length));                                                                 \
    (urb)->UrbHeader.Function = (cmd);                                                              \
    (urb)->UrbHeader.Length = (USHORT)(length);                                                     \
    (urb)->UrbControlVendorClassRequest.TransferBufferLength = (transferBufferLength);              \
    (urb)->UrbControlVendorClassRequest.TransferBufferMDL = (transferBufferMDL);                    \
    (urb)->UrbControlVendorClassRequest.TransferBuffer = (transferBuffer);                          \
    (urb)->UrbControlVendorClassRequest.RequestTypeReservedBits = (reservedBits);                   \
    (urb)->UrbControlVendorClassRequest.Request = (request);                                        \
    (urb)->UrbControlVendorClassRequest.Value = (value);                                            \
    (urb)->UrbControlVendorClassRequest.Index = (index);                                            \
    (urb)->UrbControlVendorClassRequest.TransferFlags = (transferFlags);                            \
    (urb)->UrbControlVendorClassRequest.UrbLink = (link);                                           \
  } while (0)

#define UsbBuildSelectConfigurationRequest(urb, length, configurationDescriptor)   \
  do {                                                                            \
    RtlZeroMemory((urb), (length));                                               \
    (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;                \
    (urb)->UrbHeader.Length = (USHORT)(length);                                   \
    (urb)->UrbSelectConfiguration.ConfigurationDescriptor = (configurationDescriptor); \
  } while (0)

#define UsbBuildFeatureRequest(urb, op, featureSelector, index, link)     \
  do {                                                                   \
    RtlZeroMemory((urb), sizeof(struct _URB_CONTROL_FEATURE_REQUEST));   \
    (urb)->UrbHeader.Function = (op);                                    \
    (urb)->UrbHeader.Length = sizeof(struct _URB_CONTROL_FEATURE_REQUEST); \
    (urb)->UrbControlFeatureRequest.FeatureSelector = (featureSelector); \
    (urb)->UrbControlFeatureRequest.Index = (index);                     \
    (urb)->UrbControlFeatureRequest.UrbLink = (link);                    \
  } while (0)

#define UsbBuildGetStatusRequest(urb, op, index, transferBuffer, transferBufferMDL, link) \
  do {                                                                                   \
    RtlZeroMemory((urb), sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST));                \
    (urb)->UrbHeader.Function = (op);                                                    \
    (urb)->UrbHeader.Length = sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST);            \
    (urb)->UrbControlGetStatusRequest.TransferBufferLength = sizeof(USHORT);             \
    (urb)->UrbControlGetStatusRequest.TransferBufferMDL = (transferBufferMDL);           \
    (urb)->UrbControlGetStatusRequest.TransferBuffer = (transferBuffer);                 \
    (urb)->UrbControlGetStatusRequest.Index = (index);                                   \
    (urb)->UrbControlGetStatusRequest.UrbLink = (link);                                  \
  } while (0)
