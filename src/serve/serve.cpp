#include "serve/serve.h"

namespace auralith {

Status serve(ServeArgs) {
  return fail(AppError("serve is not built yet"));
}

}  // namespace auralith
