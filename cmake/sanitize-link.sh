#!/bin/sh
# Link launcher of the sanitizer build (see platform.cmake): runs the link
# command without -static-libstdc++ and -static-libgcc.
for a do
  shift
  case $a in
    -static-libstdc++|-static-libgcc) ;;
    *) set -- "$@" "$a" ;;
  esac
done
exec "$@"
