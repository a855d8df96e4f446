// Debian's static Tk was compiled against a C library whose pow is newer
// than the oldest one installers run on. The module is linked with
// --wrap=pow: Tk's calls come here, and this call binds to the version
// every C library has (cmake/glibc-floor.h picks it).
#include <math.h>

extern "C" double __wrap_pow(double x, double y) { return pow(x, y); }
