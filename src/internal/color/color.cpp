#include "internal/color/color.h"
