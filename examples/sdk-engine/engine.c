/* An installer engine on the KEL engine SDK alone: installs the payload of
   the setup named by /d: into the folder named by /target: with the SDK's
   installation, the one the default engine runs: every item staged and
   checked beside the target, then committed; a damaged package, a cancel or
   a failure leaves the target as it was. Given /log: it writes that
   installation's log there. Given /exitcode:N it cancels once N bytes of the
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
  KelInstallOptions install;
  KelPayload* payload = NULL;
  Budget budget;
  KelResult result;

  (void)reserved;
  /* Each structure given to or filled by the SDK carries its size, so that
     an engine built with this header runs with a newer library. */
  KEL_INIT_STRUCT(options);
  KEL_INIT_STRUCT(install);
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
  if (result == KEL_OK) {
    if (options.LogPath[0] != 0) install.LogPath = options.LogPath;
    result = KelInstallPayload(payload, options.TargetPath, &install);
  }
  KelClosePayload(payload);
  return result;
}
