// Whether an open file is the file of the running executable's image, told
// by the system's own mapping records rather than by name or bytes. Both the
// Loader and an engine it runs (which lives in the Loader's process) ask it
// of the setup file they hold.
#pragma once

#include "kel/platform.h"

// Proves that `file` (open for reading) is the file of the running image: a
// one-byte view of it and the image lie in mappings of one file, as ntdll's
// NtAreMappedFilesTheSame tells (by identity: a copy, however equal, is
// another file). 0 when it is; ERROR_FILE_INVALID (1006) when it is not, or
// when ntdll lacks the call; the mapping's code when the file cannot be
// mapped. The view and the mapping are released before it returns.
DWORD ProveImageFile(HANDLE file);
