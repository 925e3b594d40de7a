#include "client/read_command.h"

namespace auralith {

Status run_read(ReadArgs) {
  return fail(AppError("run_read is not built yet"));
}

}  // namespace auralith
