/* An engine on the SDK that writes on its own, as one that lays files out
   its own way would: it verifies the whole payload first and writes only
   once every file proved whole, then walks it and extracts each item below
   /target:. */
#include "kel/kel_engine_sdk.h"

KelResult KEL_ENGINE_CALL KelRunInstallerW(const KelChar* commandLine, KelU32 reserved)
{
  static KelCommandLine options;
  static KelChar path[KEL_PATH_CHARS];
  KelPayload* payload = NULL;
  KelItem item;
  KelResult result;

  (void)reserved;
  KEL_INIT_STRUCT(options);
  KEL_INIT_STRUCT(item);
  result = KelParseCommandLine(commandLine, &options);
  if (result == KEL_OK && (options.SetupPath[0] == 0 || options.TargetPath[0] == 0)) {
    result = KEL_RESULT_INVALID_PARAMETER;
  }
  if (result == KEL_OK) result = KelOpenPayload(options.SetupPath, &payload);
  if (result == KEL_OK) result = KelVerifyPayload(payload);
  while (result == KEL_OK && (result = KelNextItem(payload, &item)) == KEL_OK) {
    result = KelJoinItemPath(payload, options.TargetPath, path, KEL_PATH_CHARS);
    if (result == KEL_OK) result = KelExtractItem(payload, path);
  }
  if (result == KEL_RESULT_NO_MORE_ITEMS) result = KEL_OK;
  KelClosePayload(payload);
  return result;
}
