// Libraries over dlopen. A loaded file counts as in use, so that deleting it
// fails with ERROR_ACCESS_DENIED until it is unloaded, as it does on Windows.
// The system's own modules that the product looks up by name (ntdll) are
// records here whose exports are the host's implementations.
#include "internal.h"

#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <map>
#include <string>

using kelposix::FaultHit;

namespace {

struct Module {
  std::string Path;
  kelposix::FileKey Key{};
  bool HasKey = false;
  unsigned Loads = 0;
};

std::map<void*, Module>& Modules() {
  static std::map<void*, Module> modules;
  return modules;
}

// A 32-bit stdcall export is named "_Name@N" (N: bytes of arguments). ELF
// reads "@" in a symbol name as a version, so a host library exports such an
// entry under its plain C name "Name", and the lookup falls back to it.
void* LookUpUndecorated(void* module, const char* name) {
  const std::string decorated(name);
  const size_t at = decorated.rfind('@');
  if (decorated.size() < 4 || decorated[0] != '_' || at == std::string::npos || at < 2 ||
      at + 1 == decorated.size()) {
    return nullptr;
  }
  for (size_t i = at + 1; i < decorated.size(); ++i) {
    if (decorated[i] < '0' || decorated[i] > '9') return nullptr;
  }
  return dlsym(module, decorated.substr(1, at - 1).c_str());
}

// A system module: always loaded, found by name, never freed.
struct SystemExport {
  const char* Name;
  FARPROC Function;
};
struct SystemLibrary {
  const char* Name;  // lower case, without ".dll"
  SystemExport Exports[1];
};

const SystemLibrary kSystemLibraries[] = {
    {"ntdll",
     {{"NtAreMappedFilesTheSame",
       reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&kelposix::AreMappedFilesTheSame))}}},
};

const SystemLibrary* FindSystemLibrary(HMODULE module) {
  for (const SystemLibrary& library : kSystemLibraries) {
    if (module == reinterpret_cast<HMODULE>(const_cast<SystemLibrary*>(&library))) return &library;
  }
  return nullptr;
}

// The dynamic linker's record of the program itself.
link_map* ProgramMap() {
  static link_map* map = [] {
    link_map* m = nullptr;
    if (dlinfo(dlopen(nullptr, RTLD_NOW), RTLD_DI_LINKMAP, &m) != 0) m = nullptr;
    return m;
  }();
  return map;
}

}  // namespace

namespace kelposix {

unsigned LoadedLibraries() { return static_cast<unsigned>(Modules().size()); }

bool LoadedModulePath(HMODULE module, std::string* path) {
  auto it = Modules().find(module);
  if (it == Modules().end()) return false;
  *path = it->second.Path;
  return true;
}

HMODULE SystemModule(LPCWSTR name) {
  // As Windows matches module names: in any case, ".dll" understood.
  std::string key;
  for (const WCHAR* c = name; *c != 0; ++c) {
    key += *c < 0x80 ? static_cast<char>(std::tolower(static_cast<unsigned char>(*c))) : '?';
  }
  if (key.size() > 4 && key.compare(key.size() - 4, 4, ".dll") == 0) key.resize(key.size() - 4);
  for (const SystemLibrary& library : kSystemLibraries) {
    if (key == library.Name) {
      return reinterpret_cast<HMODULE>(const_cast<SystemLibrary*>(&library));
    }
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

}  // namespace kelposix

HMODULE LoadLibraryExW(LPCWSTR path, HANDLE, DWORD) {
  if (FaultHit(KelOp::LoadLibrary)) return nullptr;
  const std::string name = kelposix::ToUtf8(path);
  if (name.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  struct stat st;
  const bool byPath = name.find('/') != std::string::npos;
  if (byPath && (stat(name.c_str(), &st) != 0 || S_ISDIR(st.st_mode))) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // The file is there (or dlopen searched for it by name): not a library.
    SetLastError(byPath ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  Module& m = Modules()[handle];
  if (m.Loads++ == 0) {
    // GetModuleFileNameW names a module by its full path, as Windows does.
    char* full = byPath ? realpath(name.c_str(), nullptr) : nullptr;
    m.Path = full != nullptr ? full : name;
    free(full);
    if (byPath) {
      m.Key = kelposix::FileKey{st.st_dev, st.st_ino};
      m.HasKey = true;
      kelposix::AddImageUse(m.Key);
    }
  }
  return static_cast<HMODULE>(handle);
}

HMODULE LoadLibraryW(LPCWSTR path) { return LoadLibraryExW(path, nullptr, 0); }

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module) {
  if (module == nullptr) return kelposix::Fail(ERROR_INVALID_PARAMETER);
  *module = nullptr;
  if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) == 0) {
    *module = GetModuleHandleW(name);
    return *module != nullptr;
  }
  Dl_info info;
  link_map* holder = nullptr;
  if (dladdr1(name, &info, reinterpret_cast<void**>(&holder), RTLD_DL_LINKMAP) == 0 ||
      holder == nullptr) {
    return kelposix::Fail(ERROR_MOD_NOT_FOUND);
  }
  if (holder == ProgramMap()) {
    *module = GetModuleHandleW(nullptr);
    return *module != nullptr;
  }
  for (auto& [handle, m] : Modules()) {
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map != holder) continue;
    if ((flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) == 0) {
      // One more load, given back by FreeLibrary like any other.
      void* again = dlopen(m.Path.c_str(), RTLD_NOW | RTLD_NOLOAD);
      if (again != handle) {
        if (again != nullptr) dlclose(again);
        return kelposix::Fail(ERROR_MOD_NOT_FOUND);
      }
      ++m.Loads;
    }
    *module = static_cast<HMODULE>(handle);
    return TRUE;
  }
  return kelposix::Fail(ERROR_MOD_NOT_FOUND);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  if (FaultHit(KelOp::GetProcAddress)) return nullptr;
  const SystemLibrary* system = FindSystemLibrary(module);
  if (module == nullptr || (system == nullptr && Modules().count(module) == 0)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // Import by ordinal (a number below 65,536 in place of the name) is not
  // something a host library can offer.
  if (reinterpret_cast<uintptr_t>(name) < 0x10000) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  if (system != nullptr) {
    for (const SystemExport& e : system->Exports) {
      if (std::strcmp(e.Name, name) == 0) return e.Function;
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* symbol = dlsym(module, name);
  if (symbol == nullptr) symbol = LookUpUndecorated(module, name);
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
  if (FaultHit(KelOp::FreeLibrary)) return FALSE;
  auto it = Modules().find(module);
  if (it == Modules().end()) return kelposix::Fail(ERROR_MOD_NOT_FOUND);
  if (--it->second.Loads == 0) {
    if (it->second.HasKey) kelposix::RemoveImageUse(it->second.Key);
    Modules().erase(it);
  }
  dlclose(module);
  return TRUE;
}
