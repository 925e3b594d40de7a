/*
 * Answers the device listing command with a fixed error.
 */
#include "client/list_devices.h"

namespace auralith {

Status run_list_devices() {
  return fail(AppError("run_list_devices is not built yet"));
}

}  // namespace auralith
