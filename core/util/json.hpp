#pragma once

// JSON for the service, one concern per header:
//   json_read.hpp    the strict reader, which remembers where every value stood;
//   json_record.hpp  how a type says what it is in JSON, once, beside the type;
//   json_decode.hpp  reading such types from text, with messages that name the key, the path
//                    and the position of a fault;
//   json_write.hpp   writing them, never throwing on invalid UTF-8.

#include "core/util/json_decode.hpp"
#include "core/util/json_read.hpp"
#include "core/util/json_record.hpp"
#include "core/util/json_write.hpp"
