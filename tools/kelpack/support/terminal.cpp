// Whether standard error is a terminal: the only question kelpack asks the C
// runtime directly, since the platform layer has no console interface.
#include "support/progress.h"

#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#define KEL_ISATTY _isatty
#define KEL_FILENO _fileno
#else
#include <unistd.h>
#define KEL_ISATTY isatty
#define KEL_FILENO fileno
#endif

namespace kelpack {

bool StandardErrorIsTerminal() { return KEL_ISATTY(KEL_FILENO(stderr)) != 0; }

}  // namespace kelpack
