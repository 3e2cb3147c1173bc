// kelpack build | inspect | verify.
#include <cstdio>
#include <memory>

#include "cli/commands.h"
#include "support/format.h"
#include "support/guid.h"
#include "support/json_output.h"
#include "kel/archive_writer.h"
#include "kel/common.h"
#include "kel/launch.h"
#include "kel/package_steps.h"
#include "kel/utf.h"
#include "cli/options.h"
#include "package/build.h"
#include "package/ui.h"
#include "package/depfile.h"
#include "package/read.h"
#include "project/project_file.h"
#include "project/project_steps.h"
#include "support/file_io.h"
#include "package/signing.h"
#include "tag/plan.h"
#include "support/text.h"

namespace kelpack {

namespace {

// Adds the build, inspect and verify subcommands to the command line and runs them. Each Add
// function binds its options by reference to a shared struct or string, and the callback it
// registers holds that storage until parsing runs it, so a bound field must not move in between.
// For build, RunBuild turns the parsed arguments and an optional project file into BuildOptions,
// adds the package parts, calls BuildPackage and reports its BuildSummary. Inspect and verify both
// start from the PackageReport of ReadPackage, print it in their own way and fail through
// FailUnlessValid when it has findings.
struct BuildArgs {
  BuildOptions Options;
  // Sized in full at once because each --option is bound to the address of its element; growing
  // the vector after AddVersionStringOptions would leave the parser writing to freed memory.
  // Element i belongs to VersionStringOptions[i].
  std::vector<std::string> Strings = std::vector<std::string>(VersionStringOptionCount);
  // Same index as Strings. The option objects are kept because only their count() tells a text
  // given as empty from one not given.
  std::vector<CLI::Option*> StringOptions;
  CLI::Option* PackageCodeOption = nullptr;
  CLI::App* Command = nullptr;
  CLI::Option* PayloadOption = nullptr;  // PAYLOAD_DIR: the payload folder or a project file
  std::string Payload;                    // --payload
  CLI::Option* PayloadFlag = nullptr;
  std::string Depfile;                    // --depfile; empty: none
  // Filled by AllowProjectFile when the command is set up and handed to ApplyProjectFile when it
  // runs.
  std::vector<CLI::Option*> Required;
  CompressionArgs Compression;
  RunArgs Run;
  bool Verbose = false;
  // The flag states the opposite of BuildOptions::Register, so RunBuild negates it; the value
  // bound in Options itself is not used.
  bool NoRegister = false;  // --no-register
  std::string Architecture;    // --architecture; empty: x86
  std::string MinimumWindows;  // --minimum-windows; empty: any
  UiOptions Ui;
};

// The platform part for --architecture and --minimum-windows; none when
// both are at their defaults, so that such a package stays version 2.
void AddPlatformPart(const BuildArgs& args, BuildOptions* options) {
  // Starts from the defaults and overwrites just what was given, so one option can be used without
  // the other: --minimum-windows 10.0 alone keeps the default machine.
  PlatformRequirements platform = DefaultPlatform();
  if (!args.Architecture.empty() &&
      !ParseArchitecture(args.Architecture.data(), static_cast<DWORD>(args.Architecture.size()), &platform.Machine)) {
    throw UsageError("--architecture: x86, x64 or arm64, not " + args.Architecture);
  }
  // A version that parses but is zero in all three numbers is refused as well, as it would set no
  // minimum. One nonzero number is enough to pass this test: 0.0 fails it, 6.1 and 10.0.19041
  // pass.
  if (!args.MinimumWindows.empty() &&
      (!ParseWindowsVersion(args.MinimumWindows.data(), static_cast<DWORD>(args.MinimumWindows.size()),
                            &platform.Minimum) ||
       (platform.Minimum.Major == 0 && platform.Minimum.Minor == 0 && platform.Minimum.Build == 0))) {
    throw UsageError("--minimum-windows: a Windows version as major.minor or major.minor.build (\"10.0\", "
                     "\"10.0.19041\"), not " + args.MinimumWindows);
  }
  // Looks at the machine, not at whether --architecture was given, so an explicit x86 gives the
  // same package as no option at all. A minimum version always adds the part, even for x86.
  if (platform.Machine == MachineX86 && args.MinimumWindows.empty()) return;
  char text[PlatformPartChars];
  DWORD length = 0;
  Check(FormatPlatformPart(platform, text, sizeof text, &length), options->Output, "writing the platform part");
  // Copies the length that FormatPlatformPart reported, not the whole buffer, so that the unused
  // rest of text never gets into the package.
  options->Parts.push_back({PlatformPartName, std::vector<uint8_t>(text, text + length)});
}

// Output as a share of input: 25 bytes from 200 give "12.5%", and a value above 100% means the
// archive grew. An empty input gives "-" in place of a division by zero. The buffer holds even the
// extreme case, 2^64-1 bytes from 1, which needs 26 characters with the terminator.
std::string Ratio(uint64_t out, uint64_t in) {
  char text[32];
  if (in == 0) return "-";
  std::snprintf(text, sizeof text, "%.1f%%", 100.0 * static_cast<double>(out) / static_cast<double>(in));
  return text;
}

// build -v: what the build decided and what each section cost, before the
// summary line.
void PrintDecisions(const BuildOptions& options, const BuildSummary& s) {
  std::printf("loader: %s (%s)\n", s.Loader.c_str(),
              s.LoaderFound ? "found in kelpack's own folders; --loader names another" : "given");
  std::printf("engine: %s (%s)\n", s.Engine.c_str(),
              s.EngineFound ? "the default engine, found in kelpack's own folders; --engine names another"
                            : "given");
  // The low byte of the preset is the level and the extreme flag sits outside it, so both are
  // taken apart here: level 9 with the flag prints as "9e", without it as "9".
  std::printf("compression: LZMA1, preset %u%s, dictionary %u bytes\n",
              static_cast<unsigned>(s.Preset & 0xFF),
              (s.Preset & ArchivePresetExtreme) != 0 ? "e" : "",
              static_cast<unsigned>(s.DictionarySize));
  // The summary only tells derived from not derived, so a given code has to be recognised first,
  // from the options; otherwise it would be reported as random.
  std::printf("PackageCode: %s (%s)\n", s.PackageCode.c_str(),
              !options.PackageCode.empty() ? "given"
              : s.PackageCodeDerived       ? "derived from the inputs, SOURCE_DATE_EPOCH is set"
                                           : "random");
  // Figures refers into the summary and copies nothing, which holds because s outlives this local
  // table. Another section to report needs just another row.
  const struct {
    const char* Name;
    const SectionFigures& Figures;
    uint64_t Length;
  } sections[] = {{".kelstub", s.Stub, s.StubLength}, {".kelarch", s.Arch, s.ArchLength}};
  for (const auto& section : sections) {
    std::printf("%s: %llu bytes in, archive %llu bytes (%s), %.3f s\n", section.Name,
                static_cast<unsigned long long>(section.Figures.InputBytes),
                static_cast<unsigned long long>(section.Length),
                Ratio(section.Length, section.Figures.InputBytes).c_str(), section.Figures.Seconds);
  }
}

// The payload folder: --payload, else PAYLOAD_DIR when it names a folder,
// else the project file's "payload" key (which ApplyProjectFile gave to
// --payload).
void ChoosePayload(BuildArgs& args, const std::string& project) {
  // PAYLOAD_DIR counts as a folder only when it did not turn out to be a project file. So "build
  // dir --payload other" is refused as given twice, while "build package.toml --payload other"
  // takes other.
  const bool positional = project.empty() && args.PayloadOption->count() > 0;
  if (!project.empty()) args.Options.PayloadDir.clear();  // it held the project file's name
  // With a project file this also covers its "payload" key, since ApplyProjectFile has set the
  // flag from it; ChoosePayload must therefore run after that call.
  if (args.PayloadFlag->count() > 0) {
    if (positional) throw UsageError("the payload folder is given twice: PAYLOAD_DIR and --payload");
    args.Options.PayloadDir = args.Payload;
  }
  // Tests the text, not the count, so an empty --payload ends in one of the errors below and never
  // reaches the build as an empty folder name.
  if (!args.Options.PayloadDir.empty()) return;
  if (!project.empty()) {
    throw UsageError(project + ": the project file names no payload folder: give it the key \"payload\" "
                     "(payload = \"DIR\") or name one with --payload DIR");
  }
  // The parser's own error type, so that a missing PAYLOAD_DIR is reported like any other missing
  // argument. It is raised here because the parser cannot know that --payload or a project file
  // may stand in for it.
  throw CLI::RequiredError("PAYLOAD_DIR");
}

// The steps' description travels as a signed package part.
void AddStepsPart(const ProjectSteps& steps, BuildOptions* options) {
  // The text goes in byte for byte, without a terminator; the part's size is its length.
  options->Parts.push_back({KEL_STEPS_PART, std::vector<uint8_t>(steps.Text.begin(), steps.Text.end())});
}

// The order matters. The project file is applied before any option is looked at, the payload is
// chosen before the options are copied, and every part is added before BuildPackage, which writes
// the parts in the order they were added: platform, steps, then pages.
void RunBuild(BuildArgs& args) {
  // Returns the project file's path, or an empty string when PAYLOAD_DIR is no project file; the
  // tests of project below rest on that. Values from the file land in the same options as the
  // command line's, so the count() tests that follow see both.
  const std::string project = ApplyProjectFile(args.Command, args.PayloadOption, args.Required);
  ChoosePayload(args, project);
  // Copied only now because ChoosePayload changes args.Options. From here on the copy is the one
  // to change: what is set in args.Options later does not reach the build.
  BuildOptions options = args.Options;
  options.Register = !args.NoRegister;
  AddPlatformPart(args, &options);
  for (size_t i = 0; i < VersionStringOptionCount; ++i) {
    // Asks whether the option was given, not whether its text is empty: --company-name "" style
    // input is passed on as an empty text, while an option left out adds no pair and leaves the
    // build to its default.
    if (args.StringOptions[i]->count() > 0) {
      options.Strings.emplace_back(VersionStringOptions[i].Key, args.Strings[i]);
    }
  }
  // An empty PackageCode means "generate" to the build; given empty, it is no GUID.
  BYTE packageCode[16];
  if (args.PackageCodeOption->count() > 0) {
    // Called for its check alone. The parsed bytes are not used again, and the build gets the text
    // in options.PackageCode.
    ParseGuidOption("--package-code", options.PackageCode, packageCode);
  }
  ParseCompression(args.Compression, &options.DictionarySize, &options.Preset);
  options.Progress = ShowsProgress(args.Run);
  // Checked before the build, although the command runs on the finished package, so that a bad
  // command is refused before time is spent on compressing the payload.
  if (!options.SignWith.empty()) CheckSigningCommand(options.SignWith);
  ProjectSteps steps;
  if (!project.empty()) {
    std::vector<BYTE> bytes = ReadWholeFile(project);
    steps = ReadProjectSteps(std::string(bytes.begin(), bytes.end()), project);
    // The last argument is true only for the exact text asInvoker. An empty level, which means
    // requireAdministrator, and highestAvailable both give false.
    CheckProjectStepsScope(steps, project, options.ExecutionLevel == "asInvoker");
  }
  // The text is empty without a project file and for one that describes no steps. Then neither the
  // check nor the part is added, and the steps do not raise the manifest version.
  if (!steps.Text.empty()) {
    // The callback holds references to steps and project, locals of this function. That works
    // because BuildPackage calls it before returning; options must not be kept for use after
    // RunBuild ends.
    options.CheckPayload = [&](const std::vector<PayloadItem>& payload) {
      CheckProjectStepFiles(steps, project, payload);
    };
    AddStepsPart(steps, &options);
  }
  // Runs once PayloadDir is final, and last of the three that add parts, so the pages' parts
  // follow the platform and the steps.
  AddUiParts(args.Ui, options.PayloadDir, &options.Parts);
  BuildSummary s = BuildPackage(options);
  // Written only after BuildPackage has returned, so a failed build, which throws, leaves no new
  // depfile. It comes before the test for quiet because --depfile has to work in silent builds
  // too.
  if (!args.Depfile.empty()) {
    std::vector<std::string> inputs = s.Inputs;
    // BuildPackage sees the licence only as the bytes of a part and the project file not at all,
    // so neither is in its Inputs. Without these two additions a change to either would not make a
    // build tool run kelpack again.
    if (!args.Ui.License.empty()) inputs.push_back(args.Ui.License);
    if (!project.empty()) inputs.insert(inputs.begin(), project);
    WriteDepfile(args.Depfile, options.Output, inputs);
  }
  if (args.Run.Quiet) return;
  if (args.Verbose) PrintDecisions(options, s);
  // The ProductCode is what makes the next version an update of this one:
  // a derived one is shown so that a packager can pin it with --product-code.
  std::string product = s.ProductCode.empty() ? "none (--no-register: files only, not registered)"
                        : s.ProductCodeDerived ? s.ProductCode + " (derived from CompanyName and ProductName)"
                                               : s.ProductCode + " (given)";
  std::printf("%s: %llu files in %llu folders (%llu bytes), .kelstub %llu bytes, .kelarch %llu "
              "bytes, package %llu bytes, ProductCode %s, PackageCode %s, loader %s, engine %s\n",
              options.Output.c_str(), static_cast<unsigned long long>(s.Files),
              static_cast<unsigned long long>(s.Folders),
              static_cast<unsigned long long>(s.PayloadBytes),
              static_cast<unsigned long long>(s.StubLength),
              static_cast<unsigned long long>(s.ArchLength),
              static_cast<unsigned long long>(s.FileSize), product.c_str(), s.PackageCode.c_str(), s.Loader.c_str(),
              s.Engine.c_str());
}

const char* FormName(TrailerForm form) { return TrailerFormName(form); }

uint64_t FileTimeOf(const BYTE* p) { return LoadU64(p); }

uint64_t FixedFileVersion(const PackageReport& r) {
  return (uint64_t{r.Fixed.FileVersionMS} << 32) | r.Fixed.FileVersionLS;
}
uint64_t FixedProductVersion(const PackageReport& r) {
  return (uint64_t{r.Fixed.ProductVersionMS} << 32) | r.Fixed.ProductVersionLS;
}

// Describes one archive section for inspect --json. A missing archive gives an object with
// "present": false and nothing else, so a reader must test that key before it asks for any other.
JsonDocument ArchiveJson(const ArchiveReport& a) {
  JsonDocument j;
  j["present"] = a.Present;
  if (!a.Present) return j;
  j["offset"] = a.Section.PointerToRawData;
  j["archiveLength"] = a.ArchiveLength;
  // The length is passed because the four magic bytes are a plain array; reading them as a C
  // string could run on into the fields after them.
  j["magic"] = std::string(reinterpret_cast<const char*>(a.Header.Magic), 4);
  j["version"] = LoadU32(a.Header.Version);
  j["flags"] = LoadU32(a.Header.Flags);
  j["propertiesByte"] = a.PropertiesByte;
  j["dictionarySize"] = a.DictionarySize;
  j["packageCode"] = FormatGuid(a.Header.PackageCode);
  j["decodeResult"] = a.DecodeResult;
  // The comparison makes this true or false in the JSON, where the field itself could come out as
  // a number.
  j["endMarker"] = a.Stream.EndMarkerReached != 0;
  j["decodedBytes"] = a.Stream.DecodedBytes;
  j["compressedBytes"] = a.Stream.CompressedBytes;
  // Made an array explicitly, so that an archive without entries gives [] and not null. The other
  // lists of the report are made the same way.
  JsonDocument entries = JsonDocument::array();
  for (const ArchiveEntryInfo& e : a.Entries) {
    const EntryHeader& h = e.Header;
    // Two times, two fields: lastWriteTime is what the installed file gets,
    // timestamp the header's own, which no reader uses (SOURCE_DATE_EPOCH
    // when the archive was built under it, else the file's time again).
    entries.push_back({{"id", FormatEntryId(GetEntryId(h))},
                       {"size", GetEntrySize(h)},
                       {"attributes", GetEntryAttributes(h)},
                       {"lastWriteTime", JsonFileTime(FileTimeOf(h.LastWriteTime))},
                       {"timestamp", JsonFileTime(FileTimeOf(h.Timestamp))},
                       {"productVersion", FormatVersion(LoadU64(h.FixedProductVersion))},
                       {"fileVersion", FormatVersion(LoadU64(h.FixedFileVersion))},
                       {"streamOffset", e.HeaderOffset}});
  }
  j["entries"] = entries;
  return j;
}

// The .kelstub engine as the Loader would take it; null when its entry did
// not decode whole.
JsonDocument EngineJson(const PackageReport& r) {
  if (!r.EngineRead) return nullptr;
  const EngineCheck& e = r.Engine;
  JsonDocument j;
  j["pe"] = e.Pe;
  j["machine"] = e.Machine;
  j["pe32Plus"] = e.Pe32Plus;
  j["dll"] = e.Dll;
  // The key is there in both cases, and null says that the entry point was not found, so a script
  // need not test for a missing key.
  if (e.EntryFound) j["entryPoint"] = {{"name", EngineEntryPointName}, {"rva", e.EntryRva}};
  else j["entryPoint"] = nullptr;
  j["manifestVersions"] = {
      {"oldest", e.ManifestOldest}, {"newest", e.ManifestNewest}, {"recorded", e.HasManifestRecord}};
  if (e.Problem.empty()) j["problem"] = nullptr;
  else j["problem"] = e.Problem;
  return j;
}

// inspect --json: the same facts as the text, in the form of support/json_output.h.
JsonDocument InspectJson(const PackageReport& r) {
  // Every key at the top level is set whatever the package holds: a fact that was not found is
  // null and a list without items is empty. A new field should keep to this, as scripts can then
  // read any key without first asking whether it exists.
  JsonDocument j;
  j["schemaVersion"] = InspectSchemaVersion;
  j["path"] = r.Path;
  j["fileSize"] = r.FileSize;
  j["checksum"] = {{"stored", r.StoredChecksum}, {"computed", r.ComputedChecksum}};
  j["signed"] = r.Signed;
  j["signature"] = SignatureJson(r.Signature);
  JsonDocument sections = JsonDocument::array();
  for (const PeSection& s : r.Sections) {
    sections.push_back({{"name", SectionName(s.Name)},
                        {"virtualAddress", s.VirtualAddress},
                        {"virtualSize", s.VirtualSize},
                        {"pointerToRawData", s.PointerToRawData},
                        {"sizeOfRawData", s.SizeOfRawData},
                        {"characteristics", s.Characteristics}});
  }
  j["sections"] = sections;
  JsonDocument strings = JsonDocument::object();
  for (const VersionSlot& s : r.Strings) {
    // Keyed by the string's name, so if a resource held the same key twice the later one would
    // replace the earlier here, while the text report would show both.
    strings[Utf16ToUtf8(s.Key)] = {{"text", Utf16ToUtf8(s.Text)}, {"slot", s.StoredLength}};
  }
  j["versionStrings"] = strings;
  if (r.HasFixed) {
    j["fixedVersions"] = {{"file", FormatVersion(FixedFileVersion(r))},
                          {"product", FormatVersion(FixedProductVersion(r))}};
  } else {
    j["fixedVersions"] = nullptr;
  }
  if (r.ExecutionLevel.empty()) j["executionLevel"] = nullptr;
  else j["executionLevel"] = r.ExecutionLevel;
  j["icons"] = r.Icons;
  // Starts as the form with two nulls; offset and text are filled in only when there is a trailer,
  // since the report's values mean nothing for TrailerForm::None.
  JsonDocument trailer = {{"form", FormName(r.Trailer)}, {"offset", nullptr}, {"text", nullptr}};
  if (r.Trailer != TrailerForm::None) {
    trailer["offset"] = r.TrailerOffset;
    trailer["text"] = r.TrailerText;
  }
  j["trailer"] = trailer;
  j["kelstub"] = ArchiveJson(r.Stub);
  j["engine"] = EngineJson(r);
  j["kelarch"] = ArchiveJson(r.Arch);
  // Zero stands for no version read and becomes null, so that a script does not take it for a
  // version number. The text report leaves the line out instead.
  if (r.ManifestVersion == 0) j["manifestVersion"] = nullptr;
  else j["manifestVersion"] = r.ManifestVersion;
  JsonDocument parts = JsonDocument::array();
  for (const PartInfo& p : r.Parts) {
    parts.push_back({{"name", p.Name}, {"size", p.Size}, {"id", FormatEntryId(p.Id)}, {"sha256", p.Sha256}});
  }
  j["parts"] = parts;
  if (r.PlatformRead) j["platform"] = PlatformJson(r.Platform);
  else j["platform"] = nullptr;
  j["steps"] = StepsJson(r.Steps);
  JsonDocument findings = JsonDocument::array();
  for (const Finding& f : r.Findings) {
    findings.push_back({{"field", f.Field}, {"offset", f.Offset}, {"problem", f.Problem}});
  }
  j["findings"] = findings;
  j["warnings"] = r.Warnings;
  // Only findings decide the verdict; warnings are listed but leave it "valid". FailUnlessValid
  // uses the same test, so "invalid" and a failing exit go together.
  j["verdict"] = r.Findings.empty() ? "valid" : "invalid";
  return j;
}

// The text form of ArchiveJson. It leaves out the decode result and the header's second timestamp,
// so a field added to one of the two has to be added to the other by hand.
void PrintArchive(const char* name, const ArchiveReport& a) {
  if (!a.Present) {
    std::printf("%s: no archive\n", name);
    return;
  }
  std::printf("%s archive at %s: ArchiveLength %llu, Version %s, Flags %u, properties %02X, "
              "dictionary %u, PackageCode %s\n",
              name, Hex(a.Section.PointerToRawData).c_str(),
              static_cast<unsigned long long>(a.ArchiveLength),
              Hex(LoadU32(a.Header.Version)).c_str(), static_cast<unsigned>(LoadU32(a.Header.Flags)), a.PropertiesByte,
              static_cast<unsigned>(a.DictionarySize), FormatGuid(a.Header.PackageCode).c_str());
  std::printf("  decoded %llu bytes from %llu compressed, end marker %s\n",
              static_cast<unsigned long long>(a.Stream.DecodedBytes),
              static_cast<unsigned long long>(a.Stream.CompressedBytes),
              a.Stream.EndMarkerReached ? "reached" : "not reached");
  for (const ArchiveEntryInfo& e : a.Entries) {
    const EntryHeader& h = e.Header;
    // The time shown is the one the installed file gets. The size is padded to 12 columns so that
    // the fields after it line up from entry to entry.
    std::printf("  %s %12llu  attr %s  %s  product %s  file %s\n",
                FormatEntryId(GetEntryId(h)).c_str(),
                static_cast<unsigned long long>(GetEntrySize(h)),
                Hex(GetEntryAttributes(h)).c_str(),
                FormatFileTime(FileTimeOf(h.LastWriteTime)).c_str(),
                FormatVersion(LoadU64(h.FixedProductVersion)).c_str(),
                FormatVersion(LoadU64(h.FixedFileVersion)).c_str());
  }
}

// Shared by inspect and verify, so that the same finding reads the same in both.
std::string FindingLine(const Finding& f) {
  return f.Field + " at file offset " + Hex(f.Offset) + ": " + f.Problem;
}

// A script can rely on the status of inspect as of verify: 0 only for a
// package without findings. The report is printed whole first.
void FailUnlessValid(const PackageReport& r) {
  if (r.Findings.empty()) return;
  // The report may still sit in the buffer of stdout, while the error message for the exception is
  // printed elsewhere; flushing first keeps the report ahead of it when both go to one terminal or
  // log.
  std::fflush(stdout);
  // The error carries only the number of findings, so each caller has to print the findings
  // themselves before it calls this.
  throw Failure(r.Path, std::to_string(r.Findings.size()) + " findings: not a valid package",
                ERROR_INVALID_DATA);
}

void RunInspect(const std::string& path, bool json) {
  PackageReport r = ReadPackage(path);
  // This branch returns before any text is printed, which keeps the JSON document the only thing
  // on stdout. The failure comes after it, so an invalid package still yields a complete document.
  if (json) {
    PrintJson(InspectJson(r));
    FailUnlessValid(r);
    return;
  }
  std::printf("%s: %llu bytes, checksum %s (computed %s)%s\n", r.Path.c_str(),
              static_cast<unsigned long long>(r.FileSize), Hex(r.StoredChecksum).c_str(),
              Hex(r.ComputedChecksum).c_str(), r.Signed ? ", signed" : "");
  std::printf("sections:\n");
  for (const PeSection& s : r.Sections) {
    std::printf("  %-8s  va %-10s vsize %-10s raw %-10s rawsize %-10s flags %s\n",
                SectionName(s.Name).c_str(), Hex(s.VirtualAddress).c_str(),
                Hex(s.VirtualSize).c_str(), Hex(s.PointerToRawData).c_str(),
                Hex(s.SizeOfRawData).c_str(), Hex(s.Characteristics).c_str());
  }
  std::printf("version strings:\n");
  for (const VersionSlot& s : r.Strings) {
    std::printf("  %-16s [%2u] %s\n", Utf16ToUtf8(s.Key).c_str(), s.StoredLength, Utf16ToUtf8(s.Text).c_str());
  }
  std::printf("fixed versions: file %s, product %s\n", FormatVersion(FixedFileVersion(r)).c_str(),
              FormatVersion(FixedProductVersion(r)).c_str());
  std::printf("execution level: %s\n", r.ExecutionLevel.empty() ? "none" : r.ExecutionLevel.c_str());
  std::string icons;
  // The separator goes before each name except the first, which is the one met while the string is
  // still empty: two icons give "a, b". The parts below are joined in the same way.
  for (const std::string& icon : r.Icons) icons += (icons.empty() ? "" : ", ") + icon;
  std::printf("icons: %s\n", icons.empty() ? "none" : icons.c_str());
  if (r.Trailer == TrailerForm::None) {
    std::printf("trailer: none\n");
  } else {
    std::printf("trailer: %s at %s: %s\n", FormName(r.Trailer), Hex(r.TrailerOffset).c_str(),
                r.TrailerText.c_str());
  }
  PrintArchive(".kelstub", r.Stub);
  if (r.EngineRead) std::printf("  engine: %s\n", DescribeEngine(r.Engine).c_str());
  PrintArchive(".kelarch", r.Arch);
  if (r.ManifestVersion != 0) std::printf("manifest: version %u\n", static_cast<unsigned>(r.ManifestVersion));
  std::string parts;
  for (const PartInfo& p : r.Parts) {
    parts += (parts.empty() ? "" : ", ") + p.Name + " (" + std::to_string(p.Size) + " bytes, entry " +
             FormatEntryId(p.Id) + ")";
  }
  std::printf("package parts: %s\n", parts.empty() ? "none" : parts.c_str());
  if (r.PlatformRead) std::printf("platform: %s\n", DescribePlatform(r.Platform).c_str());
  // The heading appears only when there are steps, unlike the icons and parts, which print "none".
  if (!r.Steps.empty()) std::printf("steps:\n");
  for (const std::string& step : r.Steps) std::printf("  %s\n", DescribeStep(step).c_str());
  std::printf("signature: %s\n", SignatureLine(r.Signature).c_str());
  for (const std::string& w : r.Warnings) std::printf("warning: %s\n", w.c_str());
  if (r.Findings.empty()) {
    std::printf("verdict: valid package\n");
  } else {
    for (const Finding& f : r.Findings) std::printf("finding: %s\n", FindingLine(f).c_str());
    std::printf("verdict: %zu findings\n", r.Findings.size());
  }
  // Last, after the verdict line, because it throws for a package with findings and nothing after
  // it would be printed.
  FailUnlessValid(r);
}

// Findings and warnings go to stderr, so stdout gets text only for a package that passed.
// Everything is listed before the first throw, so one run shows all problems and not just the
// first.
void RunVerify(const std::string& path, const std::string& ca) {
  PackageReport r = ReadPackage(path);
  for (const Finding& f : r.Findings) {
    std::fprintf(stderr, "kelpack: %s: %s\n", path.c_str(), FindingLine(f).c_str());
  }
  for (const std::string& w : r.Warnings) {
    std::fprintf(stderr, "kelpack: %s: warning: %s\n", path.c_str(), w.c_str());
  }
  // Leaves here when there are findings, so the signer's chain is looked at only for a package
  // that is otherwise valid. Warnings alone do not stop it.
  FailUnlessValid(r);
  // The chain first: a package whose signer --ca does not trust is never
  // called valid, not even on a line before the refusal.
  if (!ca.empty()) {
    // An empty result means the chain was accepted; any other text is the reason it was not, and
    // goes into the error.
    std::string untrusted = CheckSignerChain(path, r.Signature, ca);
    if (!untrusted.empty()) {
      throw Failure(path, "the signer is not trusted by " + ca + ": " + untrusted, ERROR_INVALID_DATA);
    }
  }
  // One entry is not counted, so 4 entries print as 3. The test for an empty list is needed
  // because the size is unsigned, and 0 - 1 would print as a huge number.
  std::printf("%s: valid package: %zu payload entries, PackageCode %s\n", path.c_str(),
              r.Arch.Entries.empty() ? size_t{0} : r.Arch.Entries.size() - 1,
              FormatGuid(r.Arch.Header.PackageCode).c_str());
  std::printf("%s: signature %s\n", path.c_str(), SignatureLine(r.Signature).c_str());
  if (!ca.empty()) std::printf("%s: the signer chains to a certificate of %s\n", path.c_str(), ca.c_str());
}

// The version strings, one option each, in the group a project file's
// [version] table takes its keys from.
void AddVersionStringOptions(CLI::App* b, BuildArgs* args) {
  // Goes through the table in order and appends one option for each row, which is what keeps
  // StringOptions, Strings and VersionStringOptions in step for the loop in RunBuild.
  for (size_t i = 0; i < VersionStringOptionCount; ++i) {
    std::string name = std::string("--") + VersionStringOptions[i].Option;
    bool guid = std::string(VersionStringOptions[i].Key) == "ProductCode";
    // Looks in the option's name, which is lower case, as the search is case-sensitive:
    // "product-version" matches, while the key "ProductVersion" would not. The two flags only
    // choose the help text and the type name; no value is checked here.
    bool version = std::string(VersionStringOptions[i].Option).find("version") != std::string::npos;
    args->StringOptions.push_back(
        b->add_option(name, args->Strings[i],
                      std::string("version string ") + VersionStringOptions[i].Key +
                          (guid      ? " (a GUID in braces)"
                           : version ? " (1.2.3 or 1.2.3.4; the fixed version follows it)"
                                     : ""))
            ->type_name(guid ? "GUID" : version ? "VERSION" : "TEXT"));
  }
  for (CLI::Option* o : args->StringOptions) o->group("Version strings");
}

// The default engine's pages, in the groups whose tables a project file
// gives them from: [ui], [run] and [strings].
void AddUiOptions(CLI::App* b, UiOptions* ui) {
  // Binds straight into the UiOptions inside BuildArgs, so ui has to live until the command has
  // run; the caller's shared pointer sees to that.
  b->add_option("--pages", ui->Pages,
                "the pages the setup shows, in this order: welcome, license, folder, ready, progress, "
                "finish (',' between them; default: progress,finish; a project file's pages = [...])")
      ->type_name("LIST")
      ->group("Pages");
  b->add_option("--license", ui->License,
                "license the user must accept before anything is installed: an RTF or a UTF-8 text "
                "file (adds the license page to the default pages)")
      ->type_name("FILE")
      ->group("Pages");
  b->add_option("--run-program", ui->RunProgram,
                "a file of the payload to start after an interactive installation (the finish page "
                "offers it; /quiet and /passive only with /run)")
      ->type_name("PATH")
      ->group("Run after install");
  b->add_option("--run-arguments", ui->RunArguments, "the command line given to --run-program")
      ->type_name("TEXT")
      ->group("Run after install");
  b->add_option("--string", ui->Strings,
                "a text of the pages in one language, in place of the engine's own: LANGUAGE.KEY=TEXT "
                "(languages en, de, fr, es, ja; a project file's [strings.LANGUAGE] KEY = \"TEXT\")")
      ->type_name("LANG.KEY=TEXT")
      // One text a time, as often as given: never the payload folder after it.
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->group("Texts");
}

void AddBuildCommand(CLI::App& app) {
  // Shared because this function returns before the command line is parsed. The options keep plain
  // references into the object, and the callback's copy of the pointer is what keeps it alive for
  // them.
  auto build = std::make_shared<BuildArgs>();
  CLI::App* b = app.add_subcommand(
      "build", "build a setup package from the loader, an engine library and a payload folder");
  b->add_option("-o,--output", build->Options.Output, "setup package to write")
      ->type_name("FILE")
      ->required();
  b->add_option("--engine", build->Options.Engine,
                "engine library: a 32-bit x86 DLL that exports _KelRunInstallerW@8 (the SDK's "
                "kel-engine.def; default: sample-engine.dll from kelpack's own folders, as for "
                "--loader)")
      ->type_name("FILE");
  b->add_option("--loader", build->Options.Loader,
                "kel-loader.exe (default: the one beside kelpack, else in ../share/kel beside it)")
      ->type_name("FILE");
  // Not marked as required, since --payload can replace it; ChoosePayload reports it when neither
  // names a folder. The pointer is kept so that RunBuild can ask whether it was given.
  build->PayloadOption =
      b->add_option("PAYLOAD_DIR", build->Options.PayloadDir,
                    "folder whose files the package installs, or a project file (.toml) that "
                    "holds these options (see kelpack(1)); required unless --payload names the folder")
          ->type_name("DIR|FILE.toml");
  build->PayloadFlag =
      b->add_option("--payload", build->Payload,
                    "folder whose files the package installs, in place of PAYLOAD_DIR; with a project "
                    "file, another folder than the file's \"payload\"")
          ->type_name("DIR");
  AddVersionStringOptions(b, build.get());
  b->footer(
      "Version strings not given: ProductName is the payload folder's name, FileDescription "
      "\"<ProductName> Setup\", ProductVersion 0.0.0.0, FileVersion the ProductVersion, "
      "ProductCode a name-based UUID of CompanyName and ProductName (none with --no-register), "
      "every other one empty. Texts longer than the loader's 64-character slots take a version "
      "resource built anew.\n\n"
      "Examples:\n"
      "  kelpack build -o setup.exe --engine sample-engine.dll --product-name Tool \\\n"
      "          --product-version 1.2.3 payload/\n"
      "  SOURCE_DATE_EPOCH=1700000000 kelpack build -v package.toml\n");
  b->add_option("--icon", build->Options.Icon,
                ".ico file whose images replace the loader's icon group")
      ->type_name("FILE");
  b->add_option("--execution-level", build->Options.ExecutionLevel,
                "requireAdministrator (default), highestAvailable or asInvoker: what the "
                "manifest asks Windows for")
      ->type_name("LEVEL");
  b->add_option("--architecture", build->Architecture,
                "x86 (default), x64 or arm64: the Windows the program is built for; an x64 or arm64 "
                "package installs per machine into the native Program Files and registers in the "
                "registry's 64-bit view, and refuses to start where it cannot run")
      ->type_name("ARCH");
  b->add_option("--minimum-windows", build->MinimumWindows,
                "the oldest Windows the package installs on, as major.minor[.build] (10.0, "
                "10.0.19041); older systems refuse it before anything is written (default: any)")
      ->type_name("VERSION");
  b->add_flag("--no-register", build->NoRegister,
              "make a files-only package: no ProductCode, so the engine installs the files but "
              "neither registers the product nor writes an uninstaller (default: the ProductCode "
              "given, else one derived from CompanyName and ProductName)");
  build->PackageCodeOption = b->add_option(
      "--package-code", build->Options.PackageCode,
      "PackageCode GUID in braces (default: generated; derived from the inputs when "
      "SOURCE_DATE_EPOCH is set)")
      ->type_name("GUID");
  AddUiOptions(b, &build->Ui);
  AddCompressionOptions(b, &build->Compression);
  // The quiet option is returned so that --verbose can exclude it: the parser then refuses the two
  // together, and RunBuild need not choose between them.
  CLI::Option* quiet = AddRunOptions(b, &build->Run);
  b->add_flag("-v,--verbose", build->Verbose,
              "print what the build decided: the loader and engine used, the compression, and "
              "each section's sizes, ratio and time")
      ->group("Output")
      ->excludes(quiet);
  b->add_option("--depfile", build->Depfile,
                "also write FILE, a Make rule naming every file and folder the package was built "
                "from (the project file, the loader, the engine, the icon, the payload), for make, "
                "ninja or CMake's DEPFILE")
      ->type_name("FILE");
#if !defined(_WIN32)
  // On Windows the option does not exist, so SignWith stays empty there and RunBuild skips the
  // check of the command.
  b->add_option("--sign-with", build->Options.SignWith,
                "COMMAND that signs the finished package before it is renamed into place: {} "
                "is the package, {out} a new file for a signer that writes one (osslsigncode "
                "sign ... -in {} -out {out}); run without a shell, each path one argument; the "
                "result must verify and carry a signature")
      ->type_name("COMMAND");
#endif
  build->Command = b;
  // Comes after the last add_option, because the list it returns can hold only options that exist
  // by then. An option added below this line would be missed.
  build->Required = AllowProjectFile(b, build->PayloadOption);
  // Captures the pointer by value. A capture by reference would dangle as soon as this function
  // returned.
  b->callback([build] { RunBuild(*build); });
}

void AddInspectCommand(CLI::App& app) {
  // The empty parentheses value-initialise the pair, so the flag reads false when --json is not
  // given.
  auto inspect = std::make_shared<std::pair<std::string, bool>>();
  CLI::App* i = app.add_subcommand(
      "inspect", "show a package's sections, version strings, trailer, archives, engine and verdict");
  i->add_option("SETUP", inspect->first, "setup package")->type_name("FILE")->required();
  i->add_flag("--json", inspect->second, "print JSON");
  i->footer("Examples:\n"
            "  kelpack inspect setup.exe\n"
            "  kelpack inspect --json setup.exe > setup.json\n");
  i->callback([inspect] { RunInspect(inspect->first, inspect->second); });
}

void AddVerifyCommand(CLI::App& app) {
  auto verify = std::make_shared<std::string>();
  auto ca = std::make_shared<std::string>();
  CLI::App* v = app.add_subcommand(
      "verify", "decode both archives, check every placement and structure rule and the "
                "Authenticode signature (intact, altered or none); exit 0 only when all hold");
  v->add_option("SETUP", *verify, "setup package")->type_name("FILE")->required();
  v->footer("Examples:\n"
            "  kelpack verify setup.exe\n"
            "  kelpack verify setup.exe || echo 'not a valid package'\n"
            "  kelpack verify --ca issuer.pem signed.exe\n");
  v->add_option("--ca", *ca, "also check that the signer's certificate chains to one of these "
                             "PEM certificates")
      ->type_name("FILE");
  // An empty ca means that no chain check was asked for, which is how RunVerify tells; so --ca
  // with an empty text behaves as if it were left out.
  v->callback([verify, ca] { RunVerify(*verify, *ca); });
}

}  // namespace

// The one entry point of these commands: it only registers them, and the work starts when the
// parser calls a subcommand's callback. The order here is the order in which the help lists them.
void AddPackageCommands(CLI::App& app) {
  AddBuildCommand(app);
  AddInspectCommand(app);
  AddVerifyCommand(app);
}

}  // namespace kelpack
