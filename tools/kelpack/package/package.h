// Setup packages: building one from a loader, an engine library and a payload
// folder (package/build.h); reading one back for inspect and verify
// (package/read.h); tagging it with a trailer (tag/tag_file.h). The functions
// throw Failure (support/errors.h) for a failing file or check and UsageError for bad
// arguments; they never leave a partial output file.
#pragma once

#include "support/errors.h"
#include "support/guid.h"
#include "package/build.h"
#include "package/read.h"
#include "tag/tag_file.h"
#include "support/text.h"
