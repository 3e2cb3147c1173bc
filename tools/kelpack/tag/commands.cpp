// kelpack tag: the command over tag/tag_file.h and its plan (tag/plan.h).
#include <cstdio>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "support/json_output.h"
#include "tag/plan.h"
#include "tag/tag_file.h"

namespace kelpack {

namespace {

struct TagArgs {
  std::string Path, Text;
  bool Utf16 = false, Utf8Bom = false, Ansi = false, Plan = false, Json = false;
};

void RunTag(const TagArgs& args) {
  TrailerForm form = args.Utf16     ? TrailerForm::Utf16
                     : args.Utf8Bom ? TrailerForm::Utf8
                     : args.Ansi    ? TrailerForm::Ansi
                                    : DefaultTrailerForm(args.Text);
  if (args.Plan) {
    PlannedTag p = PlanPackageTag(args.Path, args.Text, form);
    if (args.Json) PrintJson(TagPlanJson(args.Path, p.Plan, p.Form, p.Text));
    else std::fputs(TagPlanText(args.Path, p.Plan, p.Form, p.Text).c_str(), stdout);
    return;
  }
  TagResult r = TagPackage(args.Path, args.Text, form);
  std::printf("%s: trailer %s (%s)%s\n", args.Path.c_str(), r.Replaced ? "replaced" : "written",
              TrailerFormName(form), r.Signed ? " inside the certificate table (signature kept)" : "");
}

}  // namespace

void AddTagCommand(CLI::App& app) {
  auto tag = std::make_shared<TagArgs>();
  CLI::App* t = app.add_subcommand(
      "tag", "write or replace the trailer text at the end of a package");
  t->footer(
      "The trailer is \"<|\" TEXT \"|>\" as the last bytes of the file (UTF-16LE with --utf16, "
      "EF BB BF before it with --utf8-bom), replacing an existing trailer. Without an option an "
      "ASCII text is written as it is and any other with EF BB BF, so the Loader reads exactly "
      "the text; --ansi writes the bytes as given, which the Loader reads in the system's ANSI "
      "code page. It must lie in the "
      "last 64 KiB of the file; a package shorter than 64 KiB gets zeros before the trailer. "
      "A signed package keeps its Authenticode signature: the trailer "
      "goes into the certificate table's padding (the security directory's size and the "
      "WIN_CERTIFICATE length grow together, the table stays 8-byte aligned, the PE checksum is "
      "rewritten). Windows accepts this unless it enforces the certificate padding check "
      "(EnableCertPaddingCheck). The text is unsigned data for the engine (key=value fields), "
      "never its options.\n\n"
      "Examples:\n"
      "  kelpack tag setup.exe --trailer 'campaign=spring'\n"
      "  kelpack tag signed.exe --utf16 --trailer 'lang=de'\n"
      "  kelpack tag signed.exe --trailer 'campaign=7' --plan --json\n");
  t->add_option("SETUP", tag->Path, "setup package (changed in place)")
      ->type_name("FILE")
      ->required();
  t->add_option("--trailer", tag->Text, "the text; it cannot contain \"<|\"")
      ->type_name("TEXT")
      ->required();
  CLI::Option* wide = t->add_flag("--utf16", tag->Utf16, "write the UTF-16LE form");
  CLI::Option* bom = t->add_flag("--utf8-bom", tag->Utf8Bom, "mark the 8-bit text as UTF-8");
  CLI::Option* ansi = t->add_flag(
      "--ansi", tag->Ansi,
      "write the 8-bit form without the mark even for a text beyond ASCII: its bytes as given, "
      "read in the system's ANSI code page");
  wide->excludes(bom);
  ansi->excludes(wide)->excludes(bom);
  CLI::Option* plan = t->add_flag(
      "--plan", tag->Plan,
      "change nothing; print the plan: the header fields that change (offset, old and new "
      "value), the bytes cut from the end and the bytes appended");
  t->add_flag("--json", tag->Json, "print the plan as JSON")->needs(plan);
  t->callback([tag] { RunTag(*tag); });
}

}  // namespace kelpack
