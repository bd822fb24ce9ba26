// Volume lock, dismount and eject: how a program makes Windows let go of the player's drive
// letter before it writes the media behind the file system's back, and how the shell's
// Eject makes the drive safe to remove. The NT family works on the volume ("\\.\X:") with
// the file system and storage control codes. No state lives from one call to the next.
#pragma once
#include <windows.h>

// The volume of a removable drive (read and write) or a CD-ROM (read), else the invalid
// handle value ("Cannot eject.  Drive type is incorrect." for other drive types).
HANDLE OpenVolume(char letter);
BOOL CloseVolume(HANDLE volume);
// Up to 10 tries of FSCTL_LOCK_VOLUME (or FSCTL_UNLOCK_VOLUME with lock FALSE), 100 ms
// after every failed try. TRUE at the first success.
BOOL LockVolume(HANDLE volume, BOOL lock);
BOOL DismountVolume(HANDLE volume);
BOOL PreventMediaRemoval(HANDLE volume, BOOL prevent);
BOOL EjectMedia(HANDLE volume);
// "Error <GetLastError()>: <text>" on standard output.
void PrintError(const char* text);

// Locks the drive's volume, dismounts it while the lock is held (so that no handle opened
// in between is cut off by the dismount), with `eject` allows removal and ejects, then
// unlocks and closes. TRUE only when the lock, the eject (when asked) and the close all
// succeeded.
BOOL EjectDriveNT(char letter, BOOL eject);
