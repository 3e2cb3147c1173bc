// kelpack archive create|list|extract|test: thin wrappers over the archive
// reader and writer.
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archive_location.h"
#include "archive_walk.h"
#include "commands.h"
#include "errors.h"
#include "files.h"
#include "format.h"
#include "kel/archive.h"
#include "kel/archive_writer.h"
#include "options.h"
#include "package_build.h"
#include "progress.h"
#include "reproducible.h"
#include "text.h"

namespace kelpack {
namespace {

// ---- create ------------------------------------------------------------------

struct CreateArgs {
  std::string Output;
  std::vector<std::string> Entries;
  CompressionArgs Compression;
};

// One parsed --id. The writer's entry points into WidePath, so this object must stay in place
// until WriteArchive returns.
struct SourceFile {
  uint64_t Id = 0;
  std::string Path;
  WideString WidePath;
};

// Fills in the last-write time and the attributes kept by PayloadAttributeMask; the caller sets
// the id and path. Throws Failure if either cannot be read.
void SourceFacts(const SourceFile& source, ArchiveWriterEntry* entry) {
  uint64_t size = 0;
  HANDLE file = OpenSourceFile(source.Path, &size);
  FILETIME lastWrite{};
  BOOL ok = GetFileTime(file, nullptr, nullptr, &lastWrite);
  // Taken before CloseHandle, which could replace the system's last error, and checked after it,
  // so that the handle is closed on failure too.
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

// Works in stages: options, then the --id texts, then the facts of each file, and only then the
// output. A malformed id or an unreadable source is therefore refused before an output file is
// started.
void RunCreate(const CreateArgs& args) {
  ArchiveWriterOptions options;
  InitArchiveWriterOptions(&options);
  // Needs the defaults set above, because an option that was not given leaves its value as it is.
  ParseCompression(args.Compression, &options.DictionarySize, &options.Preset);
  UseSourceDate(ReadSourceDateEpoch(), &options);

  std::vector<SourceFile> sources;
  // Compares parsed values, not spellings: 16 and 0x10 are the same id and clash.
  std::set<uint64_t> seen;
  for (const std::string& spec : args.Entries) {
    // Splits at the first equals sign, so a path may contain more of them: "7=a=b.txt" is id 7 and
    // file "a=b.txt". "7", "=b.txt" and "7=" are all refused.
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

  // Built in a second pass, once sources has stopped growing. SourcePath borrows WidePath's
  // characters, and a reallocation of sources could leave those pointers dangling.
  std::vector<ArchiveWriterEntry> entries(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    ArchiveWriterEntry& e = entries[i];
    e = ArchiveWriterEntry{};
    e.Id = sources[i].Id;
    e.SourcePath = sources[i].WidePath.c_str();
    SourceFacts(sources[i], &e);
  }

  ProgressBar bar("compressing");
  options.Progress = MoveProgressBar;
  options.ProgressContext = &bar;
  // Receives the index of the source that failed. Entries and sources share one order, so the
  // index finds the path to name; a value outside sources puts the failure on the output instead.
  DWORD failedSource = ArchiveNoFailedSource;
  options.FailedSource = &failedSource;
  // A throw between here and Commit destroys this uncommitted, which deletes the temporary file
  // and leaves an existing target untouched.
  OutputFile out(args.Output);
  uint64_t length = 0;
  DWORD result = WriteArchive(out.Handle(), entries.data(), static_cast<DWORD>(entries.size()),
                              &options, &length);
  bar.Finish();
  if (result != ERROR_SUCCESS && failedSource < sources.size()) {
    throw Failure(sources[failedSource].Path, SourceFailure(result, "reading the file"), result);
  }
  Check(result, args.Output, "writing the archive");
  // Comes before the summary, so that success is not announced for a file that could not be moved
  // into place.
  out.Commit();
  std::printf("%s: %zu %s, %llu bytes\n", args.Output.c_str(), entries.size(),
              entries.size() == 1 ? "entry" : "entries", static_cast<unsigned long long>(length));
}

// ---- list and test -------------------------------------------------------------

// Every entry through the end marker, or a Failure that says where it stopped.
ArchiveWalk WalkWhole(const ArchiveLocation& location, const ArchiveWalkEvents& events,
                      const char* label) {
  ArchiveWalk walk = WalkArchive(location, events, label);
  switch (walk.Stop) {
    case WalkStop::EndMarker:
      break;
    case WalkStop::Open:
      throw Failure(location.Path, "opening the archive", walk.Code);
    case WalkStop::Header:
      // Entries counts the headers already read, so the one that failed is the next: after 2 good
      // headers the message says entry 3.
      throw Failure(location.Path, "reading the header of entry " + std::to_string(walk.Entries + 1),
                    walk.Code);
    case WalkStop::Data:
      throw Failure(location.Path,
                    "decoding the data of entry " + FormatEntryId(GetEntryId(walk.Last)),
                    walk.Code);
  }
  // The end marker must stand where an entry header would begin: a listing
  // that stops inside a header has not seen the whole archive either.
  uint64_t expected = walk.Entries * sizeof(EntryHeader) + walk.DataBytes;
  // With 2 entries holding 30 data bytes together, the stream must decode to 2 *
  // sizeof(EntryHeader) + 30 bytes. Five bytes more are the start of a third header that the end
  // marker cut off, which WalkArchive by itself counts as a regular end.
  if (walk.Stream.DecodedBytes != expected) {
    throw Failure(location.Path,
                  "the stream ends inside an entry header (" +
                      std::to_string(walk.Stream.DecodedBytes - expected) + " bytes of it)",
                  ERROR_INVALID_DATA);
  }
  return walk;
}

// Prints each row as its header is read, so a damaged archive still lists the entries before the
// damage and then fails. The heading waits for Opened, so an archive that cannot be opened prints
// none.
void RunList(const ArchiveLocationArgs& args) {
  ArchiveLocation location = ResolveArchiveLocation(args);
  ArchiveWalkEvents events;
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
    // Shows the row before the entry's data is decoded, which can take long; piped output would
    // otherwise sit in the buffer.
    std::fflush(stdout);
  };
  WalkWhole(location, events, "listing");
}

// Passes no callbacks, since decoding everything is itself the test; what remains here is to
// compare the stated length with the place where the stream ended.
void RunTest(const ArchiveLocationArgs& args) {
  ArchiveLocation location = ResolveArchiveLocation(args);
  ArchiveWalk walk = WalkWhole(location, ArchiveWalkEvents{}, "testing");
  // ArchiveLength must count exactly the bytes through the end marker.
  uint64_t end = ArchiveStreamOffset + walk.Stream.CompressedBytes;
  if (walk.ArchiveLength != end) {
    throw Failure(location.Path,
                  "ArchiveLength is " + std::to_string(walk.ArchiveLength) +
                      " but the stream ends at " + std::to_string(end),
                  ERROR_INVALID_DATA);
  }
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
};

void RunExtract(const ExtractArgs& args) {
  ArchiveLocation location = ResolveArchiveLocation(args.Location);
  // Parsed before the OutputFile exists, so a malformed id leaves nothing to clean up.
  uint64_t id = ParseEntryId(args.Id);
  WideString archive = Widen(location.Path);
  // Written beside the output and renamed onto it when whole, so that a bad
  // entry or a full disk leaves an existing output as it was.
  OutputFile out(args.Output);
  // ExtractEntry is given the temporary file's name and not this handle, so the handle is given up
  // first.
  out.Close();
  Check(ExtractEntry(archive.c_str(), location.Offset, id, out.TemporaryWide().c_str()),
        location.Path, "extracting entry " + FormatEntryId(id) + " to " + args.Output);
  out.Commit(true);
}

}  // namespace

// Each command's arguments live in a shared_ptr that its callback captures by value. CLI11 keeps
// pointers to the fields and fills them while parsing, after this function has returned, so locals
// would be gone by then.
void AddArchiveCommands(CLI::App& app) {
  CLI::App* archive = app.add_subcommand("archive", "create, list, extract and test archives");
  archive->require_subcommand(1);

  auto create = std::make_shared<CreateArgs>();
  CLI::App* c = archive->add_subcommand("create", "write an archive from files");
  c->add_option("OUT", create->Output, "archive to write (replaced if it exists)")->required();
  // Without allow_extra_args(false), an --id would also swallow the words after it, OUT among
  // them. TakeAll gathers the repeated options in the order given.
  c->add_option("--id", create->Entries,
                "an entry: ID=FILE, ID as 0x-prefixed hexadecimal or decimal; repeat for more "
                "entries, stored in the order given")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  AddCompressionOptions(c, &create->Compression);
  c->callback([create] { RunCreate(*create); });

  auto list = std::make_shared<ArchiveLocationArgs>();
  CLI::App* l = archive->add_subcommand(
      "list", "list the entries: id, size, attributes, last-write time (UTC), versions");
  AddArchiveLocationOptions(l, list.get());
  l->callback([list] { RunList(*list); });

  auto extract = std::make_shared<ExtractArgs>();
  CLI::App* x = archive->add_subcommand("extract", "write one entry to a file");
  AddArchiveLocationOptions(x, &extract->Location);
  x->add_option("--id", extract->Id, "entry id (0x-prefixed hexadecimal or decimal)")->required();
  x->add_option("-o,--output", extract->Output, "file to write")->required();
  x->callback([extract] { RunExtract(*extract); });

  auto test = std::make_shared<ArchiveLocationArgs>();
  CLI::App* t = archive->add_subcommand(
      "test", "decode every entry and check the structure through the end marker");
  AddArchiveLocationOptions(t, test.get());
  t->callback([test] { RunTest(*test); });
}

}  // namespace kelpack
