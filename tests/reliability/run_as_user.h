// Forked children that become another user, for the tests that run the
// host or a guest as a user of their own (they need root).
#ifndef ZEL_TESTS_RELIABILITY_RUN_AS_USER_H
#define ZEL_TESTS_RELIABILITY_RUN_AS_USER_H

#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

namespace zel::test {

// Runs `body` in a child that has become `uid` (group too); the child exits
// with what `body` returns, or 120 when it could not change user.
template <typename Body>
pid_t run_as_user(uid_t uid, Body body) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(120);
    _exit(body());
  }
  return child;
}

}  // namespace zel::test

#endif
