// The reference of the large-engine benchmark: one liblzma raw LZMA1 decode
// of a .kelstub archive's stream, in a Windows program under the same Wine
// as the setup. Usage: kel-bench-decode.exe ARCHIVE decode|read
// Both modes read the archive file whole; "decode" then decodes its stream
// to the end marker into a 64 KiB block used over and over (the reader's
// chunk size, and the faster of the references in bench/archive), so that
// the runs of "read" measure everything but the decode. Prints the decode's
// own microseconds and the bytes it produced (0 0 for "read").
#include <lzma.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kel/archive.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  bool decode = std::strcmp(argv[2], "decode") == 0;
  if (!decode && std::strcmp(argv[2], "read") != 0) return 2;
  std::FILE* file = std::fopen(argv[1], "rb");
  if (file == nullptr) return 3;
  std::vector<unsigned char> archive;
  unsigned char block[StreamBlockSize];
  for (size_t got; (got = std::fread(block, 1, sizeof(block), file)) > 0;) {
    archive.insert(archive.end(), block, block + got);
  }
  std::fclose(file);
  if (archive.size() <= ArchiveStreamOffset) return 3;
  if (!decode) {
    std::printf("0 0\n");
    return 0;
  }

  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  // The 5 bytes before the stream are LZMA1's own properties: the properties
  // byte and the dictionary size.
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  constexpr DWORD propertiesOffset = ArchiveStreamOffset - sizeof(LzmaProperties);
  if (lzma_properties_decode(&filters[0], nullptr, &archive[propertiesOffset],
                             sizeof(LzmaProperties)) != LZMA_OK) {
    return 4;
  }
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_ret r = lzma_raw_decoder(&stream, filters);
  stream.next_in = archive.data() + ArchiveStreamOffset;
  stream.avail_in = archive.size() - ArchiveStreamOffset;
  while (r == LZMA_OK) {
    stream.next_out = block;
    stream.avail_out = sizeof(block);
    r = lzma_code(&stream, LZMA_RUN);
  }
  unsigned long long produced = stream.total_out;
  lzma_end(&stream);
  QueryPerformanceCounter(&end);
  std::free(filters[0].options);
  if (r != LZMA_STREAM_END) return 5;
  std::printf("%.0f %llu\n",
              1e6 * static_cast<double>(end.QuadPart - start.QuadPart) /
                  static_cast<double>(frequency.QuadPart),
              produced);
  return 0;
}
