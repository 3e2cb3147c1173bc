/* The executable needs one object of its own; the entry point LoaderMain
   lives in the launch library. */
extern void __stdcall LoaderMain(void);
void (__stdcall *const KelLoaderEntry)(void) = LoaderMain;
