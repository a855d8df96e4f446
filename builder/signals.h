// What the builder does when it is interrupted (SIGINT, SIGTERM, SIGHUP) or
// when a mapped input shrinks under it (SIGBUS): it never leaves a partial
// output behind.
#pragma once

namespace builder {

// Installs the handlers; once per process, before any of the below.
void InstallSignalHandlers();

// While a path is registered, an interrupting signal removes that file and
// ends the program as the signal would. nullptr unregisters it.
void RemoveOnSignal(const char *path);

// Between Defer and Undefer, an interrupting signal is only recorded: the
// work checks InterruptPending() at safe points, cleans up and calls
// ResendInterrupt(), which ends the program as the signal would have.
void DeferInterrupts();
void UndeferInterrupts();
int InterruptPending();
[[noreturn]] void ResendInterrupt();

}  // namespace builder
