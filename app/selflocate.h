// Which file the runtime is: the kit is found in the runtime's own file, so
// the name Tcl derives from argv[0] must name the file the kernel executed.
#pragma once

// Keeps the executable's name (Tcl_GetNameOfExecutable) when it names the
// file the kernel executed, compared by device and inode with
// /proc/self/exe: symbolic and hard links to the runtime stay as they are.
// When it names another file, a folder or nothing (`exec -a`, a caller that
// sets argv[0] freely), the executable's name becomes the target of
// /proc/self/exe. Changes nothing when /proc is not mounted, or when the
// kernel executed the dynamic loader, which runs the runtime named in its
// arguments and passes that name on as argv[0].
void CheckSelfLocation();
