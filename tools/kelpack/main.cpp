// kelpack: the packager's tool. Exit status 0 on success, 1 on a failure
// (one line on standard error naming the file, what failed and the code),
// 2 on a usage error.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "errors.h"
#include "interrupt.h"
#include "text.h"

namespace {

int Run(const std::vector<std::string>& arguments) {
  kelpack::RemoveTemporariesOnInterrupt();
  CLI::App app{"kelpack: builds, inspects and verifies setup packages and their archives",
               "kelpack"};
  app.require_subcommand(1);
  kelpack::AddArchiveCommands(app);
  kelpack::AddPackageCommands(app);
  kelpack::AddPayloadCommands(app);

  std::vector<const char*> argv;
  for (const std::string& a : arguments) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    // --help lands here too, with exit code 0.
    return app.exit(e) == 0 ? 0 : 2;
  } catch (const kelpack::UsageError& e) {
    std::fprintf(stderr, "kelpack: %s\nRun with --help for more information.\n", e.what());
    return 2;
  } catch (const kelpack::Failure& f) {
    std::fprintf(stderr, "%s\n", kelpack::FormatErrorLine(f).c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelpack: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

#if defined(_WIN32)
// Wide arguments, so that file names outside the ANSI code page survive.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(kelpack::Narrow(argv[i]));
  return Run(arguments);
}
#else
int main(int argc, char** argv) {
  return Run(std::vector<std::string>(argv, argv + argc));
}
#endif
