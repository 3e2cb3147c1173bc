/* A library with one export, loaded by the platform contract tests. */
#if defined(_WIN32)
#define KEL_EXPORT __declspec(dllexport)
#else
#define KEL_EXPORT __attribute__((visibility("default")))
#endif

KEL_EXPORT int KelTestAnswer(void);

KEL_EXPORT int KelTestAnswer(void) { return 42; }
