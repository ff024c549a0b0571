// WaitingScope: marks a stretch in which the calling request merely waits (for the reset
// gate's turn, a Photos worker's answer). Heavy work does not wait this way: it leaves the
// worker altogether as a queued job (handler.h).
//
// The runtime runs requests on a bounded set of workers. A request that only waits would keep
// one of them from the requests queued behind it, so while a scope is open on a worker thread
// the worker's place is handed to the queue; when the scope closes the request goes on at
// once, and the runtime lets the number of running requests fall back under its bound as
// requests end. Threads that wait this way are bounded too: beyond that bound a scope keeps
// its place. On a thread the runtime did not start (tests, helpers) a scope does nothing.
// Scopes nest; only the outermost one counts.
#pragma once

namespace kestrel {

class WaitingScope {
 public:
  WaitingScope();
  ~WaitingScope();
  WaitingScope(const WaitingScope&) = delete;
  WaitingScope& operator=(const WaitingScope&) = delete;

  // What a worker thread installs for its scopes; called on that thread only.
  struct Host {
    virtual bool beginWait() = 0;  // false: the place is kept
    virtual void endWait() = 0;

   protected:
    ~Host() = default;
  };
  // Installs `host` for the calling thread (nullptr removes it).
  static void setHost(Host* host);

 private:
  bool released_ = false;
};

}  // namespace kestrel
