# Fails (and removes the file, so that the next build relinks it) when the
# executable EXE contains the tail-section marker anywhere in its bytes.
# The marker is assembled here so that this script does not need to hold it.
string(JOIN "-" marker kestova lzma 4.0)
file(STRINGS ${EXE} hits REGEX "${marker}")
if(hits)
  file(REMOVE ${EXE})
  message(FATAL_ERROR "${EXE} contains the tail-section marker; small installers would not boot")
endif()
