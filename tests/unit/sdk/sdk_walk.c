/* An engine's walk of the payload, in C90: what an engine author writes. */
#include "sdk_walk.h"

static int KEL_SDK_CALLBACK OnProgress(void* context, const KelProgress* progress)
{
  WalkRun* run = (WalkRun*)context;
  ++run->Calls;
  if (progress->StructSize < sizeof *progress || progress->Item->StructSize < sizeof(KelItem)) {
    run->Monotonic = 0;
  }
  /* Bytes grow with each chunk; the start and the end of an item add none. */
  if (progress->Event == KEL_PROGRESS_DATA ? progress->PayloadBytes <= run->LastPayloadBytes
                                           : progress->PayloadBytes < run->LastPayloadBytes) {
    run->Monotonic = 0;
  }
  if (progress->PayloadBytes > progress->TotalBytes || progress->ItemBytes > progress->Item->Size) {
    run->Monotonic = 0;
  }
  if (progress->Event == KEL_PROGRESS_ITEM_START) {
    ++run->Starts;
    if (progress->ItemBytes != 0) run->Monotonic = 0;
  } else if (progress->Event == KEL_PROGRESS_ITEM_DONE) {
    ++run->Dones;
    if (progress->ItemBytes != progress->Item->Size) run->Monotonic = 0;
  } else if (progress->Event != KEL_PROGRESS_DATA) {
    run->Monotonic = 0;
  }
  run->LastPayloadBytes = progress->PayloadBytes;
  return run->Calls != run->CancelAtCall;
}

KelResult WalkInstall(const KelChar* setup, const KelChar* target, WalkRun* run)
{
  KelChar path[KEL_PATH_CHARS];
  KelPayload* payload = NULL;
  KelItem item;
  KelResult result;

  run->Monotonic = 1;
  KEL_INIT_STRUCT(item);
  KEL_INIT_STRUCT(run->Info);
  result = KelOpenPayload(setup, &payload);
  if (result == KEL_OK) result = KelGetPayloadInfo(payload, &run->Info);
  if (result == KEL_OK) result = KelSetProgressCallback(payload, OnProgress, run);
  while (result == KEL_OK && (result = KelNextItem(payload, &item)) == KEL_OK) {
    ++run->Items;
    run->FailedIndex = item.Index;
    if (run->SkipIndex != 0 && item.Index == run->SkipIndex - 1) {
      result = KelSkipItem(payload);
      continue;
    }
    result = KelJoinItemPath(payload, target, path, KEL_PATH_CHARS);
    if (result == KEL_OK) result = KelExtractItem(payload, path);
  }
  if (result == KEL_RESULT_NO_MORE_ITEMS) result = KEL_OK;
  KelClosePayload(payload);
  return result;
}
