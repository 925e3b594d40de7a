// Process entry: parse the command line, run one operation, report its failure.

#include <csignal>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include "capture/list_devices.h"
#include "cli/cli.h"
#include "client/clip_command.h"
#include "client/mark_command.h"
#include "client/read_command.h"
#include "client/status_command.h"
#include "client/tail_command.h"
#include "core/app_error.h"
#include "core/journal_line.h"
#include "core/write_all.h"
#include "serve/archive_command.h"
#include "serve/recover_command.h"
#include "serve/serve.h"

namespace {

void write_all(int fd, const std::string& text) {
  (void)auralith::write_all(fd, text);  // nowhere left to report to
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

using auralith::AppError;

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auralith::CliOutcome outcome = auralith::parse_command_line(args);
  if (auto* exit = std::get_if<auralith::CliExit>(&outcome)) {
    write_all(STDOUT_FILENO, exit->out);
    write_all(STDERR_FILENO, exit->err);
    return exit->status;
  }

  auralith::Command command = std::move(std::get<auralith::Cli>(outcome).command);
  auralith::Status result =
      std::visit(Overloaded{
                     [](auralith::ServeArgs a) { return auralith::serve(std::move(a)); },
                     [](auralith::StatusArgs a) { return auralith::run_status(std::move(a)); },
                     [](auralith::ReadArgs a) { return auralith::run_read(std::move(a)); },
                     [](auralith::TailArgs a) { return auralith::run_tail(std::move(a)); },
                     [](auralith::ListDevicesArgs) { return auralith::run_list_devices(); },
                     [](auralith::RecoverArgs a) { return auralith::run_recover(std::move(a)); },
                     [](auralith::MarkArgs a) { return auralith::run_mark(std::move(a)); },
                     [](auralith::ClipArgs a) { return auralith::run_clip(std::move(a)); },
                     [](auralith::ArchiveArgs a) { return auralith::run_archive(std::move(a)); },
                 },
                 std::move(command));

  if (!result.ok()) {
    write_all(STDERR_FILENO,
              auralith::for_stderr(result.error().report(), auralith::LogPriority::kError));
    return 1;
  }
  return 0;
}

// An exception that reached the entry point, reported like any failure. By
// now serve has saved its ring on the way out (see RingSaveOnThrow).
int report_exception(const AppError& error) {
  write_all(STDERR_FILENO, auralith::for_stderr(error.report(), auralith::LogPriority::kError));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe shows up as an ordinary write failure, not a fatal signal;
  // so does a file size limit (EFBIG), which a save survives through its
  // rescue file like a full disk.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc& e) {
    return report_exception(AppError("out of memory").add_cause(e.what()));
  } catch (const std::exception& e) {
    return report_exception(AppError("unexpected failure").add_cause(e.what()));
  } catch (...) {
    return report_exception(AppError("unexpected failure").add_cause("an unknown exception"));
  }
}
