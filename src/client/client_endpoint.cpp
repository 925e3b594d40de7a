/*
 * Settles the server and token file a client command should use when its command line leaves them
 * out. Each is resolved separately, the environment before client.conf, so one may come from a
 * variable and the other from the file. The caller then copies the result into its arguments with
 * apply_client_endpoint.
 */
#include "client/client_endpoint.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "cli/config_file.h"

namespace auralith {

namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

ClientEnvironment ClientEnvironment::of_process() {
  // Fields are filled by position and share one type, so this order must match the struct's
  // declaration; a swap would still compile.
  return {variable("AURALITH_SERVER"), variable("AURALITH_TOKEN_FILE"), variable("XDG_CONFIG_HOME"),
          variable("HOME")};
}

std::optional<std::string> client_config_path(const ClientEnvironment& env) {
  if (env.xdg_config_home && env.xdg_config_home->starts_with('/')) {
    return *env.xdg_config_home + "/auralith/client.conf";
  }
  if (env.home) return *env.home + "/.config/auralith/client.conf";
  return std::nullopt;
}

Result<ClientEndpoint> resolve_client_endpoint(bool server_given, bool token_file_given,
                                               const ClientEnvironment& env) {
  ClientEndpoint endpoint;
  if (!server_given && env.server) {
    endpoint.server = env.server;
    endpoint.server_from = "AURALITH_SERVER";
  }
  if (!token_file_given && env.token_file) endpoint.token_file = env.token_file;
  const bool server_open = !server_given && !endpoint.server;
  const bool token_open = !token_file_given && !endpoint.token_file;
  // With both settled the file is not even looked for, so a malformed client.conf cannot fail such
  // a command.
  if (!server_open && !token_open) return endpoint;

  std::optional<std::string> path = client_config_path(env);
  if (!path) return endpoint;
  struct stat info {};
  // Only a missing file is excused here. Other stat failures go on to read_config_file, whose
  // error is passed to the caller.
  if (::stat(path->c_str(), &info) != 0 && errno == ENOENT) return endpoint;
  Result<std::string, std::string> text = read_config_file(*path);
  if (!text) return fail(AppError(text.error()));
  const std::string shown = shown_text(*path);
  Result<std::vector<ConfigEntry>, std::string> entries = parse_config_text(*text, shown);
  if (!entries) return fail(AppError(entries.error()));

  std::optional<size_t> server_line;
  std::optional<size_t> token_line;
  for (const ConfigEntry& entry : *entries) {
    // Points at the line record of the matching name, so that one duplicate check serves both
    // names; null means the name is unknown.
    std::optional<size_t>* seen = nullptr;
    if (entry.name == "server") seen = &server_line;
    if (entry.name == "token-file") seen = &token_line;
    if (seen == nullptr) {
      return fail(
          AppError(fmt::format("{}:{}: unknown name '{}'; client.conf takes server and "
                               "token-file",
                               shown, entry.line, shown_text(entry.name))));
    }
    if (*seen) {
      return fail(AppError(fmt::format("{}:{}: '{}' is already set on line {}; it takes one value",
                                       shown, entry.line, entry.name, **seen)));
    }
    if (entry.value.empty()) {
      return fail(AppError(
          fmt::format("{}:{}: '{}' needs a value after '='", shown, entry.line, entry.name)));
    }
    *seen = entry.line;
    // Checked only after the line has been validated: a bad server line is an error even when the
    // command line or the environment already named the server.
    if (entry.name == "server" && server_open) {
      endpoint.server = entry.value;
      endpoint.server_from = fmt::format("{}:{}", shown, entry.line);
    }
    if (entry.name == "token-file" && token_open) endpoint.token_file = entry.value;
  }
  return endpoint;
}

}  // namespace auralith
