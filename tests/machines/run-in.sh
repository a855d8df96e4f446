#!/bin/sh
# Runs a program as on a machine that installers are downloaded to, in a
# private mount namespace:
#   run-in.sh host PROGRAM ARGS...      this machine with its Tcl hidden
#                                       (empty folders over /usr/share/tcltk
#                                       and /usr/lib/tcltk);
#   run-in.sh ROOT FOLDER PROGRAM ARGS... inside the userland at ROOT (no Tcl
#                                       at all), with FOLDER (which holds the
#                                       program) at the same path there.
# The program's standard streams and exit status are passed through; exit
# status 77 says the mount namespace or the userland cannot be had.
set -eu
where=$1
shift
if [ "$where" = host ]; then
  exec unshare -m sh -c '
    mount -t tmpfs none /usr/share/tcltk && mount -t tmpfs none /usr/lib/tcltk || exit 77
    exec "$@"' sh "$@"
fi
folder=$1
shift
[ -x "$where/bin/sh" ] || exit 77
# The userland is seen through an overlay with its changes in memory, so
# that the runs leave it as it was.
exec unshare -m sh -c '
  root=$1 folder=$2
  shift 2
  mount -t tmpfs none /mnt && mkdir /mnt/upper /mnt/work /mnt/root &&
    mount -t overlay overlay -o "lowerdir=$root,upperdir=/mnt/upper,workdir=/mnt/work" /mnt/root &&
    mkdir -p "/mnt/root$folder" && mount --bind "$folder" "/mnt/root$folder" &&
    mount --rbind /proc /mnt/root/proc && mount --rbind /dev /mnt/root/dev || exit 77
  exec chroot /mnt/root "$@"' sh "$where" "$folder" "$@"
