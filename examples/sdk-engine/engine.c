/* An installer engine on the KEL engine SDK alone: installs the payload of
   the setup named by /d: into the folder named by /target:, every item with
   its time and attributes. Given /exitcode:N it cancels once N bytes of the
   payload are done and returns the cancel (1223), to show that path. */
#include "kel/kel_engine_sdk.h"

typedef struct Budget {
  KelBool Limited;
  KelU64 Bytes;
} Budget;

static int KEL_SDK_CALLBACK OnProgress(void* context, const KelProgress* progress)
{
  const Budget* budget = (const Budget*)context;
  return !budget->Limited || progress->PayloadBytes < budget->Bytes;
}

KelResult KEL_ENGINE_CALL KelRunInstallerW(const KelChar* commandLine, KelU32 reserved)
{
  static KelCommandLine options;
  static KelChar path[KEL_PATH_CHARS];
  KelPayload* payload = NULL;
  KelItem item;
  Budget budget;
  KelResult result;

  (void)reserved;
  /* Each structure the SDK fills carries its size, so that an engine built
     with this header runs with a newer library. */
  KEL_INIT_STRUCT(options);
  KEL_INIT_STRUCT(item);
  result = KelParseCommandLine(commandLine, &options);
  if (result == KEL_OK && (options.SetupPath[0] == 0 || options.TargetPath[0] == 0)) {
    result = KEL_RESULT_INVALID_PARAMETER;
  }
  if (result == KEL_OK) result = KelOpenPayload(options.SetupPath, &payload);
  if (result == KEL_OK) {
    budget.Limited = options.HasExitCode;
    budget.Bytes = options.ExitCode;
    result = KelSetProgressCallback(payload, OnProgress, &budget);
  }
  while (result == KEL_OK && (result = KelNextItem(payload, &item)) == KEL_OK) {
    result = KelJoinItemPath(payload, options.TargetPath, path, KEL_PATH_CHARS);
    if (result == KEL_OK) result = KelExtractItem(payload, path);
  }
  if (result == KEL_RESULT_NO_MORE_ITEMS) result = KEL_OK;
  KelClosePayload(payload);
  return result;
}
