#include "package/engine.h"

#include <cstring>

#include "kel/common.h"
#include "kel/launch.h"
#include "kel/manifest.h"
#include "support/format.h"

namespace kelpack {

namespace {

// A name longer than this is shown cut: it only has to be recognised.
constexpr size_t ShownNameLimit = 80;

std::string EntryName() { return EngineEntryPointName; }

// The data export of kel/kel_engine_sdk.h (KEL_ENGINE_MANIFEST_EXPORT_NAME).
constexpr const char* ManifestRecordName = "KelEngineManifestVersions";

std::string VersionRange(DWORD oldest, DWORD newest) {
  return oldest == newest ? "version " + std::to_string(oldest)
                          : "versions " + std::to_string(oldest) + " to " + std::to_string(newest);
}

// What an engine linked without the name lacks, whatever else it holds.
constexpr const char* Remedy =
    "link the SDK's kel-engine.def, which exports KelRunInstallerW under that name";

std::string ShownName(const PeView& view, const PeExport& e) {
  size_t length = e.NameLength < ShownNameLimit ? e.NameLength : ShownNameLimit;
  return PrintableName(view.Data + e.NameOffset, length) +
         (e.NameLength > ShownNameLimit ? "..." : "");
}

bool SameName(const PeView& view, const PeExport& e, const char* name) {
  return e.NameLength == std::strlen(name) &&
         std::memcmp(view.Data + e.NameOffset, name, e.NameLength) == 0;
}

// Whether the bytes at `rva` are code the image maps: inside a section
// marked executable.
bool IsCode(const PeView& view, const PeHeaders& headers, DWORD rva) {
  for (DWORD i = 0; i < headers.NumberOfSections; ++i) {
    PeSection s;
    if (PeGetSection(view, headers, i, &s) != ERROR_SUCCESS) return false;
    DWORD span = s.VirtualSize != 0 ? s.VirtualSize : s.SizeOfRawData;
    if (rva >= s.VirtualAddress && rva - s.VirtualAddress < span) {
      return (s.Characteristics & PeSectionExecute) != 0;
    }
  }
  return false;
}

void Refuse(EngineCheck* check, DWORD code, const std::string& problem) {
  check->Code = code;
  check->Problem = problem;
}

// The entry point's name was not found: say what the table holds instead,
// which is most often the same function under mingw's or MSVC's own name.
void RefuseMissingEntry(const PeView& view, const PeHeaders& headers, const PeExports& exports,
                        EngineCheck* check) {
  const std::string missing = "the engine does not export " + EntryName() +
                              ", the name the Loader calls it by";
  const std::string remedy = Remedy;
  std::string similar;
  for (DWORD i = 0; i < exports.NameCount; ++i) {
    PeExport e;
    if (PeReadExport(view, headers, exports, i, &e) != ERROR_SUCCESS) {
      Refuse(check, ERROR_INVALID_DATA,
             "the engine's export table is damaged (name " + std::to_string(i) +
                 " lies outside the file), so the Loader cannot find " + EntryName() + " in it");
      return;
    }
    if (SameName(view, e, EngineEntryPointName)) {
      Refuse(check, ERROR_PROC_NOT_FOUND,
             "the engine's export table holds " + EntryName() +
                 " out of order, where the system's lookup by name does not find it");
      return;
    }
    std::string name = ShownName(view, e);
    if (similar.empty() && name.find("KelRunInstaller") != std::string::npos) similar = name;
  }
  if (!similar.empty()) {
    Refuse(check, ERROR_PROC_NOT_FOUND, missing + ": it exports " + similar + " instead; " + remedy);
  } else if (exports.NameCount == 0 && exports.FunctionCount != 0) {
    Refuse(check, ERROR_PROC_NOT_FOUND,
           missing + ": it exports functions by ordinal only; " + remedy);
  } else {
    Refuse(check, ERROR_PROC_NOT_FOUND, missing + "; " + remedy);
  }
}

// The engine's record of the manifest versions it understands, when it
// exports one.
void ReadManifestRecord(const PeView& view, const PeHeaders& headers, const PeExports& exports,
                        EngineCheck* check) {
  PeExport record;
  DWORD code = PeFindExport(view, headers, exports, ManifestRecordName, &record);
  if (code == ERROR_PROC_NOT_FOUND) return;
  const std::string name = std::string("the engine's export ") + ManifestRecordName;
  DWORD offset = 0;
  if (code != ERROR_SUCCESS || record.Forwarded ||
      PeRvaToOffset(view, headers, record.FunctionRva, 8, &offset) != ERROR_SUCCESS) {
    Refuse(check, ERROR_INVALID_DATA,
           name + " (the manifest versions it understands) does not lead to 8 bytes of the file");
    return;
  }
  check->HasManifestRecord = true;
  check->ManifestOldest = LoadU32(view.Data + offset);
  check->ManifestNewest = LoadU32(view.Data + offset + 4);
  if (check->ManifestOldest == 0 || check->ManifestOldest > check->ManifestNewest) {
    Refuse(check, ERROR_INVALID_DATA,
           name + " says manifest versions " + std::to_string(check->ManifestOldest) + " to " +
               std::to_string(check->ManifestNewest) + ", which is no range of versions");
  }
}

void CheckEntry(const PeView& view, const PeHeaders& headers, EngineCheck* check) {
  PeExports exports;
  DWORD code = PeOpenExports(view, headers, &exports);
  if (code == ERROR_NOT_FOUND) {
    Refuse(check, ERROR_PROC_NOT_FOUND,
           "the engine exports nothing, so the Loader cannot call it by " + EntryName() + "; " +
               Remedy);
    return;
  }
  if (code != ERROR_SUCCESS) {
    Refuse(check, ERROR_INVALID_DATA,
           "the engine's export table lies outside the file, so the Loader cannot find " +
               EntryName() + " in it");
    return;
  }
  PeExport entry;
  code = PeFindExport(view, headers, exports, EngineEntryPointName, &entry);
  if (code == ERROR_PROC_NOT_FOUND) {
    RefuseMissingEntry(view, headers, exports, check);
    return;
  }
  if (code != ERROR_SUCCESS) {
    Refuse(check, ERROR_INVALID_DATA,
           "the engine's export table is damaged (a name lies outside the file), so the Loader "
           "cannot find " + EntryName() + " in it");
    return;
  }
  check->EntryFound = true;
  check->EntryRva = entry.FunctionRva;
  if (entry.FunctionRva == 0) {
    Refuse(check, ERROR_PROC_NOT_FOUND,
           "the engine's export " + EntryName() + " leads to no function (its address is 0)");
  } else if (entry.Forwarded) {
    Refuse(check, ERROR_PROC_NOT_FOUND,
           "the engine's export " + EntryName() +
               " is forwarded to another library; the Loader extracts the engine alone, so its "
               "entry point must be the engine's own code");
  } else if (!IsCode(view, headers, entry.FunctionRva)) {
    Refuse(check, ERROR_BAD_EXE_FORMAT,
           "the engine's export " + EntryName() + " leads to " + Hex(entry.FunctionRva) +
               ", which is not in a section of code");
  } else {
    ReadManifestRecord(view, headers, exports, check);
  }
}

}  // namespace

EngineCheck CheckEngine(const BYTE* data, size_t size) {
  EngineCheck check;
  PeView view{data, static_cast<DWORD>(size)};
  PeHeaders headers;
  if (data == nullptr || size > 0xFFFFFFFFu || PeReadHeaders(view, &headers) != ERROR_SUCCESS) {
    Refuse(&check, ERROR_BAD_EXE_FORMAT, "the engine is not a PE image");
    return check;
  }
  check.Pe = true;
  check.Machine = headers.Machine;
  check.Pe32Plus = headers.IsPe32Plus;
  check.Dll = (headers.Characteristics & PeFileDll) != 0;
  if (check.Pe32Plus) {
    Refuse(&check, ERROR_BAD_EXE_FORMAT,
           "the engine is a 64-bit (PE32+) image; the Loader is a 32-bit program and loads only "
           "a 32-bit (PE32) DLL");
  } else if (check.Machine != PeMachineI386) {
    Refuse(&check, ERROR_BAD_EXE_FORMAT,
           "the engine is built for machine " + Hex(check.Machine) +
               ", not 32-bit x86 (0x14C), which is all the Loader loads");
  } else if (!check.Dll) {
    Refuse(&check, ERROR_BAD_EXE_FORMAT,
           "the engine is a program (an EXE), not a DLL: its image does not carry the DLL flag; "
           "build it as a shared library");
  } else {
    CheckEntry(view, headers, &check);
  }
  return check;
}

std::string ManifestMismatch(const EngineCheck& engine, DWORD version) {
  if (version >= engine.ManifestOldest && version <= engine.ManifestNewest) return "";
  return "the engine understands manifest " + VersionRange(engine.ManifestOldest, engine.ManifestNewest) +
         " (its " + ManifestRecordName + "), but the package's manifest is version " +
         std::to_string(version) + (version >= ManifestPartsVersion ? " (the package has parts, which a manifest "
                                                                      "before version 3 cannot carry)" : "") +
         "; link the engine with an SDK that reads version " + std::to_string(version);
}

std::string DescribeEngine(const EngineCheck& engine) {
  if (!engine.Pe) return "not a PE image";
  std::string text = engine.Pe32Plus                      ? "a 64-bit (PE32+) "
                     : engine.Machine == PeMachineI386    ? "a 32-bit x86 "
                                                          : "a 32-bit machine " + Hex(engine.Machine) + " ";
  text += engine.Dll ? "DLL" : "program (EXE)";
  if (engine.Pe32Plus || engine.Machine != PeMachineI386 || !engine.Dll) return text;
  if (!engine.EntryFound) return text + ", without the export " + EntryName();
  text += ", exports " + EntryName() + " at " + Hex(engine.EntryRva);
  if (engine.HasManifestRecord) {
    text += ", reads manifest " + VersionRange(engine.ManifestOldest, engine.ManifestNewest);
  }
  return text;
}

}  // namespace kelpack
