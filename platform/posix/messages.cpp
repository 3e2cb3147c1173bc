// What the product sends to the user, the debugger or a window, kept for tests
// to read back.
#include "internal.h"

#include <vector>

namespace {

struct Records {
  std::vector<KelPostedMessage> Posted;
  std::vector<const WCHAR*> DebugStrings;
  std::vector<KelMessageBox> Boxes;
  std::vector<const WCHAR*> Scheduled;
};

Records& Kept() {
  static Records records;
  return records;
}

}  // namespace

namespace kelposix {

void ResetRecords() { Kept() = Records(); }

}  // namespace kelposix

void OutputDebugStringW(LPCWSTR text) { Kept().DebugStrings.push_back(kelposix::KeepCopy(text)); }

// Answers IDOK at once, whatever buttons `style` asks for, so a test never blocks on a box.
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT style) {
  Kept().Boxes.push_back(KelMessageBox{owner, kelposix::KeepCopy(text), kelposix::KeepCopy(caption), style});
  return IDOK;
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Kept().Posted.push_back(KelPostedMessage{window, message, wParam, lParam});
  return TRUE;
}

unsigned KelPostedCount() { return static_cast<unsigned>(Kept().Posted.size()); }

KelPostedMessage KelPosted(unsigned index) {
  if (index >= Kept().Posted.size()) return KelPostedMessage{nullptr, 0, 0, 0};
  return Kept().Posted[index];
}

unsigned KelDebugStringCount() { return static_cast<unsigned>(Kept().DebugStrings.size()); }

const WCHAR* KelDebugString(unsigned index) {
  // KeepCopy turns a null text into an empty string, so a null result here can only mean that the
  // index is out of range.
  if (index >= Kept().DebugStrings.size()) return nullptr;
  return Kept().DebugStrings[index];
}

namespace kelposix {

void RecordScheduledDeletion(LPCWSTR path) { Kept().Scheduled.push_back(KeepCopy(path)); }

}  // namespace kelposix

unsigned KelScheduledDeletionCount() { return static_cast<unsigned>(Kept().Scheduled.size()); }

const WCHAR* KelScheduledDeletion(unsigned index) {
  if (index >= Kept().Scheduled.size()) return nullptr;
  return Kept().Scheduled[index];
}

unsigned KelMessageBoxCount() { return static_cast<unsigned>(Kept().Boxes.size()); }

KelMessageBox KelMessageBoxAt(unsigned index) {
  if (index >= Kept().Boxes.size()) return KelMessageBox{nullptr, nullptr, nullptr, 0};
  return Kept().Boxes[index];
}
