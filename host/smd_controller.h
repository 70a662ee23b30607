// The controller a serial device belongs to (port owner, scheduler).
#pragma once

#include "host_export.h"

class HOST_API SMDController {
public:
    virtual ~SMDController();
};
