#include "connection/connection_test_util.h"
