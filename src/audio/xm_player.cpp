#include "module_data.h"
