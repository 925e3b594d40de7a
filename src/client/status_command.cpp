#include "client/status_command.h"

namespace auralith {

Status run_status(StatusArgs) {
  return fail(AppError("run_status is not built yet"));
}

}  // namespace auralith
