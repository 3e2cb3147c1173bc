// Identifiers shared by the progress window's code and its dialog template.
#pragma once

#define KEL_PROGRESS_DIALOG 100
#define KEL_PROGRESS_HEADING 101
#define KEL_PROGRESS_FILE 102
#define KEL_PROGRESS_BAR 103
