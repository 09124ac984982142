// The same layout checks compiled as C++.
#define TAMREL_DAQ_CHECK(name, condition) static_assert(condition, #name);
#include "layout.h"
