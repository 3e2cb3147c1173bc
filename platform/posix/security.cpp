// Security descriptors: the host enforces none (root would ignore them), but
// keeps the one a folder is created with and gives it back, so that the code
// that asks for a protected folder is seen to ask for it.
#include "internal.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <map>
#include <string>

using kelposix::Fail;
using kelposix::FailErrno;
using kelposix::FileKey;

namespace {

constexpr char kSecurityName[] = "user.kel.security";
constexpr uint32_t kDescriptorMagic = 0x4B454C53u;

// A descriptor as the host hands it out: its text, NUL-terminated.
struct HostDescriptor {
  uint32_t Magic;
  uint32_t Units;  // without the terminator
  WCHAR Text[1];
};

// Where the file system refuses extended attributes, as for the attribute
// bits: by identity, for the life of the process.
std::map<FileKey, std::u16string>& FallbackSecurity() {
  static std::map<FileKey, std::u16string> table;
  return table;
}

HostDescriptor* NewDescriptor(const WCHAR* text, size_t units) {
  auto* d = static_cast<HostDescriptor*>(kelposix::LocalBlock(sizeof(HostDescriptor) + units * sizeof(WCHAR)));
  if (d == nullptr) return nullptr;
  d->Magic = kDescriptorMagic;
  d->Units = static_cast<uint32_t>(units);
  for (size_t i = 0; i < units; ++i) d->Text[i] = text[i];
  d->Text[units] = 0;
  return d;
}

const HostDescriptor* AsDescriptor(PSECURITY_DESCRIPTOR descriptor) {
  const auto* d = static_cast<const HostDescriptor*>(descriptor);
  return d != nullptr && d->Magic == kDescriptorMagic ? d : nullptr;
}

// The form the product writes: "D:" with the flags P and AI, then access
// entries in parentheses, six fields each.
bool WellFormed(const WCHAR* text) {
  if (text[0] != u'D' || text[1] != u':') return false;
  const WCHAR* at = text + 2;
  while (*at == u'P' || *at == u'A' || *at == u'I') ++at;
  if (*at != u'(') return false;
  while (*at == u'(') {
    int fields = 1;
    for (++at; *at != u')'; ++at) {
      if (*at == 0 || *at == u'(') return false;
      if (*at == u';') ++fields;
    }
    if (fields != 6) return false;
    ++at;
  }
  return *at == 0;
}

}  // namespace

namespace kelposix {

bool StoreSecurity(const std::string& path, PSECURITY_DESCRIPTOR descriptor) {
  const HostDescriptor* d = AsDescriptor(descriptor);
  if (d == nullptr) return Fail(ERROR_INVALID_SECURITY_DESCR);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return FailErrno(path.c_str());
  if (setxattr(path.c_str(), kSecurityName, d->Text, d->Units * sizeof(WCHAR), 0) == 0) return true;
  if (errno != ENOTSUP && errno != EOPNOTSUPP) return FailErrno(path.c_str());
  FallbackSecurity()[FileKey{st.st_dev, st.st_ino}] = std::u16string(d->Text, d->Units);
  return true;
}

}  // namespace kelposix

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, PULONG size) {
  if (descriptor == nullptr || text == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *descriptor = nullptr;
  if (revision != SDDL_REVISION_1) return Fail(ERROR_UNKNOWN_REVISION);
  if (!WellFormed(text)) return Fail(ERROR_INVALID_PARAMETER);
  size_t units = static_cast<size_t>(lstrlenW(text));
  HostDescriptor* d = NewDescriptor(text, units);
  if (d == nullptr) return FALSE;
  *descriptor = d;
  if (size != nullptr) *size = static_cast<ULONG>(sizeof(HostDescriptor) + units * sizeof(WCHAR));
  return TRUE;
}

BOOL ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR descriptor, DWORD revision,
                                                          SECURITY_INFORMATION information, LPWSTR* text,
                                                          PULONG length) {
  if (text == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *text = nullptr;
  if (revision != SDDL_REVISION_1) return Fail(ERROR_UNKNOWN_REVISION);
  const HostDescriptor* d = AsDescriptor(descriptor);
  if (d == nullptr) return Fail(ERROR_INVALID_SECURITY_DESCR);
  if (information != DACL_SECURITY_INFORMATION) return Fail(ERROR_NOT_SUPPORTED);
  auto* copy = static_cast<WCHAR*>(kelposix::LocalBlock((d->Units + 1) * sizeof(WCHAR)));
  if (copy == nullptr) return FALSE;
  for (uint32_t i = 0; i <= d->Units; ++i) copy[i] = d->Text[i];
  *text = copy;
  if (length != nullptr) *length = d->Units + 1;
  return TRUE;
}

DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION information, PSID* owner,
                      PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
  if (owner != nullptr || group != nullptr || sacl != nullptr) return ERROR_NOT_SUPPORTED;
  if (type != SE_FILE_OBJECT || information != DACL_SECURITY_INFORMATION || descriptor == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  *descriptor = nullptr;
  if (dacl != nullptr) *dacl = nullptr;
  kelposix::FileInfo info;
  if (!kelposix::GetFileInfo(handle, &info)) return ERROR_INVALID_HANDLE;
  std::u16string text;
  char16_t buffer[512];
  ssize_t n = fgetxattr(info.Descriptor, kSecurityName, buffer, sizeof buffer);
  if (n >= 0) {
    text.assign(buffer, static_cast<size_t>(n) / sizeof(WCHAR));
  } else {
    auto it = FallbackSecurity().find(info.Key);
    if (it == FallbackSecurity().end()) return ERROR_NOT_SUPPORTED;
    text = it->second;
  }
  HostDescriptor* d = NewDescriptor(text.data(), text.size());
  if (d == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  *descriptor = d;
  // The access list lies inside the descriptor, as in a self-relative one.
  if (dacl != nullptr) *dacl = reinterpret_cast<PACL>(d->Text);
  return ERROR_SUCCESS;
}
