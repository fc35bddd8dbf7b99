/*
 * Has libuuid fill a stack buffer, then formats it.
 */
#include "runtime/uuid.h"

#include <uuid/uuid.h>

namespace vellumark::runtime {

std::string new_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters plus the terminating null.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace vellumark::runtime
