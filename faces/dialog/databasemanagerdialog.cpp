#include "databasemanagerdialog.h"
