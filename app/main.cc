// Process entry of the velmox runtime.
#include <tcl.h>

#include "app/appinit.h"

int main(int argc, char **argv) {
  Tcl_Main(argc, argv, RuntimeAppInit);
  return 0;
}
