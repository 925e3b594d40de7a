#pragma once
// Where a client command (status, read, tail, mark, clip) finds the service
// and its token when its command line names neither: --server and
// --token-file first, then AURALITH_SERVER and AURALITH_TOKEN_FILE in the
// environment (an empty one counts as unset), then the `server` and
// `token-file` lines of client.conf in $XDG_CONFIG_HOME/auralith (or
// ~/.config/auralith when XDG_CONFIG_HOME is unset or not absolute), written
// as the service's configuration file is (config_file.h). A relative
// token-file is taken from the working directory, as on the command line.

#include <optional>
#include <string>
#include <utility>

#include "core/result.h"

namespace auralith {

// The parts of the process environment the resolution reads.
struct ClientEnvironment {
  std::optional<std::string> server{};      // AURALITH_SERVER
  std::optional<std::string> token_file{};  // AURALITH_TOKEN_FILE
  std::optional<std::string> xdg_config_home{};
  std::optional<std::string> home{};

  static ClientEnvironment of_process();
};

// What the environment or the file settles; nothing where the command line
// already did or nobody says (the command's default stays).
struct ClientEndpoint {
  std::optional<std::string> server{};
  std::optional<std::string> token_file{};
  // Where `server` came from: "AURALITH_SERVER" or "<file>:<line>".
  std::string server_from{};
};

// client.conf's path for `env`, if a home is known at all.
std::optional<std::string> client_config_path(const ClientEnvironment& env);

// The file is read only when the command line and the environment leave
// something open; a file that is missing is no error, an unreadable or
// malformed one is, naming the file and the line.
Result<ClientEndpoint> resolve_client_endpoint(bool server_given, bool token_file_given,
                                               const ClientEnvironment& env);

// `args` (any client command's record) with what `endpoint` settles.
template <class Args>
void apply_client_endpoint(Args& args, const ClientEndpoint& endpoint) {
  if (endpoint.server) args.server = *endpoint.server;
  if (endpoint.token_file) args.token_file = *endpoint.token_file;
}

}  // namespace auralith
