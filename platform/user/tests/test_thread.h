// A machine thread for tests: runs `body`, joined by Join() or the destructor.
#pragma once
#include <windows.h>

#include <functional>

namespace usertest {

class Thread {
 public:
  explicit Thread(std::function<void()> body) : body_(std::move(body)) {
    h_ = CreateThread(nullptr, 0, &Thread::Run, this, 0, &id_);
  }
  ~Thread() { Join(); }
  void Join() {
    if (h_) {
      WaitForSingleObject(h_, INFINITE);
      CloseHandle(h_);
      h_ = nullptr;
    }
  }
  DWORD Id() const { return id_; }

 private:
  static DWORD WINAPI Run(LPVOID p) {
    static_cast<Thread*>(p)->body_();
    return 0;
  }
  std::function<void()> body_;
  HANDLE h_ = nullptr;
  DWORD id_ = 0;
};

}  // namespace usertest
