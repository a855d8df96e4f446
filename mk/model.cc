#include "mk/model.h"
