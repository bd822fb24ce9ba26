// User-mode handles and the objects behind them.
//
// A HANDLE names an entry of the machine's handle table: an index and a generation, so a
// closed handle's value never reaches an object created later (it fails with
// ERROR_INVALID_HANDLE). Each entry holds a reference to a HandleObject; the object
// counts its handles, and when the last one closes it hears OnLastHandleClosed() (where a
// device file sends its cleanup request). The object itself lives while references remain.
//
// File-like calls (ReadFile, WriteFile, ReadFileEx, WriteFileEx, DeviceIoControl,
// CancelIo, GetFileSize, SetFilePointer) dispatch to the object's virtual operations; an
// object that does not offer one fails it with ERROR_INVALID_FUNCTION. The kernel stand-in
// serves "\\.\NAME" paths of CreateFileA by the device-open hook.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "minwinbase.h"
#include "platform/sched.h"
#include "platform/wintypes.h"

namespace avplat {

class HandleObject : public std::enable_shared_from_this<HandleObject> {
 public:
  virtual ~HandleObject();
  virtual const char* TypeName() const = 0;
  // The object a wait on this handle waits for, or null when the handle is not waitable.
  virtual Waitable* AsWaitable() { return nullptr; }
  // Called when the object's last handle has been closed (a device's cleanup).
  virtual void OnLastHandleClosed() {}

  // File-like operations. Each sets the last error itself when it fails.
  virtual BOOL Read(void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* ov);
  virtual BOOL Write(const void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* ov);
  virtual BOOL ReadEx(void* buffer, DWORD length, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine);
  virtual BOOL WriteEx(const void* buffer, DWORD length, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine);
  virtual BOOL IoControl(DWORD code, void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned,
                         OVERLAPPED* ov);
  virtual BOOL CancelIo();
  virtual DWORD GetSize(DWORD* high);                          // INVALID_FILE_SIZE on failure
  virtual DWORD SetPointer(LONG distance, LONG* high, DWORD method);  // INVALID_SET_FILE_POINTER on failure
  virtual BOOL Flush();       // FlushFileBuffers; default: nothing to flush, TRUE
  virtual BOOL SetEnd();      // SetEndOfFile; default: ERROR_INVALID_FUNCTION
  // GetOverlappedResult's view of OVERLAPPED.Internal: the Win32 error for a final status
  // other than 0. Default: 0xC0000120 (cancelled) is ERROR_OPERATION_ABORTED, anything
  // else ERROR_GEN_FAILURE; a device file answers its own mapping.
  virtual DWORD ErrorFromStatus(ULONG_PTR status);

  // Handle bookkeeping (by the handle table).
  void AddHandleRef() { ++handles_; }
  bool ReleaseHandleRef() { return --handles_ == 0; }
  int HandleCount() const { return handles_; }

 private:
  std::atomic<int> handles_{0};
};

// Enters `obj` into the handle table and answers its new handle.
HANDLE InsertHandle(std::shared_ptr<HandleObject> obj);
// The object behind `h`, or null with ERROR_INVALID_HANDLE.
std::shared_ptr<HandleObject> LookupHandle(HANDLE h);
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE h) {
  return std::dynamic_pointer_cast<T>(LookupHandle(h));
}
// Removes `h` from the table (CloseHandle's work); FALSE with ERROR_INVALID_HANDLE if stale.
BOOL RemoveHandle(HANDLE h);
// Number of open handles, for leak checks in tests.
size_t OpenHandleCount();
// A line per open handle (value and object type), for a leak report.
std::string DescribeOpenHandles();

// Opens "\\.\NAME" for CreateFileA: `name` is the part after "\\.\". Answers a handle or
// INVALID_HANDLE_VALUE with the last error set. Installed by the kernel stand-in.
using DeviceOpenHook = std::function<HANDLE(const char* name, DWORD access, DWORD share, DWORD flags)>;
void SetDeviceOpenHook(DeviceOpenHook hook);

}  // namespace avplat
