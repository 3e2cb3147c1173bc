/* C functions that drive the SDK, called by the C++ tests. */
#ifndef SDK_WALK_H
#define SDK_WALK_H

#include "kel/kel_engine_sdk.h"

#if defined(__cplusplus)
extern "C" {
#endif

typedef struct WalkRun {
  KelU32 CancelAtCall;    /* the progress callback returns 0 on this call (1-based); 0: never */
  KelU32 SkipIndex;       /* the item at this index + 1 is skipped; 0: none */
  KelU32 Calls;           /* progress calls seen */
  KelU32 Starts;          /* of them, KEL_PROGRESS_ITEM_START */
  KelU32 Dones;           /* of them, KEL_PROGRESS_ITEM_DONE */
  KelBool Monotonic;      /* each chunk's payload bytes above the last's, within the total; starts
                             at 0 and ends at the item's size; sizes set */
  KelU64 LastPayloadBytes;
  KelU32 Items;           /* items handed out */
  KelU32 FailedIndex;     /* index of the item whose step failed */
  KelPayloadInfo Info;
} WalkRun;

/* Opens the setup's payload and extracts every item below `target`. */
KelResult WalkInstall(const KelChar* setup, const KelChar* target, WalkRun* run);

#if defined(__cplusplus)
}
#endif

#endif
