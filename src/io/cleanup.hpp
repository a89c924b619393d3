// What a run leaves behind when it is stopped: the temporary files it has
// open are removed by the handler of SIGINT, SIGTERM and SIGHUP, and those
// of runs that died without a handler (SIGKILL, a power cut) by the next
// run that writes in their folder.
#pragma once

#include <string>
#include <string_view>

// Installs the handler for SIGINT, SIGTERM and SIGHUP: it removes every file
// remembered below, then ends the process by the same signal, so the caller
// sees the status the signal gives. A signal ignored when the program starts
// (as under nohup) stays ignored.
void remove_temporaries_on_signals();

// Remembers that the file `name` in the folder open at `folder` (a
// descriptor or AT_FDCWD) is to go if the process is stopped by a signal.
// The folder must stay open until forget_on_signal. Returns the ticket to
// forget it by, or -1 when the fixed table is full (the file is then left
// to the next run's sweep).
int remove_on_signal(int folder, std::string_view name);

// The file of `ticket` is gone or kept for good; -1 is ignored.
void forget_on_signal(int ticket);

// Removes every file remembered above, as the stop signals' handler does;
// async-signal-safe, for another handler that ends the process.
void remove_remembered_files();

// True once a stop signal is being handled. Other threads go on for the
// moment the handler takes; a failure one of them meets then (its
// temporary file gone) is not worth a message.
bool stopping_on_signal();

// Brackets the creation of a remembered file, so the handler waits for a
// creation under way before it goes through the table. begin_creating is
// false, with nothing to end, once a stop signal is being handled.
bool begin_creating();
void end_creating();

// A fresh name for a temporary file of this process: ".mdindex-PID-N.tmp",
// hidden, never ending in ".md", and short whatever the target's name.
std::string next_temporary_name();

// The process id in a temporary file's name, or 0 when `name` is not one.
long temporary_owner(std::string_view name);

// True when `name` is a temporary file's name whose process is no longer
// running (one of a live process, or of one this process may not signal,
// is not).
bool is_stale_temporary(std::string_view name);

// Removes from the folder open at `folder` every temporary file whose
// process is no longer running. One of a live process (or of one this
// process may not signal) is kept, and so is any other file.
void remove_stale_temporaries(int folder);
