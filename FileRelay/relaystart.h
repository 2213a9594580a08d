// Start-up pieces of the relay: the exit routine, the CTRL+C handler and the INI loader.
#pragma once

// Prints "Good Bye!!! [text]" (or "Good Bye!!! " without a text) and a line end and ends the
// process with status 0. Used for the fork, setsid and queue start failures.
[[noreturn]] void ExitProgram(const char* pszText);

// Prints "Catch CTRL+C signal" and ends through the exit routine with "SignalHandler". Only
// plain writes and _exit, so it may run as a signal handler; the relay itself does not
// install it (it runs until it is killed).
void SignalHandler(int nSignal);

// Called once at start-up; the relay's settings are the log section read by
// Sonmar_SetLogConfig and the FTP destinations of the database, so there is nothing to load.
void Sonmar_LoadIniFile();
