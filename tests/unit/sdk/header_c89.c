/* The SDK's header alone in C89 with -pedantic -Werror: a // comment, a
   declaration after a statement or a C99 type in it fails this build. */
#include "kel/kel_engine_sdk.h"

typedef char KelU64IsEightBytes[sizeof(KelU64) == 8 ? 1 : -1];
typedef char KelU32IsFourBytes[sizeof(KelU32) == 4 ? 1 : -1];
typedef char KelCharIsUtf16[sizeof(KelChar) == 2 ? 1 : -1];
