#include "core/json_write.hpp"
