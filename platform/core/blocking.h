// Blocking sections: code about to wait on something outside the process
// (a socket round trip to the auth server, an HTTPS call to the key store)
// says so by holding a BlockingScope for the duration of the wait.
//
// The thread's owner decides what that means. An event-loop thread that
// runs request handlers installs BlockingHooks, and on entering a section
// hands its loop duties to a spare thread, so that a handler waiting on a
// backend never stops the loop from serving other connections. On a thread
// without hooks (a test, a tool, the main thread) a scope costs a
// thread-local read and does nothing.
//
// Scopes nest: only the outermost one on a thread calls the hooks. A scope
// must be left on the thread that entered it (it is not movable).
#pragma once

namespace sso::platform {

class BlockingHooks {
 public:
  // Called on the owning thread when it enters, then leaves, its outermost
  // blocking section. Must not throw.
  virtual void EnterBlocking() noexcept = 0;
  virtual void LeaveBlocking() noexcept = 0;

 protected:
  ~BlockingHooks() = default;
};

// Installs `hooks` for the calling thread (nullptr removes them) and
// returns the previous ones. The hooks must outlive their installation.
BlockingHooks* SetThreadBlockingHooks(BlockingHooks* hooks) noexcept;

class [[nodiscard]] BlockingScope {
 public:
  BlockingScope() noexcept;
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;
};

}  // namespace sso::platform
