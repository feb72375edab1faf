#include "yologdialog.h"
