// auralith-docgen: writes one of the files the build derives from the command
// grammar (the manual page, the bash or zsh completion, the commented
// configuration file of serve) to a path. A tool of the build, never
// installed: the program users run carries no trace of it, and its command
// line stays exactly the one its help shows.
//
//   auralith-docgen man|bash|zsh|config OUTPUT

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "cli/grammar.h"
#include "core/write_all.h"
#include "docgen/config_reference.h"
#include "docgen/man_page.h"
#include "docgen/shell_completion.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s man|bash|zsh|config OUTPUT\n", argv[0]);
    return 2;
  }
  const std::string_view kind = argv[1];
  const auralith::Grammar grammar = auralith::command_grammar();
  std::string text;
  if (kind == "man") {
    text = auralith::man_page(grammar);
  } else if (kind == "bash") {
    text = auralith::bash_completion(grammar);
  } else if (kind == "zsh") {
    text = auralith::zsh_completion(grammar);
  } else if (kind == "config") {
    for (const auralith::CommandDef& command : grammar.commands) {
      if (command.name == "serve") text = auralith::config_reference(grammar, command);
    }
  } else {
    std::fprintf(stderr, "%s: unknown kind '%s' (man, bash, zsh or config)\n", argv[0], argv[1]);
    return 2;
  }
  int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "%s: cannot create %s: %s\n", argv[0], argv[2], std::strerror(errno));
    return 1;
  }
  bool written = auralith::write_all(fd, text).ok();
  if (::close(fd) != 0) written = false;
  if (!written) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
    return 1;
  }
  return 0;
}
