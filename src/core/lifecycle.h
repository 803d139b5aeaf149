#pragma once
// How the program ends: any thread may ask, only main decides. A failure that must end the
// program (the board server lost, a thread that cannot start) asks here with its status;
// main, waiting in waitForExit, ends the program with it at once.

// What a start-up step gives back; its value is the exit status when it ends the start.
enum class Start : int {
    Ok = 0,          // done, or nothing to do
    Failed = 1,      // a resource could not be had (a thread, a client library's object)
    BadSetting = 3,  // a setting cannot be used; one line named it
};
// The exit status `s` ends the program with.
constexpr int exitStatus(Start s) { return static_cast<int>(s); }

// Asks main to end the program with `status`; the first request wins. Returns.
void requestExit(int status);
// Main thread: waits for the first request and returns its status.
int waitForExit();
// Main thread, before any other thread starts: SIGINT and SIGTERM no longer end the program
// by themselves. A thread of their own waits for them: the first prints "Terminating on
// signal N" and asks for status 0, so main stops cleanly; a second one ends the program at
// once. SIGHUP only marks a reload pending for a reload thread of its own, so that signals
// are always taken: SIGHUPs that come while a reload runs make one more reload, not one each.
// False when either thread cannot start.
bool catchStopSignals();
// What SIGHUP does: `reload` reads the settings files again (on the reload thread, one at a
// time). Without one, SIGHUP does nothing.
void onReload(void (*reload)());
