#include "equirect360viewer.h"
