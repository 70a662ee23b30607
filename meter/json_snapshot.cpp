#include "dds3366d.h"

void dds3366d::GenJsonData() {}
