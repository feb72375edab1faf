#pragma once

// The benchmarks read and steer the window through the tests' own probe.
#include "tests/common/mainwindowprobe.h"
