#include "package/ui.h"

#include <filesystem>

#include "kel/ui_part.h"
#include "kel/ui_text.h"

#include "support/errors.h"
#include "support/file_io.h"

namespace kelpack {

namespace {

std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ',' || c == ' ') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> steps(1);
  for (char c : path) {
    if (c == '/') {
      steps.emplace_back();
    } else {
      steps.back() += c;
    }
  }
  return steps;
}

std::string PageList() {
  std::string list;
  for (int i = 0; i < UiPageCount; ++i) list += std::string(i ? ", " : "") + UiPageName(1u << i);
  return list;
}

DWORD ParsePages(const std::string& text) {
  DWORD pages = 0;
  for (const std::string& word : SplitWords(text)) {
    DWORD page = 0;
    for (int i = 0; i < UiPageCount; ++i) {
      if (word == UiPageName(1u << i)) page = 1u << i;
    }
    if (page == 0) throw UsageError("--pages: unknown page \"" + word + "\" (the pages: " + PageList() + ")");
    if ((pages & page) != 0) throw UsageError("--pages: \"" + word + "\" is named twice");
    pages |= page;
  }
  if ((pages & UiPageProgress) == 0) {
    throw UsageError("--pages: the pages must include \"progress\", which installs (the pages: " + PageList() + ")");
  }
  return pages;
}

// The format's escapes; a control character other than a line break or a
// tab cannot be written.
std::string Escaped(const std::string& text, const std::string& option) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      throw UsageError(option + ": the text holds a control character");
    } else {
      out += c;
    }
  }
  return out;
}

std::string LanguageList() {
  std::string list;
  for (int i = 0; i < TextLanguageCount; ++i) list += std::string(i ? ", " : "") + LanguageKey(static_cast<TextLanguage>(i));
  return list;
}

std::string StringLine(const std::string& setting) {
  size_t dot = setting.find('.');
  size_t equals = setting.find('=');
  if (dot == std::string::npos || equals == std::string::npos || dot > equals) {
    throw UsageError("--string: \"" + setting + "\" is not LANGUAGE.KEY=TEXT");
  }
  std::string language = setting.substr(0, dot);
  std::string key = setting.substr(dot + 1, equals - dot - 1);
  TextLanguage found;
  if (!FindLanguageKey(language.data(), static_cast<DWORD>(language.size()), &found)) {
    throw UsageError("--string: unknown language \"" + language + "\" (the languages: " + LanguageList() + ")");
  }
  TextId id;
  if (!FindTextKey(key.data(), static_cast<DWORD>(key.size()), &id)) {
    throw UsageError("--string: unknown text \"" + key + "\" (see \"Texts of the pages\" in the user guide)");
  }
  return "string\t" + language + "\t" + key + "\t" + Escaped(setting.substr(equals + 1), "--string " + language + "." + key) + "\n";
}

}  // namespace

void AddUiParts(const UiOptions& options, const std::string& payloadDir, std::vector<PackagePart>* parts) {
  bool any = !options.Pages.empty() || !options.License.empty() || !options.RunProgram.empty() ||
             !options.RunArguments.empty() ||
             !options.Strings.empty();
  if (!any) return;
  if (options.RunProgram.empty() && !options.RunArguments.empty()) {
    throw UsageError("--run-arguments: there is no --run-program to give them to");
  }
  DWORD pages = options.Pages.empty() ? UiDefaultPages : ParsePages(options.Pages);
  // A license is shown before anything is installed: giving one asks for its
  // page among the default one-click pages.
  if (options.Pages.empty() && !options.License.empty()) pages |= UiPageLicense;
  if ((pages & UiPageLicense) != 0 && options.License.empty()) {
    throw UsageError("--pages: the license page needs --license FILE");
  }
  if ((pages & UiPageLicense) == 0 && !options.License.empty()) {
    throw UsageError("--license: the pages (--pages) do not include \"license\"");
  }
  std::string text = "kel-ui 1\npages\t";
  for (int i = 0, n = 0; i < UiPageCount; ++i) {
    if ((pages & (1u << i)) != 0) text += std::string(n++ ? " " : "") + UiPageName(1u << i);
  }
  text += "\n";
  std::vector<BYTE> license;
  if (!options.License.empty()) {
    license = ReadWholeFile(options.License);
    static const char rtf[] = "{\\rtf";
    bool isRtf = license.size() >= 5 && std::equal(rtf, rtf + 5, license.begin());
    text += std::string("license\t") + (isRtf ? "rtf" : "text") + "\n";
  }
  if (!options.RunProgram.empty()) {
    std::string program = options.RunProgram;
    for (char& c : program) c = c == '\\' ? '/' : c;
    std::error_code error;
    std::filesystem::path inPayload = std::filesystem::u8path(payloadDir) / std::filesystem::u8path(program);
    bool relative = !program.empty() && program[0] != '/' && program.find(':') == std::string::npos;
    // Inside the payload: no step up or aside on the way.
    for (const std::string& step : SplitPath(program)) relative = relative && step != ".." && step != ".";
    if (!relative || !std::filesystem::is_regular_file(inPayload, error)) {
      throw UsageError("--run-program: \"" + options.RunProgram + "\" is not a file of the payload " + payloadDir);
    }
    text += "run\t" + program + "\t" + Escaped(options.RunArguments, "--run-arguments") + "\n";
  }
  for (const std::string& setting : options.Strings) text += StringLine(setting);
  // The engine's own parser has the last word: what it refuses is never built.
  UiConfig config;
  InitUiConfig(&config);
  DWORD line = 0;
  DWORD result = ParseUiPart(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()), &config,
                             &line);
  ReleaseUiConfig(&config);
  if (result != 0) {
    throw UsageError("the pages' description cannot be read by the engine (line " + std::to_string(line) +
                     "): check --string for a text given twice or invalid UTF-8, and --run-program");
  }
  parts->push_back(PackagePart{"ui", std::vector<uint8_t>(text.begin(), text.end())});
  if (!license.empty() || !options.License.empty()) {
    parts->push_back(PackagePart{"license", std::vector<uint8_t>(license.begin(), license.end())});
  }
}

}  // namespace kelpack
