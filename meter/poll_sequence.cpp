#include "dds3366d.h"

int dds3366d::RefreshStatus() { return 1; }

int dds3366d::process_payload(SPModbus::tab_type, unsigned int) { return 1; }
