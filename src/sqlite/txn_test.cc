#include "sqlite/test_util.h"
