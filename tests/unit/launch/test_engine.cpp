// A host engine for the launch tests. The test tells it through the
// environment where to write its record, what to return and, optionally, a
// function of the test to call while it runs and one to call as it is
// unloaded (their addresses in hex); the
// record holds the command line it received (UTF-16 code units as UTF-8; the
// tests use ASCII) and the path it was loaded from, one per line.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// ELF linkers read "name@8" as symbol "name" of version "8", so the entry is
// linked as "_KelRunInstallerX08" (a name that every assembler takes) and
// renamed to "_KelRunInstallerW@8" in the built library (CMakeLists.txt).
// Both names have the same System V ELF hash, and the library carries only
// that hash table, so the renamed symbol is found where the lookup expects it.
extern "C" uint32_t KelTestRun(const char16_t* commandLine, uint32_t reserved) __asm__(
    "_KelRunInstallerX08") __attribute__((visibility("default")));

namespace {

// Calls the function of the test whose address (in hex) `variable` holds.
void CallTestFunction(const char* variable) {
  if (const char* call = std::getenv(variable)) {
    reinterpret_cast<void (*)()>(static_cast<uintptr_t>(std::strtoull(call, nullptr, 16)))();
  }
}

// As the library is unloaded, as an engine's DLL_PROCESS_DETACH would run.
__attribute__((destructor)) void KelTestUnload() { CallTestFunction("KEL_TEST_ENGINE_UNLOAD_CALL"); }

}  // namespace

extern "C" uint32_t KelTestRun(const char16_t* commandLine, uint32_t reserved) {
  std::string text;
  for (const char16_t* c = commandLine; *c != 0; ++c) text += static_cast<char>(*c);
  Dl_info self = {};
  dladdr(reinterpret_cast<void*>(&KelTestRun), &self);
  if (const char* record = std::getenv("KEL_TEST_ENGINE_RECORD")) {
    if (FILE* file = std::fopen(record, "wb")) {
      std::fprintf(file, "%s\n%s\n%u\n", text.c_str(), self.dli_fname ? self.dli_fname : "",
                   reserved);
      std::fclose(file);
    }
  }
  CallTestFunction("KEL_TEST_ENGINE_CALL");
  const char* result = std::getenv("KEL_TEST_ENGINE_RESULT");
  return result ? static_cast<uint32_t>(std::strtoul(result, nullptr, 0)) : 0;
}
