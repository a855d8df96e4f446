# The fixed message with which the runtime gives up on a damaged installer
# (on stderr, status 1). The whole-process tests share this one copy, kept
# apart from the runtime's own (app/failuremessage.h) so that they check
# the text rather than repeat what the runtime says.
set ::failureMessage "Installer payload initialization failed. This is likely due to an incomplete or corrupt downloaded file."
