// Thread queues and messages: SendMessage within and across threads, posted messages,
// the retrieval loop (GetMessage, PeekMessage), timers on the machine clock, WM_QUIT.
#include <algorithm>
#include <cstring>

#include "winsta.h"

namespace avuser::detail {

// Each thread's queue holds sent messages, posted messages, timers and a quit flag, guarded by the
// station lock. SendInternal calls the procedure directly for a window of the calling thread;
// otherwise it queues the message and, unless it is a notification, waits in AwaitReply until the
// owner runs it through HandleOneSent. GetMessageA and PeekMessageA share Retrieve, which serves
// sent messages first and makes quit, paint and timer messages on demand. The lock is released
// before a window procedure runs, because procedures call back into these functions. Methods
// ending in Locked expect the caller to hold it.
Station& Station::Get() {
  // Never destroyed: machine threads may still wait in a queue while the process exits.
  static Station* s = [] {
    auto* st = new Station();
    // The first call to Get takes the scheduler's lock, so it must not be made while holding it.
    std::lock_guard<std::mutex> g(Scheduler::Get().Lock());
    // The new object is passed along because calling Get from inside this initializer would enter
    // the static's initialization again.
    RegisterSystemClassesLocked(*st);
    return st;
  }();
  return *s;
}

// The state is worked out from the queue each time, so there is no flag to reset. Timers are not
// part of it; waiting code passes the next due time as its timeout instead.
bool QueueWake::IsSignaledLocked(const ThreadCtx*) const {
  if (!q_->sent.empty()) return true;
  // A thread waiting for a reply uses the sent-only form, so posted messages do not wake it.
  if (sentOnly_) return false;
  if (!q_->posted.empty() || q_->quit) return true;
  // Paint requests are kept in the windows, not in the queue, so the thread's windows have to be
  // searched.
  for (auto& [h, w] : Station::Get().AllLocked())
    if (w->needsPaint && !w->destroyed && w->thread == q_->thread) return true;
  return false;
}

WindowRef Station::FindLocked(HWND h) const {
  auto it = windows_.find((uintptr_t)h);
  // A window marked destroyed counts as missing even while it is still in the map.
  if (it == windows_.end() || it->second->destroyed) return nullptr;
  return it->second;
}

WindowRef Station::Find(HWND h) {
  std::lock_guard<std::mutex> g(Lock());
  return FindLocked(h);
}

ThreadQueue& Station::QueueLocked(ThreadCtx* t) {
  auto& q = queues_[t];
  // The queue is made on first use. Being on the heap, it keeps its address while the map grows,
  // so MyQueue can return a reference that outlasts the lock.
  if (!q) q = std::make_unique<ThreadQueue>(t);
  return *q;
}

// Null also for a running thread whose queue has not been made yet, in which case
// PostThreadMessageA fails.
ThreadQueue* Station::QueueByIdLocked(DWORD tid) {
  for (auto& [t, q] : queues_)
    if (t->Id() == tid) return q.get();
  return nullptr;
}

namespace {
// Null while no foreign windows are set; read and written under the station lock.
ForeignWindows* g_foreign = nullptr;
}

void Station::InsertLocked(const WindowRef& w) {
  windows_[(uintptr_t)w->hwnd] = w;
  if (!(w->style & WS_CHILD)) {
    // The front of the list is the top of the z-order. Child windows are left out, so broadcasts
    // do not reach them directly.
    zorder_.insert(zorder_.begin(), w->hwnd);
    if (g_foreign) g_foreign->LocalTopLevelLocked(w->hwnd, w->cls ? w->cls->name : "", w->text, true);
  }
  ChangedLocked();
}

void Station::TitleChangedLocked(const WindowRef& w) {
  // The count test skips a window that is not in the map yet; InsertLocked reports its text when
  // it is added.
  if (g_foreign && !(w->style & WS_CHILD) && windows_.count((uintptr_t)w->hwnd))
    g_foreign->LocalTopLevelLocked(w->hwnd, w->cls ? w->cls->name : "", w->text, true);
}

void Station::RemoveLocked(HWND h) {
  if (g_foreign) {
    // The lookup has to precede the erase, since the style tells whether the window was announced
    // as top-level.
    auto it = windows_.find((uintptr_t)h);
    if (it != windows_.end() && !(it->second->style & WS_CHILD)) g_foreign->LocalTopLevelLocked(h, "", "", false);
  }
  windows_.erase((uintptr_t)h);
  zorder_.erase(std::remove(zorder_.begin(), zorder_.end(), h), zorder_.end());
  // Keeps foreground from naming a window that is gone.
  if (foreground == h) foreground = nullptr;
  ChangedLocked();
}

void Station::BringToTopLocked(HWND h) {
  auto it = std::find(zorder_.begin(), zorder_.end(), h);
  // Child and unknown windows are not in the list; they change nothing and wake no watcher.
  if (it == zorder_.end()) return;
  zorder_.erase(it);
  zorder_.insert(zorder_.begin(), h);
  ChangedLocked();
}

void Station::ChangedLocked() {
  // Raised before the watchers are woken, so a woken one already finds the new number.
  ++generation_;
  for (ChangeWait* w : watchers_) w->WakeWaitersLocked();
}

HWND RootLocked(HWND h) {
  WindowRef w = St().FindLocked(h);
  // Climbs only while the window is a child, so a pop-up with an owner is its own root. If a
  // parent is gone, the last live window on the way is the result.
  while (w && (w->style & WS_CHILD) && w->parent) {
    WindowRef p = St().FindLocked(w->parent);
    if (!p) break;
    w = p;
  }
  return w ? w->hwnd : nullptr;
}

bool IEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (toupper((unsigned char)a[i]) != toupper((unsigned char)b[i])) return false;
  return true;
}

void SetErr(DWORD e) { ::SetLastError(e); }

LRESULT CallWindow(const WindowRef& w, UINT msg, WPARAM wp, LPARAM lp) {
  // Internal messages go to HandleInternal before the destroyed check, and the window's own
  // procedure does not see them.
  if (msg >= WM_ENABLE_INTERNAL && msg <= WM_INTERNAL_LAST) return HandleInternal(w, msg, wp, lp);
  WNDPROC proc;
  {
    std::lock_guard<std::mutex> g(St().Lock());
    // The window may have been destroyed since the caller looked it up; the shared reference keeps
    // the object readable.
    if (w->destroyed) return 0;
    // The procedure is copied under the lock and called after its release, since it may send
    // messages or change windows itself.
    proc = w->proc;
  }
  return proc ? proc(w->hwnd, msg, wp, lp) : 0;
}

namespace {

// Handles one message sent to the calling thread; false when none waits.
bool HandleOneSent(ThreadQueue& q) {
  std::shared_ptr<SentMessage> m;
  WindowRef w;
  SentMessage* outer;
  {
    std::lock_guard<std::mutex> g(St().Lock());
    if (q.sent.empty()) return false;
    m = q.sent.front();
    q.sent.pop_front();
    // The window may have gone since the message was queued. The message is then answered with 0,
    // so the sender does not wait for ever.
    w = St().FindLocked(m->hwnd);
    // A handler can itself send and, while waiting, handle another sent message. Saving the outer
    // one lets InSendMessage and ReplyMessage refer to the innermost, and it is put back
    // afterwards.
    outer = q.inSend;
    q.inSend = m.get();
  }
  LRESULT r = w ? CallWindow(w, m->msg, m->wp, m->lp) : 0;
  std::lock_guard<std::mutex> g(St().Lock());
  q.inSend = outer;
  // The reply may already be settled, by ReplyMessage or by a sender that timed out; the
  // procedure's result is then dropped.
  if (!m->reply.done) {
    m->result = r;
    m->reply.done = true;
    m->reply.WakeWaitersLocked();
  }
  return true;
}

ThreadQueue& MyQueue() {
  ThreadCtx* t = Scheduler::Get().Current();
  std::lock_guard<std::mutex> g(St().Lock());
  // The reference is used after this lock ends, but reading or changing the queue's contents needs
  // the lock again.
  return St().QueueLocked(t);
}

bool InFilter(UINT msg, UINT lo, UINT hi) {
  if (lo == 0 && hi == 0) return true;
  return msg >= lo && msg <= hi;
}

bool HwndFilter(HWND want, HWND got) {
  if (!want) return true;
  // A window of -1 selects only messages posted to the thread itself, which have a null window.
  if (want == (HWND)-1) return got == nullptr;
  return want == got;
}

// The retrieval step shared by GetMessage and PeekMessage: sent messages are handled,
// then a posted message, WM_QUIT, WM_PAINT and a due timer are looked for in that order.
bool Retrieve(MSG* out, HWND hwnd, UINT lo, UINT hi, UINT flags, bool wait) {
  ThreadQueue& q = MyQueue();
  auto& s = Scheduler::Get();
  bool remove = flags & PM_REMOVE;
  for (;;) {
    while (HandleOneSent(q)) {
    }
    std::unique_lock<std::mutex> lock(St().Lock());
    // A message may have been sent between the last check and taking the lock; starting over keeps
    // sent messages ahead of the rest.
    if (!q.sent.empty()) continue;
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
      if (!InFilter(it->message, lo, hi) || !HwndFilter(hwnd, it->hwnd)) continue;
      *out = *it;
      // Erasing invalidates the iterator, so the code after it uses the copy in out and returns.
      if (remove) q.posted.erase(it);
      q.current = *out;
      return true;
    }
    // Quit comes after matching posted messages and only when no window is asked for, so a loop
    // filtered on one window does not see it.
    if (q.quit && InFilter(WM_QUIT, lo, hi) && !hwnd) {
      memset(out, 0, sizeof *out);
      out->message = WM_QUIT;
      out->wParam = (WPARAM)q.quitCode;
      // A peek without removal leaves the flag set, so the next retrieval finds WM_QUIT again.
      if (remove) q.quit = false;
      return true;
    }
    if (InFilter(WM_PAINT, lo, hi)) {
      for (auto& [h, w] : St().AllLocked()) {
        // needsPaint is not cleared here, even with PM_REMOVE, so WM_PAINT keeps coming back until
        // the window is validated or DispatchMessageA has delivered it.
        if (w->destroyed || !w->needsPaint || w->thread != q.thread || !HwndFilter(hwnd, w->hwnd)) continue;
        memset(out, 0, sizeof *out);
        out->hwnd = w->hwnd;
        out->message = WM_PAINT;
        q.current = *out;
        return true;
      }
    }
    // The clock is read without the lock. A message that arrives in this gap is not lost, because
    // anyWake's state comes from the queue's contents.
    lock.unlock();
    Nanos nowT = s.Now();
    lock.lock();
    Nanos nextDue = avplat::kForever;
    if (InFilter(WM_TIMER, lo, hi)) {
      for (Timer& t : q.timers) {
        if (!HwndFilter(hwnd, t.hwnd)) continue;
        if (t.due <= nowT) {
          memset(out, 0, sizeof *out);
          out->hwnd = t.hwnd;
          out->message = WM_TIMER;
          out->wParam = t.id;
          out->lParam = (LPARAM)t.proc;
          out->time = (DWORD)(nowT / avplat::kNsPerMs);
          // Counted from now, not from the old due time, so missed ticks merge: with a period of
          // 100 ms, a timer due at 1000 but seen at 1350 gives one message and is next due at
          // 1450.
          if (remove) t.due = nowT + t.period;
          q.current = *out;
          return true;
        }
        nextDue = std::min(nextDue, t.due);
      }
    }
    if (!wait) return false;
    avplat::Waitable* objs[] = {&q.anyWake};
    // Timers already due have returned above, so the difference is positive: due at 1050 and now
    // 1000 waits 50.
    Nanos timeout = nextDue == avplat::kForever ? avplat::kForever : nextDue - nowT;
    ++q.pumping;
    s.WaitLocked(lock, objs, false, timeout, false, "GetMessage");
    --q.pumping;
  }
}

// Waits for the reply of a message sent to another thread, handling the messages other
// threads send to this one meanwhile (as Windows does, so two threads sending to each
// other do not deadlock).
LRESULT AwaitReply(const std::shared_ptr<SentMessage>& m, Nanos timeout, bool* timedOut) {
  ThreadQueue& q = MyQueue();
  auto& s = Scheduler::Get();
  // A fixed deadline keeps messages handled in between from stretching the timeout.
  Nanos deadline = timeout == avplat::kForever ? avplat::kForever : s.Now() + timeout;
  for (;;) {
    while (HandleOneSent(q)) {
    }
    std::unique_lock<std::mutex> lock(St().Lock());
    // Checked before the deadline, so a reply that is already there counts even if the time is up.
    if (m->reply.done) return m->result;
    if (!q.sent.empty()) continue;
    lock.unlock();
    Nanos now = s.Now();
    lock.lock();
    if (deadline != avplat::kForever && now >= deadline) {
      m->reply.done = true;  // a late handler's answer goes nowhere
      if (timedOut) *timedOut = true;
      return 0;
    }
    // sentWake is used and not anyWake: nothing here removes posted messages, so one of them would
    // keep the wait signaled and the loop would spin.
    avplat::Waitable* objs[] = {&m->reply, &q.sentWake};
    s.WaitLocked(lock, objs, false, deadline == avplat::kForever ? avplat::kForever : deadline - now, false,
                 "SendMessage reply");
  }
}

// ok turns false for a missing window or a timeout, which sets it apart from a genuine result of
// 0. With notify a message to another thread is queued and not waited for.
LRESULT SendInternal(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, Nanos timeout, bool* ok, bool notify) {
  ThreadCtx* me = Scheduler::Get().Current();
  WindowRef w;
  ThreadQueue* target = nullptr;
  std::shared_ptr<SentMessage> m;
  {
    std::lock_guard<std::mutex> g(St().Lock());
    w = St().FindLocked(hwnd);
    if (!w) {
      SetErr(ERROR_INVALID_WINDOW_HANDLE);
      if (ok) *ok = false;
      return 0;
    }
    if (w->thread != me) {
      target = &St().QueueLocked(w->thread);
      m = std::make_shared<SentMessage>();
      m->hwnd = hwnd;
      m->msg = msg;
      m->wp = wp;
      m->lp = lp;
      m->sender = me;
      m->notify = notify;
      m->reply.what = "the reply of message 0x" + [&] {
        char b[16];
        snprintf(b, sizeof b, "%X", msg);
        return std::string(b);
      }() + " sent to thread '" + w->thread->Name() + "'";
      target->sent.push_back(m);
      target->anyWake.WakeWaitersLocked();
      // The target may be waiting in Retrieve on anyWake or in AwaitReply on sentWake, so both are
      // woken.
      target->sentWake.WakeWaitersLocked();
    }
  }
  if (ok) *ok = true;
  // A window of the calling thread is called at once, before messages already in the queue and
  // without regard to the timeout.
  if (!target) return CallWindow(w, msg, wp, lp);
  if (notify) return 0;
  bool timedOut = false;
  LRESULT r = AwaitReply(m, timeout, &timedOut);
  if (timedOut && ok) {
    *ok = false;
    SetErr(ERROR_TIMEOUT);
  }
  return r;
}

}  // namespace

// Also runs messages that arrive while earlier ones are being handled, and returns at once when
// none waits.
void HandleSentMessages() {
  ThreadQueue& q = MyQueue();
  while (HandleOneSent(q)) {
  }
}

}  // namespace avuser::detail

namespace avuser {

void SetForeignWindows(ForeignWindows* foreign) {
  std::lock_guard<std::mutex> g(detail::St().Lock());
  // Only the pointer is kept, so the object must live as long as it is set. Null ends the
  // forwarding.
  detail::g_foreign = foreign;
}

ForeignWindows* Foreign() {
  std::lock_guard<std::mutex> g(detail::St().Lock());
  return detail::g_foreign;
}

void SetWindowHandleBase(uintptr_t base) {
  std::lock_guard<std::mutex> g(detail::St().Lock());
  detail::St().SetHandleBaseLocked(base);
}

}  // namespace avuser

using namespace avuser::detail;

namespace {
// The other process's window `h` when `h` is one, else null.
avuser::ForeignWindows* ForeignOwnerOf(HWND h) {
  avuser::ForeignWindows* f = avuser::Foreign();
  // A window known locally is never treated as foreign. Foreign and Find both take the station
  // lock, so the caller must not hold it.
  if (!f || !h || St().Find(h)) return nullptr;
  return f->Has(h) ? f : nullptr;
}
}  // namespace

extern "C" {

LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (auto* f = ForeignOwnerOf(hWnd)) return f->Send(hWnd, Msg, wParam, lParam);
  if (hWnd == HWND_BROADCAST) {
    std::vector<HWND> tops;
    {
      std::lock_guard<std::mutex> g(St().Lock());
      // The list is copied because the procedures called below may create, destroy or reorder
      // windows. A window gone before its turn is passed over by SendInternal.
      tops = St().ZOrderLocked();
    }
    for (HWND h : tops) SendInternal(h, Msg, wParam, lParam, avplat::kForever, nullptr, false);
    return 0;
  }
  return SendInternal(hWnd, Msg, wParam, lParam, avplat::kForever, nullptr, false);
}

LRESULT WINAPI SendMessageTimeoutA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT, UINT uTimeout,
                                   PDWORD_PTR lpdwResult) {
  if (auto* f = ForeignOwnerOf(hWnd)) {
    LRESULT r = f->Send(hWnd, Msg, wParam, lParam);
    if (lpdwResult) *lpdwResult = (DWORD_PTR)r;
    return 1;
  }
  bool ok = true;
  LRESULT r = SendInternal(hWnd, Msg, wParam, lParam, avplat::TimeoutFromMs(uTimeout), &ok, false);
  if (lpdwResult) *lpdwResult = (DWORD_PTR)r;
  return ok ? 1 : 0;
}

BOOL WINAPI SendNotifyMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  bool ok = true;
  // For a window of the calling thread the procedure has already run when this returns; otherwise
  // the message is only queued.
  SendInternal(hWnd, Msg, wParam, lParam, avplat::kForever, &ok, true);
  return ok;
}

BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  // Without a window the message goes to the calling thread and is retrieved with a null hwnd.
  if (!hWnd) return PostThreadMessageA(GetCurrentThreadId(), Msg, wParam, lParam);
  if (auto* f = ForeignOwnerOf(hWnd)) return f->Post(hWnd, Msg, wParam, lParam);
  Station& st = St();
  std::lock_guard<std::mutex> g(st.Lock());
  if (hWnd == HWND_BROADCAST) {
    // Each top-level window gets its own copy, placed in the queue of the thread that owns it.
    for (HWND h : st.ZOrderLocked())
      if (WindowRef w = st.FindLocked(h)) {
        ThreadQueue& q = st.QueueLocked(w->thread);
        q.posted.push_back(MSG{h, Msg, wParam, lParam, 0, {}});
        q.anyWake.WakeWaitersLocked();
      }
    return TRUE;
  }
  WindowRef w = st.FindLocked(hWnd);
  if (!w) {
    SetErr(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  ThreadQueue& q = st.QueueLocked(w->thread);
  q.posted.push_back(MSG{hWnd, Msg, wParam, lParam, 0, {}});
  q.anyWake.WakeWaitersLocked();
  return TRUE;
}

BOOL WINAPI PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  std::lock_guard<std::mutex> g(St().Lock());
  ThreadQueue* q = St().QueueByIdLocked(idThread);
  if (!q) {
    SetErr(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  q->posted.push_back(MSG{nullptr, Msg, wParam, lParam, 0, {}});
  q->anyWake.WakeWaitersLocked();
  return TRUE;
}

VOID WINAPI PostQuitMessage(int nExitCode) {
  ThreadQueue& q = MyQueue();
  std::lock_guard<std::mutex> g(St().Lock());
  // Quit is a flag, not a queued message, so messages posted before or after it are still
  // retrieved first. A second call replaces the exit code.
  q.quit = true;
  q.quitCode = nExitCode;
  q.anyWake.WakeWaitersLocked();
}

BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  if (!lpMsg) {
    SetErr(ERROR_INVALID_PARAMETER);
    // -1 is not zero, so a loop that only tests for non-zero would treat it as a message.
    return -1;
  }
  Retrieve(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, PM_REMOVE, true);
  return lpMsg->message != WM_QUIT;
}

BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  return Retrieve(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, wRemoveMsg, false);
}

BOOL WINAPI WaitMessage(void) {
  ThreadQueue& q = MyQueue();
  auto& s = Scheduler::Get();
  std::unique_lock<std::mutex> lock(St().Lock());
  Nanos nextDue = avplat::kForever;
  // A due timer does not signal anyWake, so the earliest one sets the timeout, and one already due
  // ends the call below.
  for (Timer& t : q.timers) nextDue = std::min(nextDue, t.due);
  lock.unlock();
  Nanos now = s.Now();
  lock.lock();
  if (nextDue <= now) return TRUE;
  avplat::Waitable* objs[] = {&q.anyWake};
  s.WaitLocked(lock, objs, false, nextDue == avplat::kForever ? avplat::kForever : nextDue - now, false,
               "WaitMessage");
  return TRUE;
}

BOOL WINAPI TranslateMessage(const MSG* m) {
  if (!m || m->message != WM_KEYDOWN) return FALSE;
  int vk = (int)m->wParam;
  char ch = 0;
  // Letter key codes equal the upper-case ASCII codes: 65 becomes 97, 'a', unless Shift is down at
  // this moment. Digits ignore Shift.
  if (vk >= 'A' && vk <= 'Z') ch = (GetKeyState(VK_SHIFT) < 0) ? (char)vk : (char)(vk + 32);
  else if ((vk >= '0' && vk <= '9') || vk == VK_SPACE) ch = (char)vk;
  else if (vk == VK_RETURN || vk == VK_ESCAPE || vk == VK_BACK || vk == VK_TAB) ch = (char)vk;
  if (!ch) return FALSE;
  // The character is added behind messages already posted, and the key message itself is left as
  // it is.
  PostMessageA(m->hwnd, WM_CHAR, (WPARAM)(unsigned char)ch, m->lParam);
  return TRUE;
}

LRESULT WINAPI DispatchMessageA(const MSG* m) {
  if (!m) return 0;
  // A timer with a callback bypasses the window procedure, which also serves timers set without a
  // window.
  if (m->message == WM_TIMER && m->lParam) {
    ((TIMERPROC)m->lParam)(m->hwnd, WM_TIMER, m->wParam, m->time);
    return 0;
  }
  if (!m->hwnd) return 0;
  WindowRef w;
  {
    std::lock_guard<std::mutex> g(St().Lock());
    w = St().FindLocked(m->hwnd);
    // A window's procedure runs only on the thread that owns it, so a message for another thread's
    // window is dropped.
    if (!w || w->thread != Scheduler::CurrentIfKnown()) return 0;
  }
  LRESULT r = CallWindow(w, m->message, m->wParam, m->lParam);
  if (m->message == WM_PAINT) {
    std::lock_guard<std::mutex> g(St().Lock());
    w->needsPaint = false;  // a window procedure that does not paint loses the request
  }
  return r;
}

DWORD WINAPI GetQueueStatus(UINT flags) {
  ThreadQueue& q = MyQueue();
  std::lock_guard<std::mutex> g(St().Lock());
  DWORD r = 0;
  if (!q.posted.empty()) r |= QS_POSTMESSAGE;
  if (!q.sent.empty()) r |= QS_SENDMESSAGE;
  // Set for any existing timer, due or not.
  if (!q.timers.empty()) r |= QS_TIMER;
  // Both halves are the same; a posted message alone gives 0x00080008.
  return (r & flags) << 16 | (r & flags);
}

BOOL WINAPI InSendMessage(void) {
  ThreadQueue& q = MyQueue();
  std::lock_guard<std::mutex> g(St().Lock());
  return q.inSend != nullptr;
}

// Lets the sender go on while the handler is still running; HandleOneSent then ignores the
// handler's return value.
BOOL WINAPI ReplyMessage(LRESULT lResult) {
  ThreadQueue& q = MyQueue();
  std::lock_guard<std::mutex> g(St().Lock());
  SentMessage* m = q.inSend;
  if (!m || m->reply.done) return FALSE;
  m->result = lResult;
  m->reply.done = true;
  m->reply.WakeWaitersLocked();
  return TRUE;
}

DWORD WINAPI GetMessageTime(void) {
  ThreadQueue& q = MyQueue();
  std::lock_guard<std::mutex> g(St().Lock());
  return q.current.time;
}

LPARAM WINAPI GetMessageExtraInfo(void) { return 0; }

DWORD WINAPI GetMessagePos(void) {
  std::lock_guard<std::mutex> g(St().Lock());
  // The position at the time of the call, with x in the low word: (100, 50) gives 0x00320064.
  return MAKELONG(St().cursor.x, St().cursor.y);
}

DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                       DWORD dwWakeMask) {
  // Input of the kinds asked for ends the wait as WAIT_OBJECT_0 + nCount.
  ThreadQueue& q = MyQueue();
  if (GetQueueStatus(dwWakeMask) & 0xFFFF) {
    std::lock_guard<std::mutex> g(St().Lock());
    // The status above may report only a timer that is not due, so the queue itself is checked
    // before returning.
    if (!q.posted.empty() || !q.sent.empty()) return WAIT_OBJECT_0 + nCount;
  }
  std::vector<avplat::Waitable*> objs;
  for (DWORD i = 0; i < nCount; ++i) {
    auto o = avplat::LookupHandle(pHandles[i]);
    // One bad handle fails the whole call before any waiting starts.
    if (!o || !o->AsWaitable()) {
      SetErr(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    objs.push_back(o->AsWaitable());
  }
  // The queue goes last, so its index is nCount: with two handles a message returns WAIT_OBJECT_0
  // + 2.
  objs.push_back(&q.anyWake);
  avplat::WaitOutcome r =
      Scheduler::Get().Wait(objs, fWaitAll && nCount > 0, avplat::TimeoutFromMs(dwMilliseconds), false,
                            "MsgWaitForMultipleObjects");
  if (r.status == avplat::WaitStatus::Timeout) return WAIT_TIMEOUT;
  return WAIT_OBJECT_0 + (DWORD)r.index;
}

UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
  ThreadCtx* me = Scheduler::Get().Current();
  Nanos now = Scheduler::Get().Now();
  std::lock_guard<std::mutex> g(St().Lock());
  ThreadQueue* q;
  if (hWnd) {
    WindowRef w = St().FindLocked(hWnd);
    if (!w || w->thread != me) {
      SetErr(w ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    q = &St().QueueLocked(w->thread);
  } else {
    q = &St().QueueLocked(me);
    // Without a window the caller's id is ignored and a new one is taken from nextTimerId below.
    nIDEvent = 0;
  }
  // Windows clamps the period to at least 10 ms.
  Nanos period = (Nanos)std::max<UINT>(uElapse, 10) * avplat::kNsPerMs;
  if (hWnd) {
    // Setting the same window and id again restarts the existing timer with the new period and
    // callback, so no second one is added.
    for (Timer& t : q->timers)
      if (t.hwnd == hWnd && t.id == nIDEvent) {
        t.period = period;
        t.due = now + period;
        t.proc = lpTimerFunc;
        q->anyWake.WakeWaitersLocked();
        return nIDEvent;
      }
  } else {
    nIDEvent = q->nextTimerId++;
  }
  q->timers.push_back(Timer{hWnd, nIDEvent, period, now + period, lpTimerFunc});
  q->anyWake.WakeWaitersLocked();
  // Zero would mean failure, so a window timer with id 0 returns 1. It is still stored under 0,
  // and KillTimer needs 0 to find it.
  return hWnd ? (nIDEvent ? nIDEvent : 1) : nIDEvent;
}

BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
  ThreadCtx* me = Scheduler::Get().Current();
  std::lock_guard<std::mutex> g(St().Lock());
  ThreadQueue* q = &St().QueueLocked(me);
  if (hWnd) {
    WindowRef w = St().FindLocked(hWnd);
    if (!w) {
      SetErr(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    // The queue is found through the window, so this also reaches a timer whose window belongs to
    // another thread. Timers without a window are looked for only in the caller's queue.
    q = &St().QueueLocked(w->thread);
  }
  auto& ts = q->timers;
  // Both window and id must match, since different windows may use the same id.
  auto it = std::find_if(ts.begin(), ts.end(), [&](const Timer& t) { return t.hwnd == hWnd && t.id == uIDEvent; });
  if (it == ts.end()) {
    SetErr(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ts.erase(it);
  // A WM_TIMER already retrieved is not taken back; none is queued, so nothing else to do.
  return TRUE;
}

}  // extern "C"
