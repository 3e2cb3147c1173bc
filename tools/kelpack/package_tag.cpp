// kelpack tag: the per-download trailer text at the very end of a package,
// inside the certificate table when the package is signed.
#include "files.h"
#include "package_tag.h"

namespace kelpack {

TagResult TagPackage(const std::string& path, const std::string& text, TrailerForm form) {
  std::vector<BYTE> trailer;
  std::string message;
  DWORD code = MakeTrailerBytes(form, text, &trailer, &message);
  // Only this failure gets the hint, since it is the one that --ansi, which skips the translation,
  // can get past.
  if (code == ERROR_NO_UNICODE_TRANSLATION) {
    message += "; --ansi writes its bytes as they are, for the system's ANSI code page";
  }
  if (code != ERROR_SUCCESS) throw Failure(path, message, code);

  // The trailer bytes exist before the package is read, so text that cannot be encoded fails with
  // the file untouched.
  std::vector<BYTE> file = ReadWholeFile(path);
  TagResult result;
  TrailerLocation old = PeLocateTrailer(file.data(), file.size(), file.size());
  result.Replaced = old.Form != TrailerForm::None;
  PeHeaders headers;
  // PeView holds a 32-bit size, so the length is tested before the cast could cut it short. If
  // this test or the header read fails, Signed stays false and PeWriteTrailer still runs.
  if (file.size() <= 0xFFFFFFFFu &&
      PeReadHeaders(PeView{file.data(), static_cast<DWORD>(file.size())}, &headers) ==
          ERROR_SUCCESS) {
    const PeDataDirectory& security = headers.DataDirectories[PeDirSecurity];
    result.Signed = security.VirtualAddress != 0 || security.Size != 0;
  }
  code = PeWriteTrailer(&file, trailer, &message);
  if (code != ERROR_SUCCESS) throw Failure(path, message, code);
  WriteWholeFile(path, file);
  return result;
}

TrailerForm DefaultTrailerForm(const std::string& utf8Text) {
  for (char c : utf8Text) {
    // Plain char may be signed, which would make byte 0xC3 negative and hide it from this
    // comparison.
    if (static_cast<unsigned char>(c) >= 0x80) return TrailerForm::Utf8;
  }
  return TrailerForm::Ansi;
}

}  // namespace kelpack
