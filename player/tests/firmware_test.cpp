#include "fake_host.h"
#include <gtest/gtest.h>
