/* A library with one export, loaded by the platform contract tests. */
#if defined(_WIN32)
#define KEL_EXPORT __declspec(dllexport)
#else
#define KEL_EXPORT __attribute__((visibility("default")))
#endif

KEL_EXPORT int KelTestAnswer(void);

KEL_EXPORT int KelTestAnswer(void) { return 42; }

#if !defined(_WIN32)
/* The engine entry as a host engine exports it: ELF takes "@" in a symbol
   name for a version, so the host's GetProcAddress finds the decorated
   "_KelRunInstallerW@8" under its plain name. */
KEL_EXPORT unsigned KelRunInstallerW(const void* commandLine, unsigned reserved);

KEL_EXPORT unsigned KelRunInstallerW(const void* commandLine, unsigned reserved) {
  return commandLine != 0 ? reserved + 7 : 0;
}
#endif
