// Setup packages: building one from a loader, an engine library and a payload
// folder (package_build.h); reading one back for inspect and verify
// (package_read.h); tagging it with a trailer (package_tag.h). The functions
// throw Failure (errors.h) for a failing file or check and UsageError for bad
// arguments; they never leave a partial output file.
#pragma once

#include "errors.h"
#include "guid.h"
#include "package_build.h"
#include "package_read.h"
#include "package_tag.h"
#include "text.h"
