// Archive benchmark: the reader against plain liblzma decoding of the same
// stream, the heap an open archive holds against its dictionary, and our
// writer against `xz --format=raw --lzma1=preset=6` on the same bytes. Every
// figure is measured in this run; ratios are reference time / our time, so
// above 1 means faster than the reference.
//
// Run: scripts/bench bench_archive   (optimised host build, no sanitizers)
#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kel/archive.h"
#include "kel/archive_writer.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// ---- Heap accounting ---------------------------------------------------------
// The program is linked with --wrap for HeapAlloc and HeapFree, so every block
// of the process heap (the reader's, its buffers', liblzma's through the
// reader's allocator) passes through here with its size in front.

namespace {
constexpr size_t kTag = 16;  // keeps the blocks 16-byte aligned
// Sum of the requested sizes of live blocks, without the tags. Plain variables do here because the
// process has a single thread.
int64_t g_live = 0;
// Highest value of g_live since main last reset it.
int64_t g_peak = 0;
}  // namespace

// The platform's heap functions have C++ linkage, so the wrapped symbols are
// their mangled names (see CMakeLists.txt).
LPVOID RealHeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) asm("__real__Z9HeapAllocPvjm");
BOOL RealHeapFree(HANDLE heap, DWORD flags, LPVOID block) asm("__real__Z8HeapFreePvjS_");
LPVOID CountedHeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) asm("__wrap__Z9HeapAllocPvjm");
BOOL CountedHeapFree(HANDLE heap, DWORD flags, LPVOID block) asm("__wrap__Z8HeapFreePvjS_");

// Asks for 16 bytes more than requested, stores the requested size at the front and returns the
// address behind the tag. A request of 100 bytes allocates 116 and counts 100.
LPVOID CountedHeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  // Without this test a huge request would wrap to a tiny one when the tag is added.
  if (bytes > static_cast<SIZE_T>(-1) - kTag) return nullptr;
  BYTE* block = static_cast<BYTE*>(RealHeapAlloc(heap, flags, bytes + kTag));
  if (block == nullptr) return nullptr;
  *reinterpret_cast<SIZE_T*>(block) = bytes;
  g_live += static_cast<int64_t>(bytes);
  g_peak = std::max(g_peak, g_live);
  return block + kTag;
}

// Expects a block from CountedHeapAlloc, since it reads the size from the 16 bytes in front of it.
// Null has no tag and is passed on as it is.
BOOL CountedHeapFree(HANDLE heap, DWORD flags, LPVOID block) {
  if (block == nullptr) return RealHeapFree(heap, flags, block);
  BYTE* start = static_cast<BYTE*>(block) - kTag;
  // The size has to be read before the block is released.
  g_live -= static_cast<int64_t>(*reinterpret_cast<SIZE_T*>(start));
  return RealHeapFree(heap, flags, start);
}

namespace {

using WideString = std::basic_string<WCHAR>;

// Copies UTF-16 units one by one into WCHAR, which need not be the same type as char16_t even
// where both have 16 bits.
WideString Wide(const fs::path& path) {
  std::u16string u = path.u16string();
  return WideString(u.begin(), u.end());
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Processor time of this (single-threaded) process: the reader and the
// reference do the same work on one core, and processor time keeps other
// load on the machine out of their ratio. File reads and writes count too,
// as system time.
double ProcessorSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

double MiB(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// ---- Deterministic mixed data -------------------------------------------------

struct Rng {
  // Must not start at 0: shifts and xors of zero stay zero, and the sequence would never leave it.
  uint64_t s;
  // A xorshift step. The same seed gives the same sequence, so each run measures the same data.
  uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

// Adds exactly size bytes: the loop may overshoot by part of a word or some punctuation, and the
// final resize cuts that off. AppendCode works the same way.
void AppendText(Bytes& out, size_t size, Rng& rng) {
  static const char* words[] = {
      "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "as", "was", "with", "be",
      "by", "on", "not", "he", "this", "are", "or", "his", "from", "at", "which", "but", "have",
      "an", "had", "they", "you", "were", "their", "one", "all", "we", "can", "her", "has",
      "there", "been", "if", "more", "when", "will", "would", "who", "so", "no", "installer",
      "archive", "package", "decoder", "window", "dictionary", "entry", "stream", "section"};
  constexpr size_t count = sizeof(words) / sizeof(words[0]);
  size_t target = out.size() + size;
  size_t column = 0;
  while (out.size() < target) {
    // Skewed choice: small indices (frequent words) come up far more often.
    uint64_t r = rng.Next();
    // The product of two draws below count, divided by count, leans towards 0: of the 58 words,
    // draws of 29 and 29 give index 14, and 10 and 20 give 3.
    size_t index = static_cast<size_t>((r % count) * ((r >> 32) % count) / count);
    for (const char* w = words[index]; *w != '\0'; ++w) out.push_back(static_cast<uint8_t>(*w));
    // Every word counts as 4 columns whatever its length, so a line breaks after 18 words, when
    // the count reaches 72.
    column += 4;
    uint64_t p = rng.Next() % 100;
    if (p < 6) out.push_back(',');
    if (p < 3) out.push_back('.');
    if (column > 70) {
      out.push_back('\n');
      column = 0;
    } else {
      out.push_back(' ');
    }
  }
  out.resize(target);
}

// One random number per line: r % 5 picks the form of the line, and higher bits of the same number
// pick its names and figures.
void AppendCode(Bytes& out, size_t size, Rng& rng) {
  static const char* types[] = {"int", "DWORD", "const BYTE*", "uint64_t", "HANDLE", "bool"};
  static const char* names[] = {"result", "count", "block", "header", "reader", "offset",
                                "length", "cursor", "window", "entry"};
  size_t target = out.size() + size;
  // snprintf returns the length the text would need, and the insert below copies that many bytes,
  // so every form must fit here. A longer format or name needs a check against this size.
  char line[160];
  while (out.size() < target) {
    uint64_t r = rng.Next();
    int n;
    switch (r % 5) {
      case 0:
        n = std::snprintf(line, sizeof(line), "static %s Read%s%u(%s %s) {\n",
                          types[(r >> 8) % 6], names[(r >> 16) % 10],
                          static_cast<unsigned>((r >> 24) % 500), types[(r >> 32) % 6],
                          names[(r >> 40) % 10]);
        break;
      case 1:
        n = std::snprintf(line, sizeof(line), "  if (%s != %u) return ERROR_INVALID_DATA;\n",
                          names[(r >> 8) % 10], static_cast<unsigned>((r >> 16) % 4096));
        break;
      case 2:
        n = std::snprintf(line, sizeof(line), "  %s += LoadU32(%s + %u);\n", names[(r >> 8) % 10],
                          names[(r >> 16) % 10], static_cast<unsigned>((r >> 24) % 64));
        break;
      case 3:
        n = std::snprintf(line, sizeof(line), "  // %s of the %s, see above\n",
                          names[(r >> 8) % 10], names[(r >> 16) % 10]);
        break;
      default:
        n = std::snprintf(line, sizeof(line), "}\n\n");
        break;
    }
    out.insert(out.end(), line, line + n);
  }
  out.resize(target);
}

// Takes 8 bytes from each random number, lowest first. The inner loop stops at the target, so
// nothing has to be cut off. Such bytes hardly compress and stand in for data that is already
// packed.
void AppendNoise(Bytes& out, size_t size, Rng& rng) {
  size_t target = out.size() + size;
  while (out.size() < target) {
    uint64_t r = rng.Next();
    for (int i = 0; i < 8 && out.size() < target; ++i) out.push_back(static_cast<uint8_t>(r >> (8 * i)));
  }
}

struct Workload {
  std::vector<Bytes> entries;
  // Bytes of each kind over all entries; MakeWorkload also steers by them.
  uint64_t text = 0, code = 0, noise = 0;
  uint64_t Total() const { return text + code + noise; }
};

// Adds entries until atLeast bytes are reached, then one more of 4 MiB, so the result is always
// larger than asked for.
Workload MakeWorkload(uint64_t atLeast) {
  Workload w;
  Rng rng{0x9E3779B97F4A7C15ull};
  uint64_t total = 0;
  for (unsigned i = 0; total < atLeast; ++i) {
    // Entry sizes from a few bytes to a few MiB; the last entry is large so
    // that ExtractEntry of it writes a real amount.
    size_t size = static_cast<size_t>(1 + rng.Next() % (1u << (10 + i % 12)));
    Bytes data;
    data.reserve(size);
    // The kind with the fewest bytes so far comes next: a third of each.
    unsigned kind = w.text <= w.code && w.text <= w.noise ? 0 : (w.code <= w.noise ? 1 : 2);
    // On a tie text goes before code and code before noise, so the first entry is text.
    switch (kind) {
      case 0:
        AppendText(data, size, rng);
        w.text += size;
        break;
      case 1:
        AppendCode(data, size, rng);
        w.code += size;
        break;
      default:
        AppendNoise(data, size, rng);
        w.noise += size;
        break;
    }
    total += size;
    w.entries.push_back(std::move(data));
  }
  // Half text and half code. Being last, it lies at the end of the stream, so reaching it means
  // decoding everything before it.
  Bytes last;
  AppendText(last, 2u << 20, rng);
  AppendCode(last, 2u << 20, rng);
  w.text += 2u << 20;
  w.code += 2u << 20;
  w.entries.push_back(std::move(last));
  return w;
}

// A file that can't be opened gives an empty vector, not an error.
Bytes ReadFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- The measured operations ---------------------------------------------------

// The archive's own LZMA1 parameters (the benchmark writes lc 3, lp 0, pb 2).
lzma_options_lzma ReferenceOptions(const Bytes& archive) {
  lzma_options_lzma options{};
  options.lc = 3;
  options.lp = 0;
  options.pb = 2;
  // The dictionary size is the last field of the 77-byte head, in bytes 73 to 76, right before the
  // stream. The archive must be at least that long.
  options.dict_size = LoadU32(&archive[73]);
  return options;
}

// Plain liblzma: the whole raw stream in memory, decoded into one buffer.
double ReferenceDecode(const Bytes& archive, uint64_t decodedSize, Bytes* out) {
  lzma_options_lzma options = ReferenceOptions(archive);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  // Done before the clock starts, so that allocating and first touching the buffer is not charged
  // to the decoder.
  out->assign(decodedSize, 0);
  double start = ProcessorSeconds();
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&stream, filters) != LZMA_OK) std::abort();
  stream.next_in = archive.data() + 77;
  stream.avail_in = archive.size() - 77;
  stream.next_out = out->data();
  stream.avail_out = out->size() + 0;
  // One call is enough because the whole input and room for the whole output are there. Anything
  // but LZMA_STREAM_END with the exact size means that the two sides would not be measured on the
  // same work.
  lzma_ret r = lzma_code(&stream, LZMA_RUN);
  lzma_end(&stream);
  double seconds = ProcessorSeconds() - start;
  if (r != LZMA_STREAM_END || stream.total_out != decodedSize) {
    std::fprintf(stderr, "bench_archive: reference decode failed (%d)\n", static_cast<int>(r));
    std::exit(1);
  }
  return seconds;
}

// Plain liblzma with a small output buffer used over and over, which keeps
// the output in the cache: the faster of the two references.
double ReferenceDecodeChunked(const Bytes& archive, uint64_t decodedSize) {
  lzma_options_lzma options = ReferenceOptions(archive);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  // The report calls this buffer 64 KiB in fixed text, so a change of StreamBlockSize has to be
  // carried over there.
  Bytes chunk(StreamBlockSize);
  double start = ProcessorSeconds();
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&stream, filters) != LZMA_OK) std::abort();
  stream.next_in = archive.data() + 77;
  stream.avail_in = archive.size() - 77;
  lzma_ret r = LZMA_OK;
  // Each turn overwrites the output of the one before. The loop ends on LZMA_STREAM_END or on an
  // error, and the check below tells which.
  while (r == LZMA_OK) {
    stream.next_out = chunk.data();
    stream.avail_out = chunk.size();
    r = lzma_code(&stream, LZMA_RUN);
  }
  uint64_t produced = stream.total_out;
  lzma_end(&stream);
  double seconds = ProcessorSeconds() - start;
  if (r != LZMA_STREAM_END || produced != decodedSize) {
    std::fprintf(stderr, "bench_archive: chunked reference decode failed (%d)\n", static_cast<int>(r));
    std::exit(1);
  }
  return seconds;
}

// Ends the whole program, so no figure is ever printed from a step that failed.
void Require(DWORD code, const char* what) {
  if (code != ERROR_SUCCESS) {
    std::fprintf(stderr, "bench_archive: %s failed: error %u\n", what, static_cast<unsigned>(code));
    std::exit(1);
  }
}

// Times opening, every entry and closing. A header has to be read before its entry is extracted,
// and entries must not exceed the number in the archive. All entries go to the same path, so only
// the last one's content remains.
double ExtractEveryEntry(const fs::path& archive, const fs::path& out, size_t entries) {
  double start = ProcessorSeconds();
  ArchiveReader* reader = CreateArchiveReader();
  Require(OpenArchive(reader, Wide(archive).c_str(), 0), "OpenArchive");
  WideString destination = Wide(out);
  for (size_t i = 0; i < entries; ++i) {
    EntryHeader header;
    Require(ReadEntryHeader(reader, &header), "ReadEntryHeader");
    Require(ExtractEntryToFile(reader, &header, destination.c_str()), "ExtractEntryToFile");
  }
  DestroyArchiveReader(reader);
  return ProcessorSeconds() - start;
}

// The entries share one compressed stream, so getting the last one out decodes all of it. That
// makes the time comparable with the references, although only this entry is written.
double ExtractLast(const fs::path& archive, const fs::path& out, EntryId id) {
  double start = ProcessorSeconds();
  Require(ExtractEntry(Wide(archive).c_str(), 0, id, Wide(out).c_str()), "ExtractEntry");
  return ProcessorSeconds() - start;
}

double SkipEveryEntry(const fs::path& archive) {
  double start = ProcessorSeconds();
  ArchiveReader* reader = CreateArchiveReader();
  Require(OpenArchive(reader, Wide(archive).c_str(), 0), "OpenArchive");
  EntryHeader header;
  // The ids in this archive count up from 0x1000, so this one is absent and the search runs
  // through to the end of the stream.
  DWORD result = FindEntry(reader, &header, 0xDEADDEADDEADDEADull);
  DestroyArchiveReader(reader);
  // ERROR_READ_FAULT is the expected answer at the end of the entries. Success would mean that an
  // absent id was found, so it is turned into 1 to make Require stop.
  if (result != ERROR_READ_FAULT) Require(result ? result : 1, "FindEntry of an absent id");
  return ProcessorSeconds() - start;
}

}  // namespace

int main() {
  const keltest::TempDir folder("bench-archive");
  const fs::path& dir = folder.Root();
  const fs::path archive = dir / "bench.kla", out = dir / "out.bin";

  // 64 MiB at the least, and the large last entry on top of that.
  Workload work = MakeWorkload(64ull << 20);
  std::vector<ArchiveWriterEntry> entries(work.entries.size());
  uint64_t decodedSize = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    ArchiveWriterEntry& e = entries[i];
    e = ArchiveWriterEntry{};
    e.Id = 0x1000 + i;
    // Only a pointer is kept, so work must stay unchanged until the archive is written.
    e.Data = work.entries[i].data();
    e.DataSize = work.entries[i].size();
    // Timestamp stays zero here and in the default options, so the writer falls back on this fixed
    // time and the archive comes out the same in each run.
    e.LastWriteTime.dwHighDateTime = 0x01DA0000;
    // An entry takes 64 bytes of header in the decoded stream besides its data: 1,000 bytes of
    // data count as 1,064. Both references check their output against this sum.
    decodedSize += 64 + work.entries[i].size();
  }
  const EntryId lastId = 0x1000 + entries.size() - 1;

  std::printf("bench_archive: %.1f MiB of mixed data (text %.1f, code %.1f, already compressed %.1f MiB) "
              "in %zu entries\n",
              MiB(work.Total()), MiB(work.text), MiB(work.code), MiB(work.noise), entries.size());

  // ---- Writer ----
  ArchiveWriterOptions options;
  // The report names these defaults (preset 6, 8 MiB, lc 3 lp 0 pb 2) in fixed text, and
  // ReferenceOptions assumes the same lc, lp and pb. A change here must be made in those places
  // too.
  InitArchiveWriterOptions(&options);
  uint64_t length = 0;
  // Both clocks run, since xz is compared below by wall time and by processor time.
  auto start = Clock::now();
  double startCpu = ProcessorSeconds();
  Require(WriteArchiveFile(Wide(archive).c_str(), entries.data(), static_cast<DWORD>(entries.size()),
                           &options, &length),
          "WriteArchiveFile");
  double writerCpu = ProcessorSeconds() - startCpu;
  double writerSeconds = Seconds(Clock::now() - start);
  Bytes archiveBytes = ReadFileBytes(archive);
  // Without the 77-byte head, because the raw output of xz has none either.
  const uint64_t ourStream = length - 77;

  // ---- Reader throughput ----
  Bytes decoded;
  // Each round measures both references and then the reader, so that a
  // round's ratios compare runs made under the same load; the ratio printed
  // is the median over the rounds, the times the best.
  constexpr int kRounds = 7;
  // Larger than any real time, so the first round replaces each value.
  double intoMemory = 1e30, chunked = 1e30, extractAll = 1e30, extractLast = 1e30, skipAll = 1e30;
  std::vector<double> lastRatios, skipRatios, allRatios;
  for (int round = 0; round < kRounds; ++round) {
    double m = ReferenceDecode(archiveBytes, decodedSize, &decoded);
    double c = ReferenceDecodeChunked(archiveBytes, decodedSize);
    double last = ExtractLast(archive, out, lastId);
    double skip = SkipEveryEntry(archive);
    double all = ExtractEveryEntry(archive, out, entries.size());
    SetFileAttributesW(Wide(out).c_str(), FILE_ATTRIBUTE_NORMAL);
    // The reader is held against the faster reference of this round, which is the stricter
    // comparison.
    double ref = std::min(m, c);
    lastRatios.push_back(ref / last);
    skipRatios.push_back(ref / skip);
    allRatios.push_back(ref / all);
    intoMemory = std::min(intoMemory, m);
    chunked = std::min(chunked, c);
    extractLast = std::min(extractLast, last);
    skipAll = std::min(skipAll, skip);
    extractAll = std::min(extractAll, all);
  }
  // Takes a copy, so sorting leaves the recorded order alone. With 7 rounds it returns element 3,
  // the fourth smallest.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };

  // The same bytes for xz: the entry stream that our archive decodes to.
  {
    // decoded still holds the output of the last reference run. The block closes the file, so all
    // of it is written out before xz reads it.
    std::ofstream stream(dir / "entrystream.bin", std::ios::binary);
    stream.write(reinterpret_cast<const char*>(decoded.data()), static_cast<std::streamsize>(decoded.size()));
  }
  // Swapping with an empty vector gives the memory back, which clear() would not do.
  Bytes().swap(decoded);

  // ---- Peak heap during one ExtractEntry ----
  g_peak = g_live;
  int64_t baseline = g_live;
  Require(ExtractEntry(Wide(archive).c_str(), 0, lastId, Wide(out).c_str()), "ExtractEntry");
  int64_t peak = g_peak - baseline;
  const int64_t dictionary = LoadU32(&archiveBytes[73]);

  // ---- xz on the same bytes ----
  // The shell's `times` gives xz's processor time (its children's line).
  std::string command = "xz --format=raw --lzma1=preset=6 -c '" + (dir / "entrystream.bin").string() +
                        "' > '" + (dir / "entrystream.lzma").string() + "' && times > '" +
                        (dir / "times.txt").string() + "'";
  start = Clock::now();
  // The shell runs times only if xz succeeded, so a failure of either shows up in the status.
  int status = std::system(command.c_str());
  double xzSeconds = Seconds(Clock::now() - start);
  if (status != 0) {
    std::fprintf(stderr, "bench_archive: xz failed (status %d)\n", status);
    return 1;
  }
  // Stays negative if the output of times can't be read, and the processor time line is then left
  // out of the report.
  double xzCpu = -1;
  {
    std::ifstream times(dir / "times.txt");
    std::string line;
    int um = 0, sm = 0;
    double us = 0, ss = 0;
    // The first line belongs to the shell itself and is skipped. A second line of "1m2.500s
    // 0m0.250s" gives 60 + 2.5 + 0.25 = 62.75 seconds of user and system time.
    if (std::getline(times, line) && std::getline(times, line) &&
        std::sscanf(line.c_str(), "%dm%lfs %dm%lfs", &um, &us, &sm, &ss) == 4) {
      xzCpu = um * 60 + us + sm * 60 + ss;
    }
  }
  uint64_t xzStream = fs::file_size(dir / "entrystream.lzma");

  // Uses the whole decoded stream for every operation, even for the extraction of a single entry,
  // because each of them decodes all of it.
  auto rate = [&](double s) { return MiB(decodedSize) / s; };
  std::printf("\nreader throughput over the %.1f MiB entry stream (%.1f MiB compressed), processor\n"
              "time, best of %d rounds; ratio = reference time / reader time (the faster reference\n"
              "of the same round), median over the rounds; target >= 0.95:\n",
              MiB(decodedSize), MiB(ourStream), kRounds);
  std::printf("  %-48s %7.3f s  %6.1f MiB/s  (reference%s)\n",
              "liblzma raw LZMA1 decode into one buffer", intoMemory, rate(intoMemory),
              intoMemory <= chunked ? ", faster" : "");
  std::printf("  %-48s %7.3f s  %6.1f MiB/s  (reference%s)\n",
              "liblzma raw LZMA1 decode, 64 KiB buffer reused", chunked, rate(chunked),
              chunked < intoMemory ? ", faster" : "");
  std::printf("  %-48s %7.3f s  %6.1f MiB/s  ratio %.3f\n", "ExtractEntry of the last entry",
              extractLast, rate(extractLast), median(lastRatios));
  std::printf("  %-48s %7.3f s  %6.1f MiB/s  ratio %.3f\n", "SkipEntry of every entry (absent id)",
              skipAll, rate(skipAll), median(skipRatios));
  std::printf("  %-48s %7.3f s  %6.1f MiB/s  ratio %.3f\n",
              "ExtractEntryToFile of every entry (all files)", extractAll, rate(extractAll),
              median(allRatios));
  std::printf("    (the last line creates one file per entry and writes every byte to the file\n"
              "     system; the references write nothing)\n");
  std::printf("\npeak heap of an open archive during ExtractEntry: %lld bytes = dictionary %lld + %lld "
              "(%.3f MiB over it; target <= dictionary + 1 MiB: %s)\n",
              static_cast<long long>(peak), static_cast<long long>(dictionary),
              static_cast<long long>(peak - dictionary), MiB(static_cast<uint64_t>(peak - dictionary)),
              peak <= dictionary + (1 << 20) ? "met" : "MISSED");
  std::printf("\nwriter (preset 6, dictionary 8 MiB, lc 3 lp 0 pb 2) against "
              "xz --format=raw --lzma1=preset=6 on the same %.1f MiB (one run each):\n",
              MiB(decodedSize));
  // The ratio is xz's time over the writer's: 30 s against 25 s gives 1.2. The wall time of xz
  // includes starting the shell and reading its input from a file, while the writer takes its data
  // from memory.
  std::printf("  wall time       writer %.2f s (%.2f MiB/s), xz %.2f s (%.2f MiB/s): ratio %.3f\n",
              writerSeconds, MiB(decodedSize) / writerSeconds, xzSeconds, MiB(decodedSize) / xzSeconds,
              xzSeconds / writerSeconds);
  if (xzCpu > 0) {
    std::printf("  processor time  writer %.2f s, xz %.2f s: throughput ratio %.3f (target >= 0.9)\n",
                writerCpu, xzCpu, xzCpu / writerCpu);
  }
  // A positive percentage means that our stream is the larger one: 1,010 bytes against 1,000 print
  // as +1.000 %.
  std::printf("  size   writer stream %llu bytes (archive %llu), xz %llu bytes: %+.3f %% "
              "(target within 1 %%)\n",
              static_cast<unsigned long long>(ourStream), static_cast<unsigned long long>(length),
              static_cast<unsigned long long>(xzStream),
              100.0 * (static_cast<double>(ourStream) - static_cast<double>(xzStream)) /
                  static_cast<double>(xzStream));

  return 0;
}
