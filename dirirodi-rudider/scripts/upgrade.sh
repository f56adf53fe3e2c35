#!/bin/sh
# Installs a suite package the dashboard has downloaded and verified, then
# starts the dashboard again. The dashboard runs this script beside its
# executable, with the package's absolute path as the only argument, and
# quits while the script goes on.
set -u

package=${1:-}
case "$package" in
  /*) ;;
  *) echo "upgrade.sh: an absolute package path is needed" >&2; exit 2 ;;
esac
[ -f "$package" ] || { echo "upgrade.sh: no package $package" >&2; exit 2; }
here=$(cd "$(dirname "$0")/.." && pwd)

# Let the dashboard end before its files are replaced.
sleep 2

# The package manager installs it with administrator rights, after asking
# the user through the desktop's authentication agent.
status=0
pkexec /usr/bin/apt-get install -y "$package" || status=$?

rm -f -- "$package"
rmdir -- "$(dirname -- "$package")" 2>/dev/null || true

if [ -x "$here/vexlordashboard" ]; then
  "$here/vexlordashboard" --restart >/dev/null 2>&1 &
fi
exit "$status"
