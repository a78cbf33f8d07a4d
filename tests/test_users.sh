#!/usr/bin/env bash
# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# test_users.sh add|remove
# The users and the group that the writer's tests run as, made once for
# every test that needs them (useradd runs at once contend for the user
# database): kv28own owns the files, in the group kv28g; kv28grp is a
# member of kv28g; kv28acl is in neither, for a right an ACL grants. Without
# root there are none, and the tests that need them skip.
set -u
users=(kv28own kv28grp kv28acl)
remove() {
  local user
  for user in "${users[@]}"; do
    userdel "$user" 2>/dev/null
  done
  groupdel kv28g 2>/dev/null
  return 0
}
[ "$(id -u)" -eq 0 ] || exit 0
# Another suite on the machine may hold the user database's lock a while.
add() {
  groupadd kv28g &&
    useradd -M -N -s /usr/sbin/nologin -g kv28g kv28own &&
    useradd -M -N -s /usr/sbin/nologin -G kv28g kv28grp &&
    useradd -M -N -s /usr/sbin/nologin kv28acl
}
case ${1-} in
  add)
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      remove # what a killed run, or a failed attempt, left
      add && exit 0
      sleep 1
    done
    exit 1 ;;
  remove) remove ;;
  *) echo "usage: $0 add|remove" >&2; exit 2 ;;
esac
