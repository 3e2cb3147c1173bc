// Points where an end-to-end test holds a run, so that it can kill the run
// at an exact point of its work (a death there, not at a moment a timer
// guessed) or let another run start while it stands there. Only the engine
// built for the tests (sample-engine-pauses.dll, KEL_TEST_PAUSES defined)
// has them; in the engine that ships TestPause does nothing.
//
// A run whose environment has KEL_TEST_PAUSE=<point> stops when it reaches
// <point>: it creates the file that KEL_TEST_PAUSED names and waits until
// that file is gone (five minutes at most). The test kills it there, or
// deletes the file to let it go on.
#pragma once

// `point`: lower-case ASCII letters and '-'.
void TestPause(const char* point);
