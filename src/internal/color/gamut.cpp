#include "internal/color/gamut.h"
