#!/bin/sh
# Installs a suite package the dashboard has downloaded and verified, then
# starts the dashboard again. The dashboard runs this script beside its
# executable, with the package's absolute path as the only argument (its
# detached signature lies beside it, the package's path followed by ".sig"),
# and quits while the script goes on.
set -u

package=${1:-}
case "$package" in
  /*) ;;
  *) echo "upgrade.sh: an absolute package path is needed" >&2; exit 2 ;;
esac
[ -f "$package" ] || { echo "upgrade.sh: no package $package" >&2; exit 2; }
signature=$package.sig
[ -f "$signature" ] || { echo "upgrade.sh: no signature $signature" >&2; exit 2; }
here=$(cd "$(dirname "$0")/.." && pwd -P)

# Let the dashboard end before its files are replaced.
sleep 2

# The privileged step, after the user's consent through the desktop's
# authentication agent: it checks the package again on a copy of its own
# (the files here are the user's and may have changed since the dashboard
# checked them) and installs only that copy.
status=0
pkexec "$here/scripts/install-package" "$package" "$signature" || status=$?

rm -f -- "$package" "$signature"
rmdir -- "$(dirname -- "$package")" 2>/dev/null || true

if [ -x "$here/vexlordashboard" ]; then
  "$here/vexlordashboard" --restart >/dev/null 2>&1 &
fi
exit "$status"
