// kelpack archive create|list|extract|test: thin wrappers over the archive
// reader and writer.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archive/location.h"
#include "archive/walk.h"
#include "cli/commands.h"
#include "support/errors.h"
#include "support/file_io.h"
#include "support/format.h"
#include "kel/archive.h"
#include "kel/archive_writer.h"
#include "kel/item_check.h"
#include "kel/manifest.h"
#include "support/digest.h"
#include "cli/options.h"
#include "package/build.h"
#include "support/progress.h"
#include "support/reproducible.h"
#include "support/text.h"

namespace kelpack {
namespace {

// ---- create ------------------------------------------------------------------

struct CreateArgs {
  std::string Output;
  std::vector<std::string> Entries;
  CompressionArgs Compression;
  RunArgs Run;
};

struct SourceFile {
  uint64_t Id = 0;
  std::string Path;
  WideString WidePath;
};

void SourceFacts(const SourceFile& source, ArchiveWriterEntry* entry) {
  // A folder cannot be opened as a file (the call says only "access
  // denied"), so it is told apart first.
  DWORD kind = GetFileAttributesW(source.WidePath.c_str());
  if (kind != INVALID_FILE_ATTRIBUTES && (kind & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    throw Failure(source.Path,
                  "is a folder; --id takes a file (an archive entry is one file; kelpack build "
                  "packs a folder)",
                  ERROR_DIRECTORY);
  }
  uint64_t size = 0;
  HANDLE file = OpenSourceFile(source.Path, &size);
  FILETIME lastWrite{};
  BOOL ok = GetFileTime(file, nullptr, nullptr, &lastWrite);
  DWORD code = ok ? ERROR_SUCCESS : FailedCallCode(ERROR_GEN_FAILURE);
  CloseHandle(file);
  Check(code, source.Path, "reading the last-write time");
  entry->LastWriteTime = lastWrite;
  DWORD attributes = GetFileAttributesW(source.WidePath.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    throw Failure(source.Path, "reading the attributes", FailedCallCode(ERROR_GEN_FAILURE));
  }
  entry->Attributes = attributes & PayloadAttributeMask;
}

void RunCreate(const CreateArgs& args) {
  ArchiveWriterOptions options;
  InitArchiveWriterOptions(&options);
  ParseCompression(args.Compression, &options.DictionarySize, &options.Preset);
  UseSourceDate(ReadSourceDateEpoch(), &options);

  std::vector<SourceFile> sources;
  std::set<uint64_t> seen;
  for (const std::string& spec : args.Entries) {
    size_t equals = spec.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == spec.size()) {
      throw UsageError("--id: expected ID=FILE: " + spec);
    }
    SourceFile source;
    source.Id = ParseEntryId(spec.substr(0, equals));
    source.Path = spec.substr(equals + 1);
    source.WidePath = Widen(source.Path);
    // The reader finds the first entry of an id, so a second would be lost.
    if (!seen.insert(source.Id).second) {
      throw UsageError("--id: the id " + FormatEntryId(source.Id) + " is given twice");
    }
    sources.push_back(std::move(source));
  }

  std::vector<ArchiveWriterEntry> entries(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    ArchiveWriterEntry& e = entries[i];
    e = ArchiveWriterEntry{};
    e.Id = sources[i].Id;
    e.SourcePath = sources[i].WidePath.c_str();
    SourceFacts(sources[i], &e);
  }

  ProgressBar bar("compressing");
  if (ShowsProgress(args.Run)) {
    options.Progress = MoveProgressBar;
    options.ProgressContext = &bar;
  }
  DWORD failedSource = ArchiveNoFailedSource;
  options.FailedSource = &failedSource;
  OutputFile out(args.Output);
  uint64_t length = 0;
  DWORD result = WriteArchive(out.Handle(), entries.data(), static_cast<DWORD>(entries.size()),
                              &options, &length);
  bar.Finish();
  if (result != ERROR_SUCCESS && failedSource < sources.size()) {
    throw Failure(sources[failedSource].Path, SourceFailure(result, "reading the file"), result);
  }
  Check(result, args.Output, "writing the archive");
  out.Commit();
  if (args.Run.Quiet) return;
  std::printf("%s: %zu %s, %llu bytes\n", args.Output.c_str(), entries.size(),
              entries.size() == 1 ? "entry" : "entries", static_cast<unsigned long long>(length));
}

// ---- list and test -------------------------------------------------------------

struct ReadArgs {
  ArchiveLocationArgs Location;
  RunArgs Run;
};

// Why the reader refused to open an archive, with what to try: most often the
// file is no archive at all, or a setup package named without --section.
[[noreturn]] void RefuseOpen(const ArchiveLocation& location, bool sectionGiven, DWORD code) {
  if (code != ERROR_HANDLE_EOF && code != ERROR_INVALID_DATA) {
    throw Failure(location.Path, "cannot open the archive", code);
  }
  std::ifstream in(std::filesystem::path(std::u8string(location.Path.begin(), location.Path.end())),
                   std::ios::binary);
  char magic[2] = {};
  in.read(magic, 2);
  std::string what = "not an archive: no archive header at offset " + std::to_string(location.Offset);
  if (code == ERROR_HANDLE_EOF) {
    what = "not an archive: the file ends before the 64-byte archive header at offset " +
           std::to_string(location.Offset);
  }
  if (!sectionGiven && magic[0] == 'M' && magic[1] == 'Z') {
    what += "; it is a Windows image: a setup package's archives are read with --section "
            ".kelstub or --section .kelarch";
  }
  throw Failure(location.Path, what, code);
}

// Every entry through the end marker, or a Failure that says where it stopped.
ArchiveWalk WalkWhole(const ArchiveLocation& location, const ArchiveLocationArgs& given,
                      const ArchiveWalkEvents& events, const char* label) {
  ArchiveWalk walk = WalkArchive(location, events, label);
  switch (walk.Stop) {
    case WalkStop::EndMarker:
      break;
    case WalkStop::Open:
      RefuseOpen(location, !given.Section.empty(), walk.Code);
    case WalkStop::Header:
      throw Failure(location.Path,
                    "the header of entry " + std::to_string(walk.Entries + 1) +
                        " cannot be decoded: the archive is damaged or cut short",
                    walk.Code);
    case WalkStop::Data:
      throw Failure(location.Path,
                    "the data of entry " + FormatEntryId(GetEntryId(walk.Last)) +
                        " cannot be decoded: the archive is damaged or cut short",
                    walk.Code);
  }
  // The end marker must stand where an entry header would begin: a listing
  // that stops inside a header has not seen the whole archive either.
  uint64_t expected = walk.Entries * sizeof(EntryHeader) + walk.DataBytes;
  if (walk.Stream.DecodedBytes != expected) {
    throw Failure(location.Path,
                  "the stream ends inside an entry header (" +
                      std::to_string(walk.Stream.DecodedBytes - expected) + " bytes of it)",
                  ERROR_INVALID_DATA);
  }
  return walk;
}

void RunList(const ReadArgs& args) {
  ArchiveLocation location = ResolveArchiveLocation(args.Location);
  ArchiveWalkEvents events;
  // -q lists nothing: the walk still checks the archive, the status tells.
  if (!args.Run.Quiet) {
    events.Opened = [] {
      std::printf("%-18s  %12s  %-10s  %-19s  %-15s  %s\n", "ID", "SIZE", "ATTRIBUTES",
                  "LAST-WRITE (UTC)", "PRODUCT-VERSION", "FILE-VERSION");
    };
    events.Entry = [](const EntryHeader& h, uint64_t) {
      std::printf("%-18s  %12llu  0x%08X  %-19s  %-15s  %s\n", FormatEntryId(GetEntryId(h)).c_str(),
                  static_cast<unsigned long long>(GetEntrySize(h)),
                  static_cast<unsigned>(GetEntryAttributes(h)),
                  FormatFileTime(LoadU64(h.LastWriteTime)).c_str(),
                  FormatVersion(LoadU64(h.FixedProductVersion)).c_str(),
                  FormatVersion(LoadU64(h.FixedFileVersion)).c_str());
      std::fflush(stdout);
    };
  }
  WalkWhole(location, args.Location, events, ShowsProgress(args.Run) ? "listing" : nullptr);
}

void RunTest(const ReadArgs& args) {
  ArchiveLocation location = ResolveArchiveLocation(args.Location);
  ArchiveWalk walk = WalkWhole(location, args.Location, ArchiveWalkEvents{},
                               ShowsProgress(args.Run) ? "testing" : nullptr);
  // ArchiveLength must count exactly the bytes through the end marker.
  uint64_t end = ArchiveStreamOffset + walk.Stream.CompressedBytes;
  if (walk.ArchiveLength != end) {
    throw Failure(location.Path,
                  "ArchiveLength is " + std::to_string(walk.ArchiveLength) +
                      " but the stream ends at " + std::to_string(end),
                  ERROR_INVALID_DATA);
  }
  if (args.Run.Quiet) return;
  std::printf("%s: OK: %llu %s, %llu data bytes, archive length %llu\n", location.Path.c_str(),
              static_cast<unsigned long long>(walk.Entries), walk.Entries == 1 ? "entry" : "entries",
              static_cast<unsigned long long>(walk.DataBytes),
              static_cast<unsigned long long>(end));
}

// ---- extract -----------------------------------------------------------------------

struct ExtractArgs {
  ArchiveLocationArgs Location;
  std::string Id;
  std::string Output;
  RunArgs Run;
};

// The reader says only "read fault" when the id is not there (it met the end
// marker while looking), so a failed extraction walks the archive once to
// tell an absent id, a damaged archive and a failed write apart.
[[noreturn]] void ExplainExtractFailure(const ArchiveLocation& location,
                                        const ArchiveLocationArgs& given, uint64_t id,
                                        const std::string& output, DWORD code) {
  bool found = false;
  ArchiveWalkEvents events;
  events.Entry = [&found, id](const EntryHeader& h, uint64_t) { found = found || GetEntryId(h) == id; };
  WalkWhole(location, given, events, nullptr);
  if (!found) {
    throw Failure(location.Path,
                  "no entry " + FormatEntryId(id) + " in the archive ('kelpack archive list' "
                  "shows its ids)",
                  ERROR_NOT_FOUND);
  }
  throw Failure(output, "cannot write entry " + FormatEntryId(id) + " of " + location.Path, code);
}

struct ReaderCloser {
  void operator()(ArchiveReader* reader) const { DestroyArchiveReader(reader); }
};

DWORD KeepManifest(void* context, const BYTE* data, DWORD length) {
  auto* text = static_cast<std::vector<BYTE>*>(context);
  text->insert(text->end(), data, data + length);
  return ERROR_SUCCESS;
}

DWORD FindItem(void* context, const ManifestItem* item) {
  auto* wanted = static_cast<ManifestItem*>(context);
  if (item->Id == wanted->Id && item->HasSha256) *wanted = *item;
  return ERROR_SUCCESS;
}

// ExtractEntry, but an archive that begins with a package manifest (a
// package's .kelarch) names its files' hashes, and the entry is checked
// against its own as the payload commands check it: ItemHashMismatch when
// its bytes differ. Any other archive has nothing to check it by.
DWORD ExtractArchiveEntry(const ArchiveLocation& location, uint64_t id, LPCWSTR destination) {
  std::unique_ptr<ArchiveReader, ReaderCloser> reader(CreateArchiveReader());
  if (!reader) return ERROR_NOT_ENOUGH_MEMORY;
  WideString archive = Widen(location.Path);
  DWORD code = OpenArchive(reader.get(), archive.c_str(), location.Offset);
  EntryHeader header;
  if (code == ERROR_SUCCESS) code = ReadEntryHeader(reader.get(), &header);
  std::vector<BYTE> manifest;
  ManifestItem item{};
  item.Id = id;
  if (code == ERROR_SUCCESS && GetEntryId(header) == ManifestEntryId && id != ManifestEntryId &&
      GetEntrySize(header) <= ManifestSizeLimit) {
    code = ReadEntryData(reader.get(), &header, KeepManifest, &manifest);
    // A first entry that does not parse as a manifest names no hashes.
    if (code == ERROR_SUCCESS) ParseManifest(manifest.data(), static_cast<DWORD>(manifest.size()), FindItem, &item);
    if (code == ERROR_SUCCESS) code = FindEntry(reader.get(), &header, id);
  } else if (code == ERROR_SUCCESS && GetEntryId(header) != id) {
    code = SkipEntry(reader.get(), &header);
    if (code == ERROR_SUCCESS) code = FindEntry(reader.get(), &header, id);
  }
  // A payload in blocks: the archives behind the first, each starting where
  // the one before ended, until one holds the entry or no archive follows.
  uint64_t start = location.Offset;
  ArchiveStreamInfo stream{};
  while (code == ERROR_READ_FAULT && QueryArchiveStream(reader.get(), &stream) == ERROR_SUCCESS &&
         stream.EndMarkerReached && LoadU64(reader->Header.ArchiveLength) == ArchiveStreamOffset + stream.CompressedBytes) {
    start += ArchiveStreamOffset + stream.CompressedBytes;
    if (start >= 0x80000000u || OpenArchive(reader.get(), archive.c_str(), static_cast<DWORD>(start)) != ERROR_SUCCESS) {
      break;
    }
    code = FindEntry(reader.get(), &header, id);
  }
  if (code != ERROR_SUCCESS) return code;
  if (!item.HasSha256 || item.Size != GetEntrySize(header)) {
    return ExtractEntryToFile(reader.get(), &header, destination);
  }
  return ExtractItemChecked(reader.get(), &header, &item, &SystemCrypto(), destination, nullptr, nullptr);
}

void RunExtract(const ExtractArgs& args) {
  ArchiveLocation location = ResolveArchiveLocation(args.Location);
  uint64_t id = ParseEntryId(args.Id);
  // Written beside the output and renamed onto it when whole, so that a bad
  // entry or a full disk leaves an existing output as it was.
  OutputFile out(args.Output);
  out.Close();
  DWORD code = ExtractArchiveEntry(location, id, out.TemporaryWide().c_str());
  if (code == ItemHashMismatch) {
    throw Failure(args.Output,
                  "entry " + FormatEntryId(id) + " of " + location.Path +
                      ": its bytes differ from the manifest's SHA-256; the package is damaged",
                  code);
  }
  if (code != ERROR_SUCCESS) ExplainExtractFailure(location, args.Location, id, args.Output, code);
  out.Commit(true);
}

}  // namespace

void AddArchiveCommands(CLI::App& app) {
  CLI::App* archive = app.add_subcommand("archive", "create, list, extract and test archives");
  archive->require_subcommand(1);
  archive->footer("Examples:\n"
                  "  kelpack archive create engine.kla --id 0xFFFFFFFFFFFF000F=engine.dll\n"
                  "  kelpack archive list --section .kelarch setup.exe\n");

  auto create = std::make_shared<CreateArgs>();
  CLI::App* c = archive->add_subcommand("create", "write an archive from files");
  c->add_option("OUT", create->Output, "archive to write (replaced if it exists)")
      ->type_name("FILE")
      ->required();
  c->add_option("--id", create->Entries,
                "an entry: ID=FILE, ID as 0x-prefixed hexadecimal or decimal; repeat for more "
                "entries, stored in the order given")
      ->type_name("ID=FILE")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  AddCompressionOptions(c, &create->Compression);
  AddRunOptions(c, &create->Run);
  c->footer("Examples:\n"
            "  kelpack archive create out.kla --id 1=readme.txt --id 2=app.exe\n"
            "  kelpack archive create -q out.kla --id 0x10=big.bin --dict 64M --preset 9e\n");
  c->callback([create] { RunCreate(*create); });

  auto list = std::make_shared<ReadArgs>();
  CLI::App* l = archive->add_subcommand(
      "list", "list the entries: id, size, attributes, last-write time (UTC), versions");
  AddArchiveLocationOptions(l, &list->Location);
  AddRunOptions(l, &list->Run);
  l->footer("Examples:\n"
            "  kelpack archive list out.kla\n"
            "  kelpack archive list --section .kelarch setup.exe\n");
  l->callback([list] { RunList(*list); });

  auto extract = std::make_shared<ExtractArgs>();
  CLI::App* x = archive->add_subcommand("extract", "write one entry to a file");
  AddArchiveLocationOptions(x, &extract->Location);
  x->add_option("--id", extract->Id, "entry id (0x-prefixed hexadecimal or decimal)")
      ->type_name("ID")
      ->required();
  x->add_option("-o,--output", extract->Output, "file to write")->type_name("FILE")->required();
  AddRunOptions(x, &extract->Run);
  x->footer("Examples:\n"
            "  kelpack archive extract out.kla --id 2 -o app.exe\n"
            "  kelpack archive extract --section .kelstub setup.exe --id 0xFFFFFFFFFFFF000F -o "
            "engine.dll\n");
  x->callback([extract] { RunExtract(*extract); });

  auto test = std::make_shared<ReadArgs>();
  CLI::App* t = archive->add_subcommand(
      "test", "decode every entry and check the structure through the end marker");
  AddArchiveLocationOptions(t, &test->Location);
  AddRunOptions(t, &test->Run);
  t->footer("Examples:\n"
            "  kelpack archive test out.kla\n"
            "  kelpack archive test -q --section .kelarch setup.exe && echo intact\n");
  t->callback([test] { RunTest(*test); });
}

}  // namespace kelpack
