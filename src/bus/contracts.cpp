#include "bus/contracts.h"
