// kelpack: the packager's tool. Exit status 0 on success, 1 on a failure
// (one line on standard error naming the file, what failed and why), 2 on a
// usage error (what is wrong, then the command's help to read).
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "support/errors.h"
#include "support/interrupt.h"
#include "support/text.h"
#include "cli/version.h"

namespace {

// The command that was being parsed when it stopped: the deepest one selected.
const CLI::App* Selected(const CLI::App& app) {
  const CLI::App* command = &app;
  while (!command->get_subcommands().empty()) command = command->get_subcommands().front();
  return command;
}

// "kelpack archive list"
std::string CommandPath(const CLI::App* command) {
  std::string path;
  for (const CLI::App* c = command; c != nullptr; c = c->get_parent()) {
    path = c->get_name() + (path.empty() ? "" : " " + path);
  }
  return path;
}

std::string CommandNames(const CLI::App* command) {
  std::string names;
  for (const CLI::App* sub : command->get_subcommands({})) {
    names += (names.empty() ? "" : ", ") + sub->get_name();
  }
  return names;
}

// CLI11's message for a usage error, said so that the user learns which word
// was wrong: an unknown command and an unknown option are told apart, since
// CLI11 reports both as a missing subcommand.
std::string UsageMessage(const CLI::App* command, const CLI::ParseError& error) {
  std::vector<std::string> left = command->remaining();
  bool wantsCommand = command->get_require_subcommand_min() > 0 && command->get_subcommands().empty();
  if (wantsCommand || dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    if (!left.empty() && left.front().size() > 1 && left.front()[0] == '-') {
      return "unknown option " + left.front();
    }
    if (!left.empty() && wantsCommand) {
      return "unknown command \"" + left.front() + "\" (the commands are " + CommandNames(command) + ")";
    }
    if (!left.empty()) return "unexpected argument \"" + left.front() + "\"";
    if (wantsCommand) return "a command is required: " + CommandNames(command);
  }
  return error.what();
}

int UsageFailure(const CLI::App* command, const std::string& message) {
  std::fprintf(stderr, "kelpack: %s\nTry '%s --help' for more information.\n", message.c_str(),
               CommandPath(command).c_str());
  return 2;
}

int Run(const std::vector<std::string>& arguments) {
  kelpack::RemoveTemporariesOnInterrupt();
  CLI::App app{"kelpack: builds, inspects and verifies setup packages and their archives",
               "kelpack"};
  app.require_subcommand(1);
  app.set_version_flag("--version", [] {
    std::string text = kelpack::VersionText();
    return text.substr(0, text.size() - 1);  // CLI11 ends the line itself
  }, "print kelpack's version, its commit and liblzma's version");
  app.footer("Each command's --help tells its options; kelpack(1) tells them all.\n\n"
             "Examples:\n"
             "  kelpack build -o setup.exe --engine engine.dll payload/\n"
             "  kelpack verify setup.exe\n");
  kelpack::AddArchiveCommands(app);
  kelpack::AddPackageCommands(app);
  kelpack::AddTagCommand(app);
  kelpack::AddPayloadCommands(app);
#if !defined(_WIN32)
  kelpack::AddServeCommand(app);
#endif

  std::vector<const char*> argv;
  for (const std::string& a : arguments) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    // --help and --version land here too, with exit code 0.
    if (e.get_exit_code() == 0) return app.exit(e);
    const CLI::App* command = Selected(app);
    return UsageFailure(command, UsageMessage(command, e));
  } catch (const kelpack::UsageError& e) {
    return UsageFailure(Selected(app), e.what());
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
