// Basic NT kernel types: counted strings, lists, object attributes, IRQL and processor
// mode. Shared by the kernel stand-in and every driver.
#pragma once
#include <stddef.h>

#include "platform/wintypes.h"

// Supplies the scalar types, status tests, counted strings and intrusive lists that kernel code is
// built from. A list is a ring through a head that is not itself a record: code initialises the
// head, links entries embedded in larger records, and gets from an entry back to its record with
// CONTAINING_RECORD. The list routines take no lock and allocate nothing, so callers own both the
// records and the serialisation.
typedef char CCHAR;
typedef int16_t CSHORT;
typedef ULONG CLONG;
typedef CCHAR* PCCHAR;
typedef CSHORT* PCSHORT;
typedef LONGLONG* PLONGLONG;
typedef ULONGLONG* PULONGLONG;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef CCHAR KPROCESSOR_MODE;
typedef ULONG_PTR KAFFINITY;
typedef LONG KPRIORITY;
typedef ULONG ACCESS_MASK;
typedef ACCESS_MASK* PACCESS_MASK;
typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;
typedef NTSTATUS* PNTSTATUS;
typedef PVOID PSECURITY_DESCRIPTOR;
typedef ULONG LOGICAL;
typedef ULONG* PLOGICAL;
typedef SHORT* PSHORT;
typedef const GUID* LPCGUID;
typedef GUID* PGUID;
typedef const GUID& REFGUID;
#ifndef NTSYSAPI
#define NTSYSAPI
#endif
#ifndef NTKERNELAPI
#define NTKERNELAPI
#endif
#ifndef NTHALAPI
#define NTHALAPI
#endif
#ifndef FASTCALL
#define FASTCALL
#endif
#ifndef UNALIGNED
#define UNALIGNED
#endif
#ifndef ANYSIZE_ARRAY
#define ANYSIZE_ARRAY 1
#endif

// Processor modes of a request's originator.
typedef enum _MODE { KernelMode, UserMode, MaximumMode } MODE;

// Tests the sign bit, so informational codes such as 0x40000000 pass along with 0, while warnings
// such as 0x80000005 are negative and count as failures.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
#define NT_INFORMATION(Status) ((((ULONG)(Status)) >> 30) == 1)
#define NT_WARNING(Status) ((((ULONG)(Status)) >> 30) == 2)
#define NT_ERROR(Status) ((((ULONG)(Status)) >> 30) == 3)

// Counted strings. Length and MaximumLength are in bytes, and the buffer need not end
// with a NUL.
typedef struct _UNICODE_STRING {
  // Bytes in use, without any terminator: u"ab" gives 4. Divide by sizeof(WCHAR) to get a
  // character count.
  USHORT Length;
  USHORT MaximumLength;
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
} STRING, *PSTRING, ANSI_STRING, *PANSI_STRING, OEM_STRING, *POEM_STRING;
typedef const STRING* PCANSI_STRING;

// Doubly linked lists threaded through the records themselves.
typedef struct _LIST_ENTRY {
  struct _LIST_ENTRY* Flink;
  struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
  struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

#ifndef CONTAINING_RECORD
// The cast to PCHAR makes the subtraction count bytes; the address must really point at that field
// inside a record of that type.
#define CONTAINING_RECORD(address, type, field) ((type*)((PCHAR)(address) - offsetof(type, field)))
#endif
#ifndef FIELD_OFFSET
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
#endif
#ifndef RTL_FIELD_SIZE
// The null pointer is not dereferenced, because sizeof does not evaluate its operand.
#define RTL_FIELD_SIZE(type, field) (sizeof(((type*)0)->field))
#endif
#ifndef ARGUMENT_PRESENT
#define ARGUMENT_PRESENT(p) ((p) != NULL)
#endif
#ifndef UNREFERENCED_PARAMETER
#define UNREFERENCED_PARAMETER(P) ((void)(P))
#endif

// An empty list is a head whose two links point at itself, so a zeroed head is not a valid list.
// Other entries hold the head's address, so a head in use must not be copied or moved.
inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
// Joins the two neighbours and answers TRUE when they are the same node, which means the list is
// now empty. The entry keeps its stale links, so removing it a second time would damage the list.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
  PLIST_ENTRY f = entry->Flink, b = entry->Blink;
  b->Flink = f;
  f->Blink = b;
  return f == b;
}
// On an empty list this returns the head itself, not null, and CONTAINING_RECORD would turn that
// into a bogus record; test IsListEmpty first.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
  PLIST_ENTRY e = head->Flink;
  RemoveEntryList(e);
  return e;
}
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
  PLIST_ENTRY e = head->Blink;
  RemoveEntryList(e);
  return e;
}
// The old tail is read before any link changes. On an empty list it is the head, so the same four
// stores also set head->Flink. Paired with RemoveHeadList this gives first in, first out.
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY b = head->Blink;
  entry->Flink = head;
  entry->Blink = b;
  b->Flink = entry;
  head->Blink = entry;
}
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY f = head->Flink;
  entry->Flink = f;
  entry->Blink = head;
  f->Blink = entry;
  head->Flink = entry;
}
inline void PushEntryList(PSINGLE_LIST_ENTRY head, PSINGLE_LIST_ENTRY entry) {
  entry->Next = head->Next;
  head->Next = entry;
}
// Takes the most recently pushed entry, and answers null when the list is empty, unlike the doubly
// linked removals.
inline PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY head) {
  PSINGLE_LIST_ENTRY e = head->Next;
  if (e) head->Next = e->Next;
  return e;
}

// Names and attributes of an object to open or create.
typedef struct _OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

#define OBJ_INHERIT 0x00000002L
#define OBJ_PERMANENT 0x00000010L
#define OBJ_EXCLUSIVE 0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
#define OBJ_OPENLINK 0x00000100L
#define OBJ_KERNEL_HANDLE 0x00000200L

// The do/while wrapper makes the macro one statement, usable in an unbraced if. It evaluates p six
// times, so pass no side effects, and it stores the name's pointer, so the string must outlive the
// attributes.
#define InitializeObjectAttributes(p, n, a, r, s) \
  do {                                            \
    (p)->Length = sizeof(OBJECT_ATTRIBUTES);      \
    (p)->RootDirectory = (r);                     \
    (p)->Attributes = (a);                        \
    (p)->ObjectName = (n);                        \
    (p)->SecurityDescriptor = (s);                \
    (p)->SecurityQualityOfService = NULL;         \
  } while (0)

// IRQL levels of the stand-in's single processor model.
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define DEVICE_LEVEL 12
#define PROFILE_LEVEL 27
#define CLOCK_LEVEL 28
#define IPI_LEVEL 29
#define POWER_LEVEL 30
#define HIGH_LEVEL 31

#include "platform/access.h"
