// Process entry: parse the command line, run one operation, report its failure.

#include <csignal>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <unistd.h>

#include "capture/list_devices.h"
#include "cli/cli.h"
#include "cli/settings_report.h"
#include "client/client_endpoint.h"
#include "client/clip_command.h"
#include "client/mark_command.h"
#include "client/read_command.h"
#include "client/status_command.h"
#include "client/tail_command.h"
#include "core/app_error.h"
#include "core/journal_line.h"
#include "core/text.h"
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

bool on_command_line(const std::vector<auralith::Setting>& settings, std::string_view name) {
  for (const auralith::Setting& s : settings) {
    if (s.name == name && s.source == auralith::SettingSource::CommandLine) return true;
  }
  return false;
}

// A client command with the server and token file the environment or
// client.conf give where its command line gives none. Status names a server
// that came from there on standard error; its one line stays as it is.
template <class Args, class Run>
auralith::Status run_client(Args args, const std::vector<auralith::Setting>& settings, Run run) {
  auralith::Result<auralith::ClientEndpoint> endpoint = auralith::resolve_client_endpoint(
      on_command_line(settings, "server"), on_command_line(settings, "token-file"),
      auralith::ClientEnvironment::of_process());
  if (!endpoint.ok()) return auralith::fail(std::move(endpoint).error());
  auralith::apply_client_endpoint(args, *endpoint);
  if constexpr (std::is_same_v<Args, auralith::StatusArgs>) {
    if (!endpoint->server_from.empty()) {
      write_all(STDERR_FILENO, auralith::escape_for_terminal("asking " + args.server + " (from " +
                                                                 endpoint->server_from + ")\n",
                                                             STDERR_FILENO));
    }
  }
  return run(std::move(args));
}

// `config check` and `config show`: the parser has done the work.
auralith::Status run_config(const auralith::ConfigArgs& args,
                            const std::vector<auralith::Setting>& settings) {
  const std::string text = args.action == auralith::ConfigAction::Check
                               ? auralith::valid_file_line(args)
                               : auralith::settings_report(settings);
  auto written = auralith::write_all(STDOUT_FILENO, text);
  if (!written.ok()) {
    return auralith::fail(
        AppError::from_errno(written.error()).context("failed to write to standard output"));
  }
  return {};
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auralith::CliOutcome outcome = auralith::parse_command_line(args);
  if (auto* exit = std::get_if<auralith::CliExit>(&outcome)) {
    write_all(STDOUT_FILENO, exit->out);
    write_all(STDERR_FILENO, exit->err);
    return exit->status;
  }

  auralith::Cli& cli = std::get<auralith::Cli>(outcome);
  const std::vector<auralith::Setting>& settings = cli.settings;
  auralith::Status result =
      std::visit(Overloaded{
                     [](auralith::ServeArgs a) { return auralith::serve(std::move(a)); },
                     [&](auralith::StatusArgs a) {
                       return run_client(std::move(a), settings, auralith::run_status);
                     },
                     [&](auralith::ReadArgs a) {
                       return run_client(std::move(a), settings, auralith::run_read);
                     },
                     [&](auralith::TailArgs a) {
                       return run_client(std::move(a), settings, auralith::run_tail);
                     },
                     [](auralith::ListDevicesArgs) { return auralith::run_list_devices(); },
                     [](auralith::RecoverArgs a) { return auralith::run_recover(std::move(a)); },
                     [&](auralith::MarkArgs a) {
                       return run_client(std::move(a), settings, auralith::run_mark);
                     },
                     [&](auralith::ClipArgs a) {
                       return run_client(std::move(a), settings, auralith::run_clip);
                     },
                     [](auralith::ArchiveArgs a) { return auralith::run_archive(std::move(a)); },
                     [&](const auralith::ConfigArgs& a) { return run_config(a, settings); },
                 },
                 std::move(cli.command));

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
