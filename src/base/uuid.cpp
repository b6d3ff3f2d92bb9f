#include "base/uuid.h"

#include <uuid/uuid.h>

namespace quillfern {

std::string new_uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  // uuid_generate_random already sets these; setting them again keeps the form guaranteed
  // whatever source of randomness the library falls back to.
  id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);  // version 4
  id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);  // variant 10xx
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace quillfern
