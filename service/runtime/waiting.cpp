/*
 * Keeps the host and the open-wait flag per thread, so scopes need no lock and every granted
 * beginWait is matched by one endWait.
 */
#include "service/runtime/waiting.h"

namespace kestrel {

namespace {

thread_local WaitingScope::Host* currentHost = nullptr;
thread_local bool waitingNow = false;

}  // namespace

void WaitingScope::setHost(Host* host) { currentHost = host; }

WaitingScope::WaitingScope() {
  if (!currentHost || waitingNow) return;
  released_ = currentHost->beginWait();
  // After a refusal the flag stays false, so a nested scope asks the host again.
  waitingNow = released_;
}

WaitingScope::~WaitingScope() {
  if (!released_) return;
  waitingNow = false;
  currentHost->endWait();
}

}  // namespace kestrel
