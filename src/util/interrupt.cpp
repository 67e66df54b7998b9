// The calling thread's interrupt scope.
#include "util/interrupt.hpp"

namespace corvela::interrupt {
namespace {

thread_local Scope* t_scope = nullptr;
thread_local const Shared* t_follow = nullptr;

}  // namespace

Scope::Scope(std::function<bool()> poll)
    : poll_(std::move(poll)), next_poll_(std::chrono::steady_clock::now() + kPollInterval), outer_(t_scope) {
  t_scope = this;
}

// Puts back the enclosing scope, so nested scopes must end in reverse order, on the thread that
// opened them.
Scope::~Scope() { t_scope = outer_; }

Follow::Follow(const Shared& shared) : outer_(t_follow) { t_follow = &shared; }

Follow::~Follow() { t_follow = outer_; }

void check() {
  // Comes before the scope test because a thread may follow a stop without having a scope.
  if (t_follow && t_follow->raised()) throw Interrupted{};
  Scope* s = t_scope;
  if (!s) return;
  // A stop is sticky: once set, the poll no longer runs and later checks in this scope throw at
  // once.
  if (!s->stop_) {
    const auto now = std::chrono::steady_clock::now();
    if (now < s->next_poll_) return;
    s->next_poll_ = now + kPollInterval;
    s->stop_ = s->poll_ && s->poll_();
  }
  if (s->stop_) throw Interrupted{};
}

void request_stop() {
  if (t_scope) t_scope->stop_ = true;
}

bool stop_requested() { return t_scope && t_scope->stop_; }

}  // namespace corvela::interrupt
