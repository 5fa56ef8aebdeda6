#include "transport/component/ports.h"
