// Points where an end-to-end test holds a run, so that it can kill the run
// at an exact point of its work (a death there, not at a moment a timer
// guessed) or let another run start while it stands there. Only the engine
// built for the tests (sample-engine-pauses.dll, KEL_TEST_PAUSES defined)
// has them; in the engine that ships TestPause does nothing.
//
// A run whose environment has KEL_TEST_PAUSE=<point> suspends its thread
// when it reaches <point>, after creating the file that KEL_TEST_PAUSED
// names (an empty file: the test waits for it). The test then kills the
// process, or resumes it (SIGCONT does not: it ends it, or leaves it).
#pragma once

// `point`: lower-case ASCII letters and '-'.
void TestPause(const char* point);
